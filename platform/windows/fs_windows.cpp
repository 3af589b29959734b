#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "platform/fs.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }  // NOLINT(performance-no-int-to-ptr)

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Status::Error("mkdir: empty path");
  std::wstring w = Widen(path);
  for (size_t i = 1; i <= w.size(); ++i) {
    if (i != w.size() && !IsSep(w[i])) continue;
    std::wstring prefix = w.substr(0, i);
    if (prefix.size() == 2 && prefix[1] == L':') continue;  // a drive, not a folder
    if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) return WindowsError("mkdir " + Narrow(prefix), err);
    }
  }
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return WindowsError("mkdir " + path, GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error("mkdir " + path + ": not a directory");
  return Status::Ok();
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(Widen(path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return WindowsError("open " + path, GetLastError());
  std::vector<DirEntry> entries;
  do {
    std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WindowsError("open " + path, GetLastError());
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

AppendFile::~AppendFile() { Close(); }

void AppendFile::Close() {
  if (handle_ != kInvalid) CloseHandle(AsHandle(handle_));
  handle_ = kInvalid;
}

Status AppendFile::Write(std::span<const uint8_t> data) {
  if (handle_ == kInvalid) return Status::Error("write: file is closed");
  while (!data.empty()) {
    DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr)) return WindowsError("write", GetLastError());
    data = data.subspan(written);
  }
  return Status::Ok();
}

Status AppendFile::BecomeStandardError() {
  if (handle_ == kInvalid) return Status::Error("SetStdHandle: file is closed");
  if (!SetStdHandle(STD_ERROR_HANDLE, AsHandle(handle_))) return WindowsError("SetStdHandle", GetLastError());
  // The C runtime keeps its own descriptor 2 for stderr: point it at a duplicate of the handle.
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), AsHandle(handle_), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return Status::Ok();  // the process handle is set; the C stream stays as it was
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_APPEND | _O_WRONLY);
  if (fd < 0) {
    CloseHandle(dup);
    return Status::Ok();
  }
  if (_dup2(fd, 2) == 0) setvbuf(stderr, nullptr, _IONBF, 0);
  _close(fd);
  return Status::Ok();
}

void WriteStdout(std::string_view text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace tb::platform
