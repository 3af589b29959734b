/*
 * Builds mux frames as raw bytes and plays one end of a carrier with them. SendFrame encodes
 * through FrameBytes and hands the result to Send, which also takes bytes that form no valid
 * frame. Reading goes header first, because its command decides how many payload bytes follow.
 */
#include "framework/mux/testing/scripted_peer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace tb::mux::testing {

// Two digits make one byte, high half first: in "1f" the 1 waits in pending, then 1 * 16 + 15
// gives 31.
Bytes Hex(std::string_view hex) {
  Bytes out;
  int pending = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c))
                ? c - '0'
                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

Bytes FrameBytes(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload, uint8_t version) {
  // The length field holds at most kMaxPayload; the bound also lets the compiler see that the
  // buffer below is never empty.
  const size_t n = std::min(payload.size(), kMaxPayload);
  Bytes out(kHeaderSize + n);
  EncodeFrame(FrameHeader{version, command, static_cast<uint16_t>(n), stream_id}, payload.first(n), out);
  return out;
}

Bytes FrameBytes(uint8_t command, uint32_t stream_id, std::string_view payload, uint8_t version) {
  return FrameBytes(
      command, stream_id,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), version);
}

Status ScriptedPeer::Send(std::span<const uint8_t> bytes) {
  end_->SetWriteDeadline(std::chrono::steady_clock::now() + limit_);
  return end_->Write(bytes).status;
}

Status ScriptedPeer::SendFrame(uint8_t command, uint32_t stream_id, std::string_view payload) {
  return Send(FrameBytes(command, stream_id, payload));
}

Result<Frame> ScriptedPeer::ReadFrame() {
  // One deadline covers header and payload together, so a frame that stalls half way still times
  // out.
  end_->SetReadDeadline(std::chrono::steady_clock::now() + limit_);
  std::array<uint8_t, kHeaderSize> header{};
  if (Status s = ReadFull(*end_, header); !s.ok()) return s;
  Frame frame;
  frame.header = DecodeHeader(header);
  size_t payload = 0;
  // The length field counts only for data; a window update has a fixed size whatever its header
  // says.
  if (frame.header.command == kCmdData) payload = frame.header.length;
  if (frame.header.command == kCmdWindowUpdate) payload = kWindowUpdateSize;
  frame.payload.resize(payload);
  if (Status s = ReadFull(*end_, frame.payload); !s.ok()) return s;
  return frame;
}

Result<Frame> ScriptedPeer::ReadFrameSkippingNoops() {
  for (;;) {
    Result<Frame> frame = ReadFrame();
    // A failure ends the loop too. Each pass sets a new deadline, so the limit bounds one frame,
    // not the whole wait.
    if (!frame.ok() || frame.value().header.command != kCmdNoop) return frame;
  }
}

}  // namespace tb::mux::testing
