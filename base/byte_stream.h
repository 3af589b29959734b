// The one abstraction that every transport in the program shares: a reliable, ordered, duplex byte
// stream (a TLS connection, a multiplexed stream, a socketpair or an in-memory pipe in tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/status.h"

namespace tb {

// Outcome of one read or write: how many bytes moved, and the failure if any. A failed call may still
// have moved some bytes (n > 0).
struct IoResult {
  size_t n = 0;
  Status status;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Blocks until at least one byte is available, then returns up to buf.size() bytes. At the end of
  // the stream returns 0 bytes and Status::Eof(). An empty buf returns 0 at once.
  virtual IoResult Read(std::span<uint8_t> buf) = 0;

  // Writes all of data, or fails; n counts the bytes that reached the stream.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;

  // Ends the stream. Idempotence and the effect on blocked readers are the implementation's to state.
  virtual Status Close() = 0;

  // Bounds the writes (and the Close, where closing writes) that start from now on: one still
  // blocked when `deadline` passes fails with the implementation's timeout text, possibly after part
  // of its bytes went out, which leaves the stream unusable for framed data. std::nullopt removes the
  // bound. The default does nothing: for streams whose writes never wait on a peer (in-memory pipes).
  // Any thread.
  virtual void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
  }

  // Bounds the reads that wait from now on, and a Read already waiting: a Read still waiting for its
  // first byte when `deadline` passes returns 0 bytes and a failure of kind StatusKind::kTimeout, and
  // the stream stays usable (no byte is lost; the next Read goes on where this one stopped).
  // std::nullopt removes the bound. The
  // default does nothing, for streams whose reads never wait (in-memory sources); every stream whose
  // reads can wait on a peer implements it. Any thread.
  virtual void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
    (void)deadline;
  }
};

// Reads exactly buf.size() bytes. Fails with "EOF" when the stream ends before the first byte and
// with "unexpected EOF" when it ends part way; other failures pass through unchanged.
Status ReadFull(ByteStream& stream, std::span<uint8_t> buf);

}  // namespace tb
