/*
 * Converts bytes to Base64 text and back, with one shared loop per direction; the public functions
 * only choose the alphabet and the padding. Both loops move 24 bits at a time, three bytes against
 * four digits, and then deal with a shorter tail. Decoding looks each character up in a table
 * built at compile time.
 */
#include "base/base64.h"

#include <array>

namespace tb {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<int8_t, 256>;  // digit value per byte, -1 outside the alphabet

constexpr DecodeTable MakeDecodeTable(std::string_view alphabet) {
  DecodeTable table{};
  table.fill(-1);
  // The cast to uint8_t keeps the index in 0..255 where char is signed; digit values end at 63, so
  // they fit int8_t beside the -1 marker.
  for (size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr DecodeTable kDecodeUrlSafe = MakeDecodeTable(kUrlSafe);

std::string Encode(std::span<const uint8_t> bytes, std::string_view alphabet, bool padded) {
  std::string out;
  // Exact with padding, an upper bound without: 4 bytes reserve 8 characters, and the unpadded
  // form uses 6.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  // One or two bytes are left, and the missing low bits stay zero. For "f" (0x66) the group is
  // 0x660000, whose top digits 25 and 32 give "Zg".
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (rest == 2) out += alphabet[(group >> 6) & 63];
    if (padded) out.append(3 - rest, '=');
  }
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> Decode(std::string_view text, const DecodeTable& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t group = 0;  // up to four 6-bit digits
  int digits = 0;      // digits in `group`
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int8_t v = table[static_cast<uint8_t>(c)];
    // Tested before the shift, since -1 cast to unsigned would set every bit of the group.
    if (v < 0) return std::nullopt;
    group = (group << 6) | static_cast<uint32_t>(v);
    if (++digits == 4) {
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
      // Two digits hold 12 bits, of which the low 4 are dropped: "Zg" is 25 * 64 + 32 = 1632, and
      // 1632 >> 4 is 102, 'f'.
      out.push_back(static_cast<char>(group >> 4));
      break;
    case 3:
      // Three digits hold 18 bits: two bytes and 2 spare bits. The narrowing to char keeps just
      // the low 8 bits of each shift.
      out.push_back(static_cast<char>(group >> 10));
      out.push_back(static_cast<char>(group >> 2));
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> bytes) { return Encode(bytes, kStandard, /*padded=*/true); }

std::string EncodeBase64(std::string_view bytes) {
  return Encode(AsBytes(bytes), kStandard, /*padded=*/true);
}

std::string EncodeBase64Url(std::string_view bytes) {
  return Encode(AsBytes(bytes), kUrlSafe, /*padded=*/false);
}

std::optional<std::string> DecodeBase64Url(std::string_view text) { return Decode(text, kDecodeUrlSafe); }

}  // namespace tb
