/*
 * Writes an account command as one compact JSON object. MarshalAccountCmd sends each field through
 * AppendField, which drops empty values and places the commas. AppendJsonString does the quoting
 * and escaping, asking ValidUtf8Length how many bytes of a non-ASCII character belong together.
 */
#include "plugins/launcher/account_cmd.h"

#include <cstdint>

#include "base/hex.h"

namespace tb::launcher {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t ValidUtf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  uint8_t b = at(i);
  if (b < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    // The second byte reveals both bad cases: E0 9F BF would spell U+07FF, which fits in two
    // bytes, and ED A0 80 would be the surrogate U+D800.
    uint8_t b1 = at(i + 1);
    if (b == 0xE0 && b1 < 0xA0) return 0;  // overlong
    if (b == 0xED && b1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    uint8_t b1 = at(i + 1);
    if (b == 0xF0 && b1 < 0x90) return 0;  // overlong
    if (b == 0xF4 && b1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The caller keeps one flag for the whole object. It is cleared only when a field is written, so
// skipped leading fields leave no stray comma: with only ctx set to x the result is {"ctx":"x"}.
void AppendField(std::string& out, bool& first, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  if (!first) out.push_back(',');
  first = false;
  AppendJsonString(out, key);
  out.push_back(':');
  AppendJsonString(out, value);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            AppendHexByte(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    size_t n = ValidUtf8Length(text, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && b == 0xE2 && static_cast<uint8_t>(text[i + 1]) == 0x80 &&
               (static_cast<uint8_t>(text[i + 2]) == 0xA8 || static_cast<uint8_t>(text[i + 2]) == 0xA9)) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the last byte decides.
      out += static_cast<uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string MarshalAccountCmd(const AccountCmd& cmd) {
  std::string out = "{";
  bool first = true;
  AppendField(out, first, "cmd", cmd.Cmd);
  AppendField(out, first, "data", cmd.Data);
  AppendField(out, first, "ctx", cmd.Ctx);
  out.push_back('}');
  return out;
}

}  // namespace tb::launcher
