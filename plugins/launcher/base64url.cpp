/*
 * Decodes URL-safe Base64 by looking up each character in a table built at compile time and
 * collecting the 6-bit digits in one integer. Four digits yield three bytes, and the final switch
 * handles a shorter last group.
 */
#include "plugins/launcher/base64url.h"

#include <array>
#include <cstdint>

namespace tb::launcher {
namespace {

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Zero cannot mark a foreign character, as it is the value of 'A'.
  table.fill(-1);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

}  // namespace

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;  // up to four 6-bit digits
  int digits = 0;
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++digits == 4) {
      // Each cast keeps the low 8 bits: "TWFu" gives the digits 19, 22, 5, 46 and so "Man".
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      digits = 0;
    }
  }
  switch (digits) {
    case 0:
      break;
    case 1:
      return std::nullopt;  // six bits cannot make a byte
    case 2:
      // Of 12 bits the top 8 form the byte: "TQ" gives 19, 16 and so 'M'.
      out.push_back(static_cast<char>(group >> 4));
      break;
    case 3:
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tb::launcher
