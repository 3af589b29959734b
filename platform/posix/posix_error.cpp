#include "platform/posix/posix_error.h"

#include <cstring>

namespace tb::platform {

Status PosixError(const std::string& context, int error_number) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return Status::Error(context + ": " + msg);
}

}  // namespace tb::platform
