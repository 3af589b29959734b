#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tb {
namespace {

// Every byte value, against the C library's "%02x", so that a wrong digit or a swapped nibble shows.
TEST(HexTest, EveryByteAsTwoLowerCaseDigits) {
  std::vector<uint8_t> all;
  std::string want;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<uint8_t>(b));
    char digits[3];
    (void)std::snprintf(digits, sizeof digits, "%02x", b);
    want += digits;
  }
  EXPECT_EQ(HexOf(all), want);
  std::string appended = "x=";
  AppendHexByte(appended, 0x0a);
  EXPECT_EQ(appended, "x=0a");
}

TEST(HexTest, SeparatorGoesBetweenPairsOnly) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""}, {"\x7f", "7f"}, {std::string("\x00\xff\x10", 3), "00 ff 10"}};
  for (const auto& [bytes, want] : rows) {
    EXPECT_EQ(HexOf(bytes, " "), want);
  }
  EXPECT_EQ(HexOf(std::string_view("ab"), ", "), "61, 62");
}

}  // namespace
}  // namespace tb
