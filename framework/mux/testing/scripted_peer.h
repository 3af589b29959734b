// The other end of a session's carrier, driven by a test: writes exact frame bytes and reads back
// what the session sent, frame by frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"
#include "framework/mux/frame.h"

namespace tb::mux::testing {

using Bytes = std::vector<uint8_t>;

// Bytes from readable hex: "01 02 0300 05000000". Spaces are ignored. REQUIRES: well-formed hex.
Bytes Hex(std::string_view hex);

// The bytes of a whole frame: header (length = payload size) and payload.
Bytes FrameBytes(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload = {},
                 uint8_t version = kVersion1);
Bytes FrameBytes(uint8_t command, uint32_t stream_id, std::string_view payload, uint8_t version = kVersion1);

struct Frame {
  FrameHeader header;
  Bytes payload;  // the data of CmdData, the 8 bytes of CmdWindowUpdate, else empty
};

// Every read and write of the peer has a deadline, `limit` from its start, so that a session that
// never sends or never reads makes the test fail with "i/o timeout" rather than hang.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::shared_ptr<ByteStream> end,
                        std::chrono::milliseconds limit = std::chrono::seconds(20))
      : end_(std::move(end)), limit_(limit) {}

  Status Send(std::span<const uint8_t> bytes);
  Status SendFrame(uint8_t command, uint32_t stream_id, std::string_view payload = {});

  // Reads one frame as a session would parse it. Fails with the carrier's text.
  Result<Frame> ReadFrame();
  // Reads frames until one that is not a CmdNoop.
  Result<Frame> ReadFrameSkippingNoops();

  Status Close() { return end_->Close(); }
  ByteStream& end() { return *end_; }

 private:
  std::shared_ptr<ByteStream> end_;
  const std::chrono::milliseconds limit_;
};

}  // namespace tb::mux::testing
