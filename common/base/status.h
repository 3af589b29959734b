// Failures as values. Every module reports a failure by returning a Status (or a Result<T>) that
// carries the exact text of what went wrong; nothing is thrown across module boundaries. Texts that
// peers and log readers depend on ("EOF", "unexpected EOF", "io: read/write on closed pipe", ...) pass
// up unchanged, so callers compare texts, never types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tb {

// Texts of the byte-stream conditions that several layers test for.
inline constexpr std::string_view kEofText = "EOF";
inline constexpr std::string_view kUnexpectedEofText = "unexpected EOF";

// Either success, or a failure with its text. Cheap to copy when ok (no allocation).
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Ok() { return Status(); }
  static Status Error(std::string text) { return Status(std::move(text)); }
  static Status Eof() { return Status(std::string(kEofText)); }
  static Status UnexpectedEof() { return Status(std::string(kUnexpectedEofText)); }

  bool ok() const { return !text_.has_value(); }
  // The failure's text; empty for success.
  const std::string& text() const {
    // Never destroyed, so a thread still running while the process exits can ask too.
    static const std::string* const kEmpty = new std::string();
    return text_ ? *text_ : *kEmpty;
  }
  bool IsEof() const { return text_ && *text_ == kEofText; }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  explicit Status(std::string text) : text_(std::move(text)) {}
  std::optional<std::string> text_;
};

// A value of T, or the failure that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT(google-explicit-constructor): reads like a return
  Result(Status error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor): error must not be ok

  bool ok() const { return std::holds_alternative<T>(v_); }
  // REQUIRES: ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  // Success when ok(), else the failure.
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(v_); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tb
