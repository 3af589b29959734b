// Crash reports: what a dying process writes to its standard error.
#pragma once

#include <cstdint>

namespace tb::platform {

// Returns the calling task's id. Called from inside a fatal-signal handler, so it must be
// async-signal-safe: no locks, no allocation (a thread-local read or a lock-free atomic is fine).
using CrashTaskIdFunc = uint64_t (*)() noexcept;

// From now on, a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT; on Windows the matching
// structured exceptions) or an uncaught C++ exception makes the process write a short report to its
// standard error before it dies:
//
//   fatal error: signal SIGSEGV (segmentation fault), fault address 0x0
//   task 1, thread 4242
//   stack trace:
//   <one line per frame>
//
// (for an exception the first line reads "fatal error: uncaught exception <type>: <what()>"). The
// process then dies the way it would have without the report (the signal's default action, or abort
// for an exception), so exit statuses and core dumps are unchanged.
//
// The signal path is async-signal-safe: plain write(2) calls and a stack trace written straight to
// the descriptor, on an alternate signal stack so that a stack overflow of the calling thread can
// still be reported (other threads report everything but their own stack overflow).
//
// Call after standard error points where the report should land. Idempotent: later calls only
// replace task_id. Thread-safe.
void InstallCrashReporter(CrashTaskIdFunc task_id);

}  // namespace tb::platform
