// Hexadecimal text of bytes: the one formatter that every module uses (digests, escapes, traces).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tb {

// The lower-case hex digits, indexed by value. A plain constant array: safe in a signal handler.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the two lower-case hex digits of b: 0x0a gives "0a".
inline void AppendHexByte(std::string& out, uint8_t b) {
  out.push_back(kHexDigits[b >> 4]);
  out.push_back(kHexDigits[b & 0xF]);
}

// Two lower-case hex digits per byte, each pair after the first preceded by separator:
// {0x0a, 0xff} gives "0aff", or "0a ff" with separator " ".
inline std::string HexOf(std::span<const uint8_t> bytes, std::string_view separator = {}) {
  std::string out;
  out.reserve(bytes.size() * (2 + separator.size()));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += separator;
    AppendHexByte(out, bytes[i]);
  }
  return out;
}

// The same for the bytes of a string.
inline std::string HexOf(std::string_view bytes, std::string_view separator = {}) {
  return HexOf(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), separator);
}

}  // namespace tb
