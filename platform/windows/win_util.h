// Shared helpers of the Windows side: UTF-8/UTF-16 conversion and the one place where a Win32
// error code becomes a Status.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "common/base/status.h"

namespace tb::platform {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// "<context>: <system message> (code)".
Status WindowsError(const std::string& context, DWORD code);

// A kernel handle owned by one object and closed with it.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
  OwnedHandle(const OwnedHandle&) = delete;  // one owner per handle
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace tb::platform
