// The one place where OpenSSL's error queue becomes a Status.
#pragma once

#include <string>

#include "base/status.h"

namespace tb::platform {

// "<context>: <reason of the oldest queued error>" (or "<context>: unknown error" when the queue is
// empty), and clears the calling thread's queue.
Status OpenSslError(const std::string& context);

// Empties the calling thread's error queue, so that the next failure reports its own cause.
void ClearOpenSslErrors();

}  // namespace tb::platform
