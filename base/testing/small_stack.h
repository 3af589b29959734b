// Runs a function on a thread with a deliberately small stack: the test for code that must not
// recurse as deep as its input. Such code overflows a small stack at once, on inputs of ordinary
// test size, where the real program's stack would hold out until an input of a few ten thousand
// bytes. A test helper; calls the operating system directly (in small_stack.cpp, so that tests that
// include this header do not get <windows.h> and its macros).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tb::testing {

// A stack that holds any bounded computation of this program many times over, but overflows within a
// few thousand levels of recursion: an eighth of the 2 MiB main-thread stack the program has on Windows.
inline constexpr size_t kSmallStack = size_t{256} * 1024;

// Runs fn on a new thread whose stack holds stack_bytes (rounded up by the system to its minimum),
// and waits for it at most `deadline`. True when fn returned in time; false when the thread could not
// be started or did not finish in time (it is then left running, detached). A stack overflow inside
// fn ends the whole process, as it would the program.
bool RunOnSmallStack(size_t stack_bytes, std::function<void()> fn, std::chrono::milliseconds deadline);

}  // namespace tb::testing
