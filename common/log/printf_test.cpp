/*
 * Pins the exact text, markers included, that the variadic Sprintf returns for given formats and
 * arguments. A call passes through PrintfArg, which normalises each argument, and then
 * AppendPrintf, where LookAt may refuse the format before fmt reads it, so one row checks the
 * whole path. Each test gathers its results in a table for ExpectRows, and the tests share no
 * mutable state. Rows that expect "invalid type specifier" or "argument not found" hold the
 * wording of fmt's exceptions, so they change if fmt rewords them.
 */
#include "common/log/printf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

namespace tb::log {
namespace {

// Takes two steps in PrintfArg: the enum becomes its uint8_t value, which is then widened to
// int64_t.
enum class Color : uint8_t { kRed = 2 };

struct Row {
  std::string got;
  // A view, so it must point at text that outlives the table, such as a literal. An expectation
  // with a NUL inside needs an explicit length, or the view ends at the NUL.
  std::string_view want;
};

// Every row is formatted when the table is built; the driver names the failing row by its expectation.
void ExpectRows(const std::vector<Row>& rows) {
  for (size_t i = 0; i < rows.size(); ++i) {
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it. The index
    // counts from 0.
    EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
  }
}

TEST(Sprintf, TheProgramsOwnTexts) {
  const std::string sid = "6f1c";
  ExpectRows({
      {Sprintf("connect to pairdesk rpc port:%d", int64_t{52011}), "connect to pairdesk rpc port:52011"},
      {Sprintf("Connect to prot:%d success. sid:%s", int64_t{443}, sid),
       "Connect to prot:443 success. sid:6f1c"},
      {Sprintf("SendMessage to %s, serviceId: %d", std::string_view("dev-1"), uint8_t{28}),
       "SendMessage to dev-1, serviceId: 28"},
      {Sprintf("OpenStream Id:%d", uint32_t{4294967295U}), "OpenStream Id:4294967295"},
      {Sprintf("Process(%d):%s, ParentProcess(%d):%s", int64_t{123}, "launcher", int64_t{-1}, "unknown"),
       "Process(123):launcher, ParentProcess(-1):unknown"},
      {Sprintf("%s_%s_%03d.log", "2024-04-01", "mod", 7), "2024-04-01_mod_007.log"},
      {Sprintf("%s_%s_%03d.log", "2024-04-01", "mod", 1000), "2024-04-01_mod_1000.log"},
  });
}

TEST(Sprintf, EveryIntegerTypePrintsItsValue) {
  // A char keeps its type, so 'A' gives 65 under "%d" and A under "%c"; '\xC3' is 195 - 256 = -61.
  ExpectRows({
      {Sprintf("%d", int8_t{-128}), "-128"},
      {Sprintf("%d", uint8_t{255}), "255"},
      {Sprintf("%d", int16_t{-32768}), "-32768"},
      {Sprintf("%d", uint16_t{65535}), "65535"},
      {Sprintf("%d", INT32_MIN), "-2147483648"},
      {Sprintf("%d", INT64_MIN), "-9223372036854775808"},
      {Sprintf("%u", UINT64_MAX), "18446744073709551615"},
      {Sprintf("%d", UINT64_MAX), "-1"},  // as in C: above INT64_MAX only "%u" shows the value
      {Sprintf("%d", size_t{42}), "42"},
      {Sprintf("%lld %lu %zu %hhd", 1LL, 2UL, size_t{3}, 4), "1 2 3 4"},  // C length letters are ignored
      {Sprintf("%d", Color::kRed), "2"},
      {Sprintf("%d %c", 'A', 'A'), "65 A"},
      {Sprintf("%d", '\xC3'), "-61"},  // a char is signed here, as in C
  });
}

TEST(Sprintf, FlagsWidthAndPrecision) {
  // A sign counts towards the width: "%05d" of -42 is '-' and four digits. In "%t %v" LookAt skips
  // 't' and the space and takes the second '%' as the verb, so the refusal comes from fmt.
  ExpectRows({
      {Sprintf("[%5d]", 123), "[  123]"},
      {Sprintf("[%5d]", 1234567), "[1234567]"},
      {Sprintf("[%-5d]", 42), "[42   ]"},
      {Sprintf("[%05d]", -42), "[-0042]"},
      {Sprintf("[%+d %+d]", 5, -5), "[+5 -5]"},
      {Sprintf("[% d]", 5), "[ 5]"},
      {Sprintf("[%.3d]", 7), "[007]"},
      {Sprintf("[%08.3d]", 7), "[     007]"},  // a precision turns zero padding off
      {Sprintf("[%.0d]", 0), "[0]"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {Sprintf("%x", -255), "ffffff01"},  // two's complement of the int, as in C
      {Sprintf("[%6s][%-6s][%.2s]", "abc", "abc", "abc"), "[   abc][abc   ][ab]"},
      {Sprintf("%x", std::string("\x01\xAB")), "%x%!(BADFORMAT invalid type specifier: string=\x01\xAB)"},
      {Sprintf("%.2f %e %g", 3.14159, 1500.0, 0.5), "3.14 1.500000e+03 0.5"},
      {Sprintf("%t %v", true, false), "%t %v%!(BADFORMAT invalid type specifier: bool=true, bool=false)"},
      {Sprintf("%s", true), "true"},
      {Sprintf("%c", 0x20AC), "\xAC"},  // the low byte, as C's "%c"
      {Sprintf("100%%"), "100%"},
  });
}

TEST(Sprintf, StringKinds) {
  const char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};  // not terminated
  // PrintfArg replaces a null pointer with a view of "(null)", so a precision of 3 cuts that text
  // to "(nu".
  const char* null_text = nullptr;
  // The length is needed: without it the string would end at the NUL and hold just "a".
  std::string with_nul("a\0b", 3);
  ExpectRows({
      {Sprintf("%s", buffer), "abcdefgh"},
      {Sprintf("%s", null_text), "(null)"},
      {Sprintf("[%.3s]", null_text), "[(nu]"},
      {Sprintf("%s", std::string_view()), ""},
      {Sprintf("[%s]", with_nul), std::string_view("[a\0b]", 5)},
      {Sprintf("%v %v", 12, "x"), "%v %v%!(BADFORMAT invalid type specifier: int32=12, string=x)"},
      {Sprintf("%s %s", std::string("x"), std::string_view("y")), "x y"},
  });
}

TEST(Sprintf, FaultsShowInTheTextInsteadOfReadingWrongMemory) {
  const int value = 7;
  // Left-overs start at the count LookAt made: "%d" takes one of three arguments, so the marker
  // starts at "two", and the uint16_t shows as int64 because it was widened. Addresses vary
  // between runs, so the pointer rows compare a prefix; 49 is the length of the marker up to "0x".
  ExpectRows({
      {Sprintf("%d", "abc"), "%d%!(BADFORMAT invalid type specifier: string=abc)"},
      {Sprintf("port %s", int64_t{5}), "port %s%!(BADFORMAT invalid type specifier: int64=5)"},
      {Sprintf("%s", uint8_t{28}), "%s%!(BADFORMAT invalid type specifier: int64=28)"},
      {Sprintf("%d", true), "1"},
      {Sprintf("%d", 1.5), "%d%!(BADFORMAT invalid type specifier: float64=1.5)"},
      {Sprintf("%f", 3), "%f%!(BADFORMAT invalid type specifier: int32=3)"},
      {Sprintf("%c", -1), "\xFF"},  // the low byte, as C's "%c"
      {Sprintf("%k", 3), "%k%!(BADFORMAT invalid type specifier: int32=3)"},
      {Sprintf("%q", "x"), "%q%!(BADFORMAT invalid type specifier: string=x)"},
      {Sprintf("%d and %s", 1), "%d and %s%!(BADFORMAT argument not found: int32=1)"},
      {Sprintf("%d", 1, "two", uint16_t{3}), "1%!(EXTRA string=two, int64=3)"},
      {Sprintf("%*d", 4, 1), "%*d%!(BADFORMAT '*' is not supported: int32=4, int32=1)"},
      {Sprintf("%1$d %1$d", 7, 8), "7 7"},  // positional: left-overs are not judged
      {Sprintf("tail %"), "tail %%!(BADFORMAT no verb at the end)"},
      {Sprintf("tail %5l"), "tail %5l%!(BADFORMAT no verb at the end)"},
      {Sprintf("tail %", 1), "tail %%!(BADFORMAT no verb at the end: int32=1)"},
      {Sprintf("tail %-", 1), "tail %-%!(BADFORMAT no verb at the end: int32=1)"},
      {Sprintf("%p", &value).substr(0, 2), "0x"},
      {Sprintf("%d", &value).substr(0, 49), "%d%!(BADFORMAT invalid type specifier: pointer=0x"},
  });
}

// A width or precision beyond kMaxPrintfWidth refuses the format instead of costing its size in memory.
TEST(Sprintf, HugeWidthIsRefused) {
  // LookAt caps the number at 4097 after each digit, so eleven nines cannot overflow an int: the
  // largest step is 4097 * 10 + 9 = 40979.
  ExpectRows({
      {Sprintf("%99999999999d", 1), "%99999999999d%!(BADFORMAT width or precision too large: int32=1)"},
      {Sprintf("[%.5000s]", "a"), "[%.5000s]%!(BADFORMAT width or precision too large: string=a)"},
  });
  // The limit itself is accepted, giving 4095 spaces and the digit; 4097 would be refused.
  EXPECT_EQ(Sprintf("%4096d", 1).size(), 4096U);
}

}  // namespace
}  // namespace tb::log
