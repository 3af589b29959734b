// A byte stream that first yields some bytes already taken from another stream, then that stream.
//
// The tunnel handshake answer is read in chunks, so the host's first multiplexer frames may already
// sit behind the answer's empty line; this hands them to the multiplexed session ahead of whatever
// the channel delivers later, so that nothing is lost.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/byte_stream.h"
#include "base/mutex.h"

namespace tb::rpc::client {

// Threading: Read, Write and Close may run on different threads at once, as the channel allows.
class PrefixedStream final : public ByteStream {
 public:
  PrefixedStream(std::vector<uint8_t> prefix, std::shared_ptr<ByteStream> channel)
      : channel_(std::move(channel)), prefix_(std::move(prefix)) {}

  // The prefix first (possibly over several reads), then the channel's own reads.
  IoResult Read(std::span<uint8_t> buf) override;
  // Straight to the channel.
  IoResult Write(std::span<const uint8_t> data) override { return channel_->Write(data); }
  // Closes the channel; unread prefix bytes are dropped.
  Status Close() override;
  // The channel's deadlines: they bound its waits, and prefix bytes never wait.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    channel_->SetReadDeadline(deadline);
  }
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    channel_->SetWriteDeadline(deadline);
  }

 private:
  const std::shared_ptr<ByteStream> channel_;
  Mutex prefix_mu_;
  std::vector<uint8_t> prefix_ TB_GUARDED_BY(prefix_mu_);
  size_t taken_ TB_GUARDED_BY(prefix_mu_) = 0;  // prefix bytes already read
};

}  // namespace tb::rpc::client
