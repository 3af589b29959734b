// The parts of the file services that are the same on every platform.
#include "platform/fs.h"

namespace tb::platform {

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

}  // namespace tb::platform
