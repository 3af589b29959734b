// The parts of the file services that are the same on every platform.
#include "platform/fs.h"

#include <cstddef>

namespace tb::platform {
namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// End of the component that starts at `from`: the next separator or the end of the path.
size_t ComponentEnd(std::string_view path, size_t from) {
  while (from < path.size() && !IsWindowsSeparator(path[from])) ++from;
  return from;
}

// `end` moved over one separator, when one stands there.
size_t WithSeparator(std::string_view path, size_t end) {
  return end < path.size() && IsWindowsSeparator(path[end]) ? end + 1 : end;
}

// The server and share components that start at `from`, with the separator after them.
size_t ServerAndShare(std::string_view path, size_t from) {
  const size_t server_end = ComponentEnd(path, from);
  if (server_end == path.size()) return server_end;
  return WithSeparator(path, ComponentEnd(path, server_end + 1));
}

}  // namespace

size_t WindowsVolumePrefixLength(std::string_view path) {
  const auto sep = [&](size_t i) { return i < path.size() && IsWindowsSeparator(path[i]); };
  if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') return WithSeparator(path, 2);
  if (!sep(0)) return 0;
  if (!sep(1)) return 1;  // \folder: the current drive's root
  // \\?\ and \\.\ name the long-path and the device namespace; anything else after \\ is a server.
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && sep(3)) {
    if (path.size() >= 8 && EqualsIgnoringCase(path.substr(4, 3), "UNC") && sep(7))
      return ServerAndShare(path, 8);
    return WithSeparator(path, ComponentEnd(path, 4));  // C:, Volume{...}, pipe, ...
  }
  return ServerAndShare(path, 2);
}

AppendFile::AppendFile(AppendFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    (void)Close();  // a failure to close the replaced file has nobody to tell
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

AppendFile::~AppendFile() { (void)Close(); }

Status AppendWhole(WritableFile& file, std::span<const uint8_t> data) {
  uint64_t written = 0;
  while (!data.empty()) {
    Result<size_t> n = file.WriteSome(data);
    Status failure = !n.ok()          ? n.status()
                     : n.value() == 0 ? Status::Error("write: no progress")
                                      : Status::Ok();
    if (failure.ok()) {
      written += n.value();
      data = data.subspan(n.value());
      continue;
    }
    if (written == 0) return failure;
    // Part of this write is in the file: cut it back off, so that the file ends where it did before.
    Result<uint64_t> size = file.Size();
    Status cut = !size.ok()               ? size.status()
                 : size.value() < written ? Status::Error("the file is shorter than what was written")
                                          : file.Truncate(size.value() - written);
    if (!cut.ok()) return Status::Error(failure.text() + "; cutting back the part written: " + cut.text());
    return failure;
  }
  return Status::Ok();
}

}  // namespace tb::platform
