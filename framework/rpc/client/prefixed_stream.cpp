/*
 * Serves the stored prefix under a mutex and lets go of it before calling the channel, so a Read
 * waiting there does not hold up Close.
 */
#include "framework/rpc/client/prefixed_stream.h"

#include <algorithm>
#include <cstring>

namespace tb::rpc::client {

IoResult PrefixedStream::Read(std::span<uint8_t> buf) {
  // Returns early so that an empty buffer never waits on the channel.
  if (buf.empty()) return {};
  {
    MutexLock lock(prefix_mu_);
    if (taken_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - taken_);
      std::memcpy(buf.data(), prefix_.data() + taken_, n);
      taken_ += n;
      if (taken_ == prefix_.size()) {
        prefix_ = {};
        taken_ = 0;
      }
      return {n, Status::Ok()};
    }
  }
  return channel_->Read(buf);
}

Status PrefixedStream::Close() {
  {
    MutexLock lock(prefix_mu_);
    prefix_ = {};
    taken_ = 0;
  }
  return channel_->Close();
}

}  // namespace tb::rpc::client
