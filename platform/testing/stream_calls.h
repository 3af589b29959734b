// Test helpers for calls on a TLS connection (or any byte stream) that must end by themselves: a
// deadline ends them, and a broken build must fail the test rather than hang it. Shared by the POSIX
// and the Windows TLS tests; header-only, so that only the tests that include it need GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"
#include "platform/tls.h"

namespace tb::platform::testing {

// A failure of a call that ran past its deadline, with the connection's own text.
inline bool IsIoTimeout(const IoResult& r) {
  return r.status.IsTimeout() && r.status.text() == kIoTimeoutText;
}

// Writes 0x5a bytes until a write fails (the peer must not be reading), at most 256 MiB; returns that
// failure. `accepted`, when given, adds up the bytes every write reported, the failed one included.
inline IoResult WriteUntilFailure(ByteStream& stream, size_t* accepted = nullptr) {
  std::vector<uint8_t> chunk(size_t{1} << 16, 0x5a);
  for (int i = 0; i < 4096; ++i) {
    IoResult r = stream.Write(chunk);
    if (accepted != nullptr) *accepted += r.n;
    if (!r.status.ok()) return r;
  }
  return {0, Status::Error("every write went through")};
}

// Returns once a writer on another thread has visibly stalled: `written`, the bytes it has written so
// far, is above zero and has not grown over five looks `interval` apart.
inline void WaitUntilStalled(const std::atomic<size_t>& written, std::chrono::milliseconds interval) {
  size_t last = 0;
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(interval);
    const size_t now = written.load();
    stable = (now == last && now > 0) ? stable + 1 : 0;
    last = now;
  }
}

// How long a call that must end by itself may take before the test calls it hung: far beyond every
// deadline the tests set, Wine's slow starts included.
inline constexpr std::chrono::seconds kHungCallBound{20};

// The outcome of a call that must end by itself. If it has not ended within kHungCallBound, the test
// fails and closes the connection, which ends the call, rather than hang.
template <typename T>
T Await(std::future<T>& call, ByteStream& conn) {
  if (call.wait_for(kHungCallBound) != std::future_status::ready) {
    ADD_FAILURE() << "the call went on past its deadline; closing the connection";
    (void)conn.Close();
  }
  return call.get();
}

// Runs `call` on its own thread and awaits it as above.
template <typename F>
auto AwaitCall(ByteStream& conn, F call) {
  auto f = std::async(std::launch::async, std::move(call));
  return Await(f, conn);
}

}  // namespace tb::platform::testing
