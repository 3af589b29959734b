/*
 * Converts text between UTF-8 and UTF-16 and turns Windows error codes into Status values.
 * WindowsError builds on SystemMessage, which fetches the system's UTF-16 text and passes it
 * through Narrow, so error texts leave here as UTF-8.
 */
#include "platform/windows/win_util.h"

namespace tb::platform {

std::wstring Widen(std::string_view utf8) {
  // The Win32 converters treat a length of zero as an error, so empty input returns before the
  // call.
  if (utf8.empty()) return {};
  // Given no buffer, the first call only returns the length needed. The input length is explicit,
  // so no terminating null is counted.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string SystemMessage(DWORD code, std::string_view fallback) {
  wchar_t* msg = nullptr;
  // ALLOCATE_BUFFER makes the system store the address of its own buffer in msg, hence the cast;
  // LocalFree may release it only after Narrow has copied the text.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n > 0 ? Narrow(std::wstring_view(msg, n)) : std::string();
  if (msg != nullptr) LocalFree(msg);
  // The system's texts end in ".\r\n" (some in " \r\n"): cut, so that the code can follow.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? std::string(fallback) : text;
}

Status WindowsError(const std::string& context, DWORD code) {
  return Status::Error(context + ": " + SystemMessage(code, "error") + " (" + std::to_string(code) + ")");
}

}  // namespace tb::platform
