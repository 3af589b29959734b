// The log's printf: C-style formats ("Connect to prot:%d success. sid:%s") applied by fmt's
// printf-compatible formatter (fmt::vsprintf). Every argument keeps its type, so a verb never reads
// the wrong bytes; this file adds what a log call needs on top of fmt:
//
//   - arguments are normalised first (PrintfArg): unsigned integers up to 32 bits are widened so that
//     "%d" shows their value, not C's negative reinterpretation; enums print as their number; a char
//     array stops at its end even when it is not terminated; any pointer prints as an address; any
//     string-like type is viewed, not copied;
//   - a fault never throws past the call and never loses the text. A format that fmt refuses (a verb
//     that does not fit its argument, a missing argument, an unknown verb, a '%' at the end) comes out
//     as the unformatted format followed by a marker that names the fault and shows every argument:
//         "%d" with "abc"        ->  "%d%!(BADFORMAT invalid type specifier: string=abc)"
//         "%d and %s" with 1     ->  "%d and %s%!(BADFORMAT argument not found: int32=1)"
//     Arguments left over after the format are shown after the text: "1%!(EXTRA string=two)";
//   - some formats are refused before fmt sees them, with the same marker: a '%' with no verb at the
//     end (fmt 9 would read past the end of the format), a width or precision above kMaxPrintfWidth
//     (a typo like "%99999999d" costs a marker, not a hundred megabytes), and '*'.
//
// Verbs are C's (d i u x X o c s f F e E g G p %, fmt's b for binary), with C's flags, width,
// precision, positional "%1$d" and the length letters h hh l ll L j z t (accepted and ignored: the
// type is known).
// Where fmt differs from C it follows fmt: "%s" prints any argument in its natural form; "%c" of a
// value above 255 prints its low byte; "%x" of a negative number prints its two's complement.
// Type names in markers: int32, uint32, int64, uint64, int128, uint128, bool, char, float32, float64,
// float80, string, pointer.
//
// An unsigned 64-bit value above INT64_MAX prints negative under "%d", as in C: use "%u" for those.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/printf.h>

namespace tb::log {

// Widths and precisions above this refuse the format (see above).
inline constexpr int kMaxPrintfWidth = 4096;

// The type-erased arguments of one call: a view of values made by MakePrintfArgs, valid for the full
// expression that made them.
using PrintfArgs = fmt::basic_format_args<fmt::printf_context>;

// The value that stands for one argument. Supported: every integer, enum, floating-point and pointer
// type, bool, char, and anything that converts to std::string_view. Anything else does not compile.
// Strings are viewed: the result must not outlive the argument.
template <typename T>
auto PrintfArg(const T& value) noexcept {
  using U = std::remove_cv_t<T>;
  // bool and char keep their own types: they must not reach the widening of small integers below.
  // NOLINTNEXTLINE(bugprone-branch-clone)
  if constexpr (std::is_same_v<U, bool> || std::is_same_v<U, char>) {
    return value;
  } else if constexpr (std::is_enum_v<U>) {
    return PrintfArg(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && sizeof(U) <= 4) {
    return static_cast<int64_t>(value);  // fmt's "%d" would reinterpret the high bit as a sign
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && sizeof(U) < 4) {
    return static_cast<int32_t>(value);
  } else if constexpr (std::is_integral_v<U> || std::is_floating_point_v<U>) {
    return value;
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    // A char buffer need not be terminated: stop at its end.
    return std::string_view(value, ::strnlen(value, std::extent_v<U>));
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    // Viewed, not passed as a C string: fmt 9 reads a null one with a precision ("%.3s").
    return value != nullptr ? std::string_view(value) : std::string_view("(null)");
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    return std::string_view(value);
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    return static_cast<const void*>(value);
  } else {
    static_assert(!sizeof(U), "a log argument must be an integer, floating point, bool, pointer or string");
  }
}

// The normalised arguments, ready for AppendPrintf. Use only within one full expression:
//   AppendPrintf(out, "%d-%s", MakePrintfArgs(port, sid));
template <typename... Args>
auto MakePrintfArgs(const Args&... args) {
  return fmt::make_printf_args(PrintfArg(args)...);
}

// Appends the formatted text to out. Never fails and never throws except on allocation failure; a
// fault shows as a marker (see above).
void AppendPrintf(std::string& out, std::string_view format, PrintfArgs args);

// The formatted text.
std::string Sprintf(std::string_view format, PrintfArgs args);

// Convenience for callers with the arguments at hand: Sprintf("%d-%s", 1, "a").
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Sprintf(format, PrintfArgs(MakePrintfArgs(args...)));
}

}  // namespace tb::log
