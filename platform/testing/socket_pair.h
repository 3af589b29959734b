// A connected pair of local stream sockets as byte streams, for tests and benchmarks (the
// multiplexed session's carrier among them): a real kernel-buffered byte stream, with back-pressure
// when the reader stalls. Test-only: it never ships in the launcher (tb_platform_testing).
// socketpair(2) on POSIX; two loopback TCP sockets on Windows.
#pragma once

#include <memory>
#include <utility>

#include "base/byte_stream.h"
#include "base/status.h"

namespace tb::platform::testing {

// Two connected ends. What one end writes the other reads, in order. Each end:
//   Read   blocks for at least one byte; "EOF" once the other end closed and everything was read;
//          after its own Close: "use of closed network connection".
//   Write  writes everything or fails once the other end closed, never with a signal (POSIX:
//          "write: Broken pipe" at once; Windows: a winsock error once the reset arrives, so the
//          first write after the close may still succeed);
//          after its own Close: "use of closed network connection".
//   Close  shuts the socket down in both directions, which wakes a Read or Write blocked on either
//          end; a second Close fails with "use of closed network connection". Safe from any thread.
//   SetReadDeadline / SetWriteDeadline  a Read still waiting for its first byte, or a Write still
//          waiting for room, when the deadline passes returns "i/o timeout" (kind kTimeout; a Write
//          may have put part of its bytes on the socket). A new read deadline also binds a Read
//          that already waits (Windows: within a 20 ms wait slice, as for writes).
// One reader and one writer per end at a time, plus Close from anywhere. The descriptor is released
// when the end is destroyed.
Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair();

}  // namespace tb::platform::testing
