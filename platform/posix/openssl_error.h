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

// Initialises OpenSSL once, before its first use, without its clean-up at exit: its state lives as
// long as the process, and the threads that use it are never joined (the program ends with
// std::_Exit), so a clean-up at exit could free a lock such a thread used. OpenSSL's configuration
// file is not read (OPENSSL_CONF and the built-in path are ignored). Any thread.
void PrepareOpenSslOnce();

}  // namespace tb::platform
