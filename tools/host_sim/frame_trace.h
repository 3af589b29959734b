// A carrier wrapper that reports every multiplexer frame crossing it, in both directions, as trace
// lines ("frame <- Data stream=3 len=112"). It watches the bytes only; it changes nothing.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "tools/host_sim/trace.h"

namespace tb::host_sim {

// Follows a byte stream of frames, however it is cut into reads, and names each frame header.
class FrameFollower {
 public:
  explicit FrameFollower(std::string direction) : direction_(std::move(direction)) {}
  // Feeds the next bytes; calls `trace` once per complete frame header.
  void Feed(std::span<const uint8_t> bytes, Trace& trace);

 private:
  std::string direction_;
  std::array<uint8_t, 8> header_{};
  size_t header_have_ = 0;
  size_t payload_left_ = 0;  // payload bytes of the current frame still to skip
};

// Threading: as the wrapped carrier (one reader and one writer at a time; Close from anywhere).
class FrameTraceStream final : public ByteStream {
 public:
  FrameTraceStream(std::shared_ptr<ByteStream> carrier, Trace& trace)
      : carrier_(std::move(carrier)), trace_(trace), in_("<-"), out_("->") {}

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Status Close() override { return carrier_->Close(); }

 private:
  const std::shared_ptr<ByteStream> carrier_;
  Trace& trace_;
  Mutex in_mu_;  // the reading side
  FrameFollower in_ TB_GUARDED_BY(in_mu_);
  Mutex out_mu_;  // the writing side
  FrameFollower out_ TB_GUARDED_BY(out_mu_);
};

}  // namespace tb::host_sim
