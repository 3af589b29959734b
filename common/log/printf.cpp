#include "common/log/printf.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace tb::log {
namespace {

// Widths and precisions beyond this are clamped: a format is program text, but a typo like
// "%99999999d" should cost a long line, not gigabytes.
constexpr int kMaxWidth = 4096;

struct Conversion {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = 0;
  int precision = -1;  // -1: none given
  char verb = 0;
};

void Pad(std::string& out, size_t count, char fill) { out.append(count, fill); }

// Writes body padded to the conversion's width, blanks on the left unless '-' asked for the right.
void AppendPadded(std::string& out, std::string_view body, const Conversion& conv) {
  const auto width = static_cast<size_t>(conv.width);
  if (body.size() >= width) {
    out += body;
  } else if (conv.minus) {
    out += body;
    Pad(out, width - body.size(), ' ');
  } else {
    Pad(out, width - body.size(), ' ');
    out += body;
  }
}

std::string_view TypeName(const FormatArg& arg) {
  switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
      switch (arg.size()) {
        case 1:
          return "int8";
        case 2:
          return "int16";
        case 4:
          return "int32";
        default:
          return "int64";
      }
    case FormatArg::Kind::kUnsigned:
      switch (arg.size()) {
        case 1:
          return "uint8";
        case 2:
          return "uint16";
        case 4:
          return "uint32";
        default:
          return "uint64";
      }
    case FormatArg::Kind::kChar:
      return "char";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kPointer:
      return "pointer";
  }
  return "?";
}

