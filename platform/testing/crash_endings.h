// Test helpers: the ways a test program ends by crashing, for the crash-capture tests of the log
// (common/log/crash_child.cpp) and of the Windows platform (platform/windows/tests/child_main.cpp).
// Never linked into the program. Each is a real fault of its kind in every build, the sanitized ones
// included, and none returns. Outside an anonymous namespace and never inlined, so that a stack trace
// names them.
#pragma once

#include <cstdint>

namespace tb::platform::testing {

// A store to `address`: SIGSEGV on POSIX, an access violation on Windows. The default is a small
// non-null address, a real fault in every build (a null store would be caught by the undefined-behaviour
// sanitizer before it faulted); the Windows child, never sanitized, stores to null.
[[gnu::noinline]] void CrashBySegv(uintptr_t address = 16);

// An exception that nothing catches.
[[gnu::noinline]] void CrashByThrow();

// Recursion without end, 4 KiB of stack per level, until the stack overflows. Called with no arguments.
[[gnu::noinline]] int CrashByOverflow(const volatile char* previous = nullptr, int depth = 0);

}  // namespace tb::platform::testing
