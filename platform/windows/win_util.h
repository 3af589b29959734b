// Shared helpers of the Windows side: UTF-8/UTF-16 conversion, the one place where a Win32 error code
// becomes a Status, and an owning handle. Internal to the platform layer.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace tb::platform {

// UTF-8 to UTF-16 and back. Invalid sequences become U+FFFD. Any thread.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's text for a Win32, Winsock or SSPI code, without the line end and the full stop that
// FormatMessage ends it with; fallback when the system has no text for the code. The one place where
// such a text is made: every Windows error Status takes its text from here.
std::string SystemMessage(DWORD code, std::string_view fallback);

// "<context>: <system message> (code)".
Status WindowsError(const std::string& context, DWORD code);

// SetStdHandle of kernel32.dll as AppendFile::BecomeStandardError calls it. A test child replaces it
// to reach the failure path (nullptr puts kernel32's back); call before any thread may redirect.
using SetStdHandleFunc = BOOL(WINAPI*)(DWORD, HANDLE);
void ReplaceSetStdHandleForTesting(SetStdHandleFunc replacement);

// A kernel handle owned by one object and closed with it. Moving hands the ownership on.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
  OwnedHandle(OwnedHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;  // one owner per handle
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace tb::platform
