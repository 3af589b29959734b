// The crash reporters' common part, internal to the platform layer: the report's text and the order of
// its lines are the same on every platform (crash.cpp), while writing to standard error, naming the
// thread, walking the stack and catching the fault are the platform's (crash_posix.cpp,
// crash_windows.cpp). Everything a fault handler calls here writes with the system's plain write call
// on stack buffers: no lock, no heap, no C runtime, since the fault may have struck inside either.
#pragma once

#include <cstdint>
#include <string_view>

namespace tb::platform::crash_report {

// --- the platform's side ---

// Writes all of `text` to the process's standard error, or as much as it takes.
void WriteAll(std::string_view text) noexcept;
// The calling thread's id as the system's own tools show it.
uint64_t ThreadId() noexcept;
// The calling thread's frames, innermost first, one line each.
void WriteStack() noexcept;
// Installs the fault handlers and the terminate handler; runs once per process.
void InstallHandlers();

// --- the common part ---

// True for the first caller only: whichever path reports first writes the one report, so that a second
// fault while reporting, or the abort that follows a terminate report, does not write another.
bool BeginReport() noexcept;

// `value` in `base` (10 or 16), without a prefix.
void WriteNumber(uint64_t value, unsigned base) noexcept;

// "task <id>, thread <id>", then "stack trace:" and the calling thread's frames.
void WriteWhoAndStack() noexcept;

// The whole report of std::terminate, when it is the first: "fatal error: uncaught exception
// <type>: <what()>" (or "terminate called without an active exception"), then the task, thread and
// stack. Not for a fault handler: it demangles the type name, which allocates.
void ReportTerminate();

}  // namespace tb::platform::crash_report
