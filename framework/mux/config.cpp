/*
 * Supplies the default configuration and checks one by returning at the first rule it breaks, so
 * later checks can rely on the earlier ones having passed.
 */
#include "framework/mux/config.h"

#include "framework/mux/frame.h"

namespace tb::mux {

MuxConfig DefaultConfig() { return MuxConfig{}; }

Status VerifyConfig(const MuxConfig& config) {
  if (config.version != kVersion1 && config.version != kVersion2) {
    return Status::Error("unsupported protocol version");
  }
  if (!config.keep_alive_disabled) {
    if (config.keep_alive_interval.count() <= 0) {
      return Status::Error("keep-alive interval must be positive");
    }
    // Equal values fail too: the timeout has to be strictly longer than the interval.
    if (config.keep_alive_timeout <= config.keep_alive_interval) {
      return Status::Error("keep-alive timeout must be larger than keep-alive interval");
    }
  }
  if (config.max_frame_size < 1) return Status::Error("max frame size must be positive");
  // The cast keeps the comparison between signed 64-bit values, since kMaxPayload is a size_t.
  if (config.max_frame_size > static_cast<int64_t>(kMaxPayload)) {
    return Status::Error("max frame size must not be larger than 65535");
  }
  if (config.max_receive_buffer < 1) return Status::Error("max receive buffer must be positive");
  if (config.max_stream_buffer < 1) return Status::Error("max stream buffer must be positive");
  if (config.max_stream_buffer > config.max_receive_buffer) {
    return Status::Error("max stream buffer must not be larger than max receive buffer");
  }
  // Reached only when max_receive_buffer is above 2147483647 as well, because the check before has
  // already capped the stream buffer at it.
  if (config.max_stream_buffer > 2147483647) {
    return Status::Error("max stream buffer cannot be larger than 2147483647");
  }
  return Status::Ok();
}

}  // namespace tb::mux
