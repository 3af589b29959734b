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

// A deadline's reach, as one object: sets `stream`'s write deadline (with kReadsAndWrites its read
// deadline too) on construction and lifts it on destruction, so that a limit meant for one exchange
// never outlives it (a close or a later write under an expired limit would fail at once). An empty
// `deadline` sets and lifts nothing. The stream must outlive the scope; scopes on one stream do not
// nest (the inner one's end would lift the outer one's deadline).
class ScopedDeadline {
 public:
  enum class Reach { kWrites, kReadsAndWrites };

  ScopedDeadline(ByteStream& stream, std::optional<std::chrono::steady_clock::time_point> deadline,
                 Reach reach = Reach::kWrites)
      : stream_(deadline ? &stream : nullptr), reach_(reach) {
    if (stream_ == nullptr) return;
    stream_->SetWriteDeadline(deadline);
    if (reach_ == Reach::kReadsAndWrites) stream_->SetReadDeadline(deadline);
  }
  ~ScopedDeadline() {
    if (stream_ == nullptr) return;
    stream_->SetWriteDeadline(std::nullopt);
    if (reach_ == Reach::kReadsAndWrites) stream_->SetReadDeadline(std::nullopt);
  }
  ScopedDeadline(const ScopedDeadline&) = delete;
  ScopedDeadline& operator=(const ScopedDeadline&) = delete;

 private:
  ByteStream* const stream_;  // null when nothing was set
  const Reach reach_;
};

// Reads exactly buf.size() bytes. Fails with "EOF" when the stream ends before the first byte and
// with "unexpected EOF" when it ends part way; other failures pass through unchanged.
Status ReadFull(ByteStream& stream, std::span<uint8_t> buf);

}  // namespace tb