// An integer given as sign and magnitude, so that every integer type prints alike.
void AppendInteger(std::string& out, bool negative, uint64_t magnitude, const Conversion& conv) {
  unsigned base = 10;
  std::string_view prefix;
  switch (conv.verb) {
    case 'x':
      base = 16;
      if (conv.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      if (conv.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (conv.sharp && magnitude != 0) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  char digits[72];
  char* end = digits;
  if (!(conv.precision == 0 && magnitude == 0)) {  // C prints nothing for "%.0d" of 0
    end = std::to_chars(digits, digits + sizeof digits, magnitude, static_cast<int>(base)).ptr;
  }
  if (conv.verb == 'X') {
    for (char* c = digits; c != end; ++c) {
      if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    }
  }
  const std::string_view number(digits, static_cast<size_t>(end - digits));

  std::string_view sign;
  if (negative) {
    sign = "-";
  } else if (conv.plus) {
    sign = "+";
  } else if (conv.space) {
    sign = " ";
  }
  size_t precision_zeros = 0;
  if (conv.precision > 0 && static_cast<size_t>(conv.precision) > number.size()) {
    precision_zeros = static_cast<size_t>(conv.precision) - number.size();
  }
  const size_t length = sign.size() + prefix.size() + precision_zeros + number.size();
  const auto width = static_cast<size_t>(conv.width);
  const size_t fill = width > length ? width - length : 0;
  // As in C, '0' is ignored with '-' and with a precision.
  const bool zero_fill = conv.zero && !conv.minus && conv.precision < 0;
  if (!conv.minus && !zero_fill) Pad(out, fill, ' ');
  out += sign;
  out += prefix;
  if (zero_fill) Pad(out, fill, '0');
  Pad(out, precision_zeros, '0');
  out += number;
  if (conv.minus) Pad(out, fill, ' ');
}

void AppendCodePoint(std::string& out, uint64_t cp, const Conversion& conv) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  char buf[4];
  size_t n = 0;
  if (cp < 0x80) {
    buf[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    buf[n++] = static_cast<char>(0xC0 | (cp >> 6));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    buf[n++] = static_cast<char>(0xE0 | (cp >> 12));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    buf[n++] = static_cast<char>(0xF0 | (cp >> 18));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  AppendPadded(out, std::string_view(buf, n), conv);
}

void AppendString(std::string& out, const FormatArg& arg, const Conversion& conv) {
  std::string_view text = arg.string_data() != nullptr
                              ? std::string_view(arg.string_data(), arg.string_size())
                              : std::string_view("(null)");
  if (conv.verb == 'x' || conv.verb == 'X') {
    const char* digits = conv.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string hex;
    hex.reserve(text.size() * 2);
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      hex.push_back(digits[byte >> 4]);
      hex.push_back(digits[byte & 0xF]);
    }
    AppendPadded(out, hex, conv);
    return;
  }
  if (conv.precision >= 0 && static_cast<size_t>(conv.precision) < text.size()) {
    text = text.substr(0, static_cast<size_t>(conv.precision));
  }
  AppendPadded(out, text, conv);
}

void AppendFloat(std::string& out, double value, const Conversion& conv) {
  // The argument is known to be a double, so handing the directive to the C library is safe.
  char directive[16];
  size_t n = 0;
  directive[n++] = '%';
  if (conv.minus) directive[n++] = '-';
  if (conv.plus) directive[n++] = '+';
  if (conv.space) directive[n++] = ' ';
  if (conv.zero) directive[n++] = '0';
  if (conv.sharp) directive[n++] = '#';
  directive[n++] = '*';
  directive[n++] = '.';
  directive[n++] = '*';
  directive[n++] = conv.verb == 'v' ? 'g' : conv.verb;
  directive[n] = '\0';
  const int precision = conv.precision >= 0 ? conv.precision : (conv.verb == 'v' ? -1 : 6);
  char small[64];
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the one C call, with a directive built above
  int length = std::snprintf(small, sizeof small, directive, conv.width, precision, value);
  if (length < 0) return;
  if (static_cast<size_t>(length) < sizeof small) {
    out.append(small, static_cast<size_t>(length));
    return;
  }
  std::string big(static_cast<size_t>(length) + 1, '\0');
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
  (void)std::snprintf(big.data(), big.size(), directive, conv.width, precision, value);
  big.resize(static_cast<size_t>(length));
  out += big;
}

void AppendPointer(std::string& out, const void* pointer, const Conversion& conv) {
  char digits[24] = {'0', 'x'};
  char* end = std::to_chars(digits + 2, digits + sizeof digits, reinterpret_cast<uintptr_t>(pointer), 16).ptr;
  AppendPadded(out, std::string_view(digits, static_cast<size_t>(end - digits)), conv);
}

// The argument in its natural form, as %v prints it.
void AppendValue(std::string& out, const FormatArg& arg, Conversion conv) {
  conv.verb = 'v';
  switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
      conv.verb = 'd';
      AppendInteger(out, arg.as_signed() < 0,
                    arg.as_signed() < 0 ? 0 - static_cast<uint64_t>(arg.as_signed())
                                        : static_cast<uint64_t>(arg.as_signed()),
                    conv);
      return;
    case FormatArg::Kind::kUnsigned:
      conv.verb = 'd';
      AppendInteger(out, false, arg.as_unsigned(), conv);
      return;
    case FormatArg::Kind::kChar:
      AppendCodePoint(out, arg.as_unsigned(), conv);
      return;
    case FormatArg::Kind::kBool:
      AppendPadded(out, arg.as_bool() ? "true" : "false", conv);
      return;
    case FormatArg::Kind::kFloat:
      AppendFloat(out, arg.as_float(), conv);
      return;
    case FormatArg::Kind::kString:
      AppendString(out, arg, conv);
      return;
    case FormatArg::Kind::kPointer:
      AppendPointer(out, arg.as_pointer(), conv);
      return;
  }
}

void AppendBadVerb(std::string& out, char verb, const FormatArg& arg) {
  out += "%!";
  out.push_back(verb);
  out.push_back('(');
  out += TypeName(arg);
  out.push_back('=');
  AppendValue(out, arg, Conversion{});
  out.push_back(')');
}

bool IsIntegerVerb(char verb) {
  return verb == 'd' || verb == 'i' || verb == 'u' || verb == 'x' || verb == 'X' || verb == 'o' ||
         verb == 'b';
}

bool IsFloatVerb(char verb) {
  return verb == 'f' || verb == 'F' || verb == 'e' || verb == 'E' || verb == 'g' || verb == 'G';
}

void AppendOne(std::string& out, const FormatArg& arg, const Conversion& conv) {
  const char verb = conv.verb;
  if (verb == 'v') {
    AppendValue(out, arg, conv);
    return;
  }
  switch (arg.kind()) {
    case FormatArg::Kind::kSigned:
    case FormatArg::Kind::kUnsigned:
    case FormatArg::Kind::kChar: {
      const bool is_signed = arg.kind() == FormatArg::Kind::kSigned;
      const bool negative = is_signed && arg.as_signed() < 0;
      const uint64_t magnitude = !is_signed ? arg.as_unsigned()
                                 : negative ? 0 - static_cast<uint64_t>(arg.as_signed())
                                            : static_cast<uint64_t>(arg.as_signed());
      if (IsIntegerVerb(verb)) {
        AppendInteger(out, negative, magnitude, conv);
      } else if ((verb == 'c' && !negative) || (verb == 's' && arg.kind() == FormatArg::Kind::kChar)) {
        AppendCodePoint(out, magnitude, conv);
      } else {
        AppendBadVerb(out, verb, arg);
      }
      return;
    }
    case FormatArg::Kind::kBool:
      if (verb == 't') {
        AppendPadded(out, arg.as_bool() ? "true" : "false", conv);
      } else {
        AppendBadVerb(out, verb, arg);
      }
      return;
    case FormatArg::Kind::kFloat:
      if (IsFloatVerb(verb)) {
        AppendFloat(out, arg.as_float(), conv);
      } else {
        AppendBadVerb(out, verb, arg);
      }
      return;
    case FormatArg::Kind::kString:
      if (verb == 's' || verb == 'x' || verb == 'X') {
        AppendString(out, arg, conv);
      } else {
        AppendBadVerb(out, verb, arg);
      }
      return;
    case FormatArg::Kind::kPointer:
      if (verb == 'p') {
        AppendPointer(out, arg.as_pointer(), conv);
      } else {
        AppendBadVerb(out, verb, arg);
      }
      return;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// C's length letters, skipped since each argument's type is known. 't' and 'q' are left out: in the
// program's formats they are the verbs for bool and (unsupported) quoting.
bool IsLengthModifier(char c) { return c == 'h' || c == 'l' || c == 'L' || c == 'j' || c == 'z'; }

// Reads a decimal number at format[i], advancing i; clamped to kMaxWidth.
int ReadNumber(std::string_view format, size_t& i) {
  int value = 0;
  while (i < format.size() && IsDigit(format[i])) {
    value = std::min(kMaxWidth, value * 10 + (format[i] - '0'));
    ++i;
  }
  return value;
}

}  // namespace

void AppendPrintf(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next_arg = 0;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, percent - i));
    i = percent + 1;
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Conversion conv;
    for (; i < format.size(); ++i) {
      const char c = format[i];
      if (c == '-') {
        conv.minus = true;
      } else if (c == '+') {
        conv.plus = true;
      } else if (c == ' ') {
        conv.space = true;
      } else if (c == '0') {
        conv.zero = true;
      } else if (c == '#') {
        conv.sharp = true;
      } else {
        break;
      }
    }
    conv.width = ReadNumber(format, i);
    if (i < format.size() && format[i] == '.') {
      ++i;
      conv.precision = ReadNumber(format, i);
    }
    while (i < format.size() && IsLengthModifier(format[i])) ++i;
    if (i == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    conv.verb = format[i++];
    if (conv.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next_arg == args.size()) {
      out += "%!";
      out.push_back(conv.verb);
      out += "(MISSING)";
      continue;
    }
    AppendOne(out, args[next_arg++], conv);
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k != next_arg) out += ", ";
      out += TypeName(args[k]);
      out.push_back('=');
      AppendValue(out, args[k], Conversion{});
    }
    out.push_back(')');
  }
}

std::string Sprintf(std::string_view format, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  AppendPrintf(out, format, args);
  return out;
}

}  // namespace tb::log
