// The one place where errno becomes a Status.
#pragma once

#include <string>

#include "base/status.h"

namespace tb::platform {

// "<context>: <strerror text>".
Status PosixError(const std::string& context, int error_number);

}  // namespace tb::platform
