// A checked printf: the log's formats are C-style texts ("Connect to prot:%d success. sid:%s"), but
// every argument carries its type, so a verb that does not fit its argument prints a marker instead of
// reading the wrong bytes.
//
// Grammar of one directive: '%' [flags] [width] ['.' precision] [length] verb
//   flags      any of '-' (left-justify), '+' (always sign), ' ' (blank for plus), '0' (zero-pad
//              numbers), '#' (0x / 0 prefix)
//   width      decimal; precision: decimal (minimum digits for integers, maximum bytes for strings,
//              digits for floating point)
//   length     h, hh, l, ll, L, j, z: accepted and ignored, since the argument's type is known
//   verb       d i u   integer in decimal (any integer type, printed with its own signedness)
//              x X o b integer in hex / octal / binary, minus sign for negatives; x X on a string
//                      give its bytes in hex
//              c       integer as a character (UTF-8), or a char
//              s       string (std::string, std::string_view, const char*, char arrays)
//              t       bool as true / false
//              f F e E g G  floating point, as in C
//              p       pointer as 0x...
//              v       any argument in its natural form
//              %       a literal '%' (takes no argument)
//
// Faults never stop the output; they show in it:
//   "%!d(string=abc)"     verb that does not fit the argument (type and value shown)
//   "%!d(MISSING)"        no argument left for the verb
//   "%!(EXTRA int32=5)"   arguments left over after the format (all of them, comma-separated)
//   "%!(NOVERB)"          '%' at the very end of the format
// Type names: int8..int64, uint8..uint64, char, bool, float64, string, pointer.
//
// A char prints as a character for %c, %s and %v and as its byte value (0..255) for the integer verbs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tb::log {

// One argument of a checked format, captured with its type. Holds a view of strings: it must not
// outlive the argument it was made from. Cheap to copy.
class FormatArg {
 public:
  enum class Kind : uint8_t { kSigned, kUnsigned, kChar, kBool, kFloat, kString, kPointer };

  // Supported: every integer, enum, floating-point and pointer type, bool, char, and anything that
  // converts to std::string_view. Anything else does not compile.
  template <typename T>
  static FormatArg Of(const T& value) noexcept;

  Kind kind() const { return kind_; }
  // Size in bytes of the original integer type (for the type name in fault markers).
  size_t size() const { return size_; }
  int64_t as_signed() const { return signed_; }
  uint64_t as_unsigned() const { return unsigned_; }
  double as_float() const { return float_; }
  bool as_bool() const { return unsigned_ != 0; }
  // Null for a null const char*.
  const char* string_data() const { return string_; }
  size_t string_size() const { return size_; }
  const void* as_pointer() const { return pointer_; }

 private:
  FormatArg() = default;

  Kind kind_ = Kind::kSigned;
  size_t size_ = 0;  // integer width in bytes, or string length
  union {
    int64_t signed_ = 0;
    uint64_t unsigned_;
    double float_;
    const char* string_;
    const void* pointer_;
  };
};

// Appends the formatted text to out. Never fails and never throws except on allocation failure.
void AppendPrintf(std::string& out, std::string_view format, std::span<const FormatArg> args);

// The formatted text.
std::string Sprintf(std::string_view format, std::span<const FormatArg> args);

// Convenience for callers with the arguments at hand: Sprintf("%d-%s", 1, "a").
template <typename... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> packed = {FormatArg::Of(args)...};
  return Sprintf(format, std::span<const FormatArg>(packed));
}

template <typename T>
FormatArg FormatArg::Of(const T& value) noexcept {
  using U = std::remove_cv_t<T>;
  FormatArg arg;
  if constexpr (std::is_same_v<U, bool>) {
    arg.kind_ = Kind::kBool;
    arg.unsigned_ = value ? 1 : 0;
  } else if constexpr (std::is_same_v<U, char>) {
    arg.kind_ = Kind::kChar;
    arg.unsigned_ = static_cast<unsigned char>(value);
    arg.size_ = 1;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    arg.kind_ = Kind::kSigned;
    arg.signed_ = value;
    arg.size_ = sizeof(U);
  } else if constexpr (std::is_integral_v<U>) {
    arg.kind_ = Kind::kUnsigned;
    arg.unsigned_ = value;
    arg.size_ = sizeof(U);
  } else if constexpr (std::is_enum_v<U>) {
    return Of(static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    arg.kind_ = Kind::kFloat;
    arg.float_ = static_cast<double>(value);
  } else if constexpr (std::is_array_v<U> &&
                       std::is_same_v<std::remove_cv_t<std::remove_extent_t<U>>, char>) {
    // A char buffer need not be terminated: stop at its end.
    arg.kind_ = Kind::kString;
    arg.string_ = value;
    arg.size_ = ::strnlen(value, std::extent_v<U>);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    arg.kind_ = Kind::kString;
    arg.string_ = value;
    arg.size_ = value != nullptr ? std::strlen(value) : 0;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    const std::string_view view = value;
    arg.kind_ = Kind::kString;
    arg.string_ = view.data() != nullptr ? view.data() : "";
    arg.size_ = view.size();
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    arg.kind_ = Kind::kPointer;
    arg.pointer_ = value;
  } else {
    static_assert(!sizeof(U), "a log argument must be an integer, floating point, bool, pointer or string");
  }
  return arg;
}

}  // namespace tb::log
