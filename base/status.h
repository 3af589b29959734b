// Failures as values. Every module reports a failure by returning a Status (or a Result<T>) that
// carries the exact text of what went wrong and a kind; nothing is thrown across module boundaries.
// Texts that peers and log readers depend on ("EOF", "unexpected EOF", "io: read/write on closed pipe",
// ...) pass up unchanged; callers that must tell a time limit or an end of stream from other
// failures test the kind, never the text.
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

// What kind of failure a Status is, for the callers that act on it (the text is what gets reported).
enum class StatusKind {
  kOk,             // success
  kOther,          // any failure not listed below
  kTimeout,        // a time limit passed
  kEof,            // the stream ended where a new item could begin ("EOF")
  kUnexpectedEof,  // the stream ended inside an item ("unexpected EOF")
  kClosed,         // the stream, session or connection was closed on this side
};

// Either success, or a failure with its text and kind. Cheap to copy when ok (no allocation).
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status Ok() { return {}; }
  static Status Error(std::string text) { return {StatusKind::kOther, std::move(text)}; }
  static Status Timeout(std::string text) { return {StatusKind::kTimeout, std::move(text)}; }
  static Status Closed(std::string text) { return {StatusKind::kClosed, std::move(text)}; }
  static Status Eof() { return {StatusKind::kEof, std::string(kEofText)}; }
  static Status UnexpectedEof() { return {StatusKind::kUnexpectedEof, std::string(kUnexpectedEofText)}; }

  bool ok() const { return !text_.has_value(); }
  StatusKind kind() const { return kind_; }
  bool IsTimeout() const { return kind_ == StatusKind::kTimeout; }
  // The failure's text; empty for success.
  const std::string& text() const {
    // Never destroyed, so a thread still running while the process exits can ask too.
    static const std::string* const kEmpty = new std::string();
    return text_ ? *text_ : *kEmpty;
  }
  bool IsEof() const { return kind_ == StatusKind::kEof; }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Status(StatusKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  StatusKind kind_ = StatusKind::kOk;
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
