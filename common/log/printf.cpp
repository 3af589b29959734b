#include "common/log/printf.h"

#include <algorithm>

namespace tb::log {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a first look at the format finds: a reason to refuse it before fmt reads it, and how many
// arguments its directives take (unknown with positional arguments, "%1$d", which may take them in
// any order).
struct Shape {
  std::string_view refused;  // empty when fmt may have the format
  bool positional = false;
  size_t consumed = 0;
};

// One pass over the format, as fmt's printf parser reads it: '%', then flags, digits, '.', '$' and
// length letters, then the verb, which is left to fmt. It refuses what fmt 9 would mishandle rather
// than report: a '%' with no verb after it at the end of the format (fmt reads past the end), a
// width or precision above kMaxPrintfWidth (fmt would fill that much), and '*' (a width taken from an
// argument, unbounded).
Shape LookAt(std::string_view format) {
  Shape shape;
  size_t i = 0;
  while ((i = format.find('%', i)) != std::string_view::npos) {
    ++i;
    if (i < format.size() && format[i] == '%') {
      ++i;
      continue;
    }
    ++shape.consumed;
    for (;; ++i) {
      if (i == format.size()) {
        shape.refused = "no verb at the end";
        return shape;
      }
      const char c = format[i];
      if (IsDigit(c)) {
        int value = 0;
        for (; i + 1 < format.size() && IsDigit(format[i + 1]); ++i) {
          value = std::min(value * 10 + (format[i] - '0'), kMaxPrintfWidth + 1);
        }
        value = std::min(value * 10 + (format[i] - '0'), kMaxPrintfWidth + 1);
        if (value > kMaxPrintfWidth) {
          shape.refused = "width or precision too large";
          return shape;
        }
      } else if (c == '*') {
        shape.refused = "'*' is not supported";
        return shape;
      } else if (c == '$') {
        shape.positional = true;
      } else if (std::string_view("-+ #.hlLjzt").find(c) == std::string_view::npos) {
        break;  // the verb
      }
    }
    ++i;
  }
  return shape;
}

// fmt's argument kinds under the names that markers use.
std::string_view TypeName(fmt::detail::type kind) {
  using fmt::detail::type;
  switch (kind) {
    case type::int_type:
      return "int32";
    case type::uint_type:
      return "uint32";
    case type::long_long_type:
      return "int64";
    case type::ulong_long_type:
      return "uint64";
    case type::int128_type:
      return "int128";
    case type::uint128_type:
      return "uint128";
    case type::bool_type:
      return "bool";
    case type::char_type:
      return "char";
    case type::float_type:
      return "float32";
    case type::double_type:
      return "float64";
    case type::long_double_type:
      return "float80";
    case type::cstring_type:
    case type::string_type:
      return "string";
    case type::pointer_type:
      return "pointer";
    default:
      return "?";
  }
}

// An argument in its natural form, as a marker shows it.
struct NaturalForm {
  std::string& out;

  void operator()(fmt::monostate) const {}
  void operator()(const char* text) const { out += text != nullptr ? text : "(null)"; }
  void operator()(fmt::basic_format_arg<fmt::printf_context>::handle) const { out += "?"; }
  template <typename T>
  void operator()(T value) const {
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
};

// ", "-separated "type=value" of args[from..].
void AppendArguments(std::string& out, PrintfArgs args, int from) {
  for (int k = from; k < args.max_size(); ++k) {
    const fmt::basic_format_arg<fmt::printf_context> arg = args.get(k);
    if (!arg) break;
    if (k != from) out += ", ";
    out += TypeName(arg.type());
    out.push_back('=');
    fmt::visit_format_arg(NaturalForm{out}, arg);
  }
}

int CountArguments(PrintfArgs args) {
  int count = 0;
  while (count < args.max_size() && args.get(count)) ++count;
  return count;
}

void AppendRefused(std::string& out, std::string_view format, PrintfArgs args, std::string_view why) {
  out += format;
  out += "%!(BADFORMAT ";
  out += why;
  if (args.get(0)) {
    out += ": ";
    AppendArguments(out, args, 0);
  }
  out.push_back(')');
}

}  // namespace

void AppendPrintf(std::string& out, std::string_view format, PrintfArgs args) {
  const Shape shape = LookAt(format);
  if (!shape.refused.empty()) {
    AppendRefused(out, format, args, shape.refused);
    return;
  }
  const size_t before = out.size();
  try {
    // fmt's own printf loop, writing straight into a stack buffer (vsprintf would add a string).
    fmt::basic_memory_buffer<char, 256> buffer;
    fmt::detail::vprintf(buffer, fmt::string_view(format.data(), format.size()), args);
    out.append(buffer.data(), buffer.size());
  } catch (const fmt::format_error& error) {
    out.resize(before);
    AppendRefused(out, format, args, error.what());
    return;
  }
  const int given = CountArguments(args);
  if (!shape.positional && static_cast<size_t>(given) > shape.consumed) {
    out += "%!(EXTRA ";
    AppendArguments(out, args, static_cast<int>(shape.consumed));
    out.push_back(')');
  }
}

std::string Sprintf(std::string_view format, PrintfArgs args) {
  std::string out;
  out.reserve(format.size() + 16);
  AppendPrintf(out, format, args);
  return out;
}

}  // namespace tb::log
