// The byte plumbing on either side of the value encoding: the sink an encoder writes whole messages
// to, a 4096-byte write buffer in front of a stream, and the 4096-byte read buffer a decoder reads
// through.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/byte_stream.h"
#include "base/status.h"
#include "framework/rpc/codec/wire.h"

namespace tb::codec {

// Where an encoder puts its messages: each Write call carries whole messages.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of data or fails; a failure's text is the writer's.
  virtual Status Write(std::span<const uint8_t> data) = 0;
};

// A Writer that hands every write straight to a stream.
class StreamWriter final : public Writer {
 public:
  explicit StreamWriter(ByteStream& stream) : stream_(stream) {}
  Status Write(std::span<const uint8_t> data) override { return stream_.Write(data).status; }

 private:
  ByteStream& stream_;
};

// A write buffer of kIoBufferSize bytes in front of a stream. Writes collect in the buffer and reach
// the stream on Flush, or earlier when the buffer fills up; data larger than the buffer passes
// through in its own writes. The first failure of the stream sticks: every later Write and Flush
// fails with it, since the peer can no longer make sense of what follows a partial write.
// Not thread-safe: its owner serialises use (the RPC framing's request or sending lock).
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(ByteStream& stream) : stream_(stream) {}
  BufferedWriter(const BufferedWriter&) = delete;  // holds a reference to the stream and pending bytes
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  Status Write(std::span<const uint8_t> data) override;
  // Writes what is buffered to the stream, in one write.
  Status Flush();
  // True once a write to the stream failed: every later Write and Flush fails with that failure and
  // writes nothing, since the stream may hold part of what was being written.
  bool failed() const { return !error_.ok(); }

 private:
  ByteStream& stream_;
  std::array<uint8_t, kIoBufferSize> buf_{};
  size_t used_ = 0;
  Status error_;
};

// A read buffer of kIoBufferSize bytes in front of a stream; it may hold bytes of later messages.
// End-of-stream and failures are reported as the stream reports them ("EOF" at the end), and a read
// that the stream ends part way fails with "unexpected EOF". Not thread-safe: one reader.
class BufferedReader {
 public:
  explicit BufferedReader(ByteStream& stream) : stream_(stream) {}
  BufferedReader(const BufferedReader&) = delete;  // holds a reference to the stream and unread bytes
  BufferedReader& operator=(const BufferedReader&) = delete;

  Status ReadByte(uint8_t* out);
  // Fills all of buf.
  Status ReadFull(std::span<uint8_t> buf);

 private:
  Status Fill();

  ByteStream& stream_;
  std::array<uint8_t, kIoBufferSize> buf_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace tb::codec
