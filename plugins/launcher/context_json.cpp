#include "plugins/launcher/context_json.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace tb::launcher {
namespace {

enum class Field { kNone, kPort, kFp, kModule, kToken, kLogLevel };

// Folds a key the way a case-insensitive match of our five ASCII keys needs: ASCII letters to lower
// case, and the two non-ASCII letters whose simple case folding is ASCII (KELVIN SIGN to 'k', LATIN
// SMALL LETTER LONG S to 's').
std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

Field MatchKey(std::string_view key) {
  std::string folded = FoldKey(key);
  if (folded == "port") return Field::kPort;
  if (folded == "fp") return Field::kFp;
  if (folded == "module") return Field::kModule;
  if (folded == "token") return Field::kToken;
  if (folded == "loglevel") return Field::kLogLevel;
  return Field::kNone;
}

// Streams the parse events into a Context, failing on the first value that cannot go into its field.
class ContextSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ContextSax(rpc::Context& out) : out_(out) {}

  // A null leaves its field at zero; a top-level null gives the all-zero Context.
  bool null() override {
    return depth_ == 0 || Scalar([](Field) { return true; });
  }
  bool boolean(bool) override {
    return Scalar([](Field f) { return f == Field::kNone; });
  }
  bool number_integer(number_integer_t v) override { return Integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Scalar(OnlyIgnored);
    return Integer(static_cast<int64_t>(v));
  }
  // Fractions, exponents and integers too large for 64 bits all arrive here; none fits an integer
  // field.
  bool number_float(number_float_t, const string_t&) override { return Scalar(OnlyIgnored); }
  bool string(string_t& v) override {
    return Scalar([&](Field f) {
      switch (f) {
        case Field::kFp:
          out_.Fp = v;
          return true;
        case Field::kModule:
          out_.Module = v;
          return true;
        case Field::kToken:
          out_.Token = v;
          return true;
        case Field::kNone:
          return true;
        default:
          return false;
      }
    });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return Open(); }
  bool start_array(std::size_t) override { return depth_ > 0 && Open(); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = MatchKey(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  static bool OnlyIgnored(Field f) { return f == Field::kNone; }

  // A scalar value: at the top level only null is allowed; inside the object it goes to the current
  // field; deeper it belongs to an ignored value.
  template <typename Store>
  bool Scalar(Store store) {
    if (depth_ == 0) return false;  // a scalar other than null at the top level
    if (depth_ > 1) return true;
    return store(field_);
  }
  bool Integer(int64_t v) {
    return Scalar([&](Field f) {
      switch (f) {
        case Field::kPort:
          out_.Port = v;
          return true;
        case Field::kLogLevel:
          out_.LogLevel = v;
          return true;
        case Field::kNone:
          return true;
        default:
          return false;
      }
    });
  }

  // Objects and arrays are fine as the top-level object itself or inside an ignored key.
  bool Open() {
    if (depth_ == 1 && field_ != Field::kNone) return false;
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }

  rpc::Context& out_;
  int depth_ = 0;
  Field field_ = Field::kNone;
};

}  // namespace

std::optional<rpc::Context> DecodeContextJson(std::string_view json) {
  // The parser would skip a byte-order mark; a JSON text must not start with one.
  if (json.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  rpc::Context ctx;
  ContextSax sax(ctx);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  return ctx;
}

}  // namespace tb::launcher
