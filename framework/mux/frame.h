// Wire constants of the multiplexed session and the 8-byte frame header. The grammar of the byte
// stream is written up in FORMAT.md beside this file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tb::mux {

// Every frame starts with this many bytes: version, command, length (LE16), stream id (LE32).
inline constexpr size_t kHeaderSize = 8;

// Protocol versions a configuration may name. Only version 1 is spoken by this program; version 2
// (per-stream flow control) is accepted by the configuration check but never used.
inline constexpr int kVersion1 = 1;
inline constexpr int kVersion2 = 2;

// Command codes (byte 1 of the header). Any other code is a protocol error.
inline constexpr uint8_t kCmdOpen = 0;          // no payload; opens the stream id
inline constexpr uint8_t kCmdFinish = 1;        // no payload; the sender closed its side
inline constexpr uint8_t kCmdData = 2;          // `length` payload bytes for the stream
inline constexpr uint8_t kCmdNoop = 3;          // no payload; keep-alive, stream id 0
inline constexpr uint8_t kCmdWindowUpdate = 4;  // always 8 payload bytes, whatever `length` says

// Payload of a window update: consumed count (LE32) then window (LE32).
inline constexpr size_t kWindowUpdateSize = 8;

// The largest payload a length field can announce; a received data frame may carry this much.
inline constexpr size_t kMaxPayload = 65535;

// The writer's one reusable frame buffer: a header and the largest payload it is ever asked to send.
inline constexpr size_t kSendBufferSize = kHeaderSize + 65536;

// Peer-opened streams waiting for AcceptIncomingStream. Bounded so that a peer opening streams that
// nobody accepts cannot grow memory without limit: when full, the receive loop stops reading.
inline constexpr size_t kAcceptBacklog = 1024;

struct FrameHeader {
  uint8_t version = 0;
  uint8_t command = 0;
  uint16_t length = 0;
  uint32_t stream_id = 0;

  friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

inline void EncodeHeader(const FrameHeader& h, std::span<uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.command;
  out[2] = static_cast<uint8_t>(h.length);
  out[3] = static_cast<uint8_t>(h.length >> 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.stream_id >> (8 * i));
}

inline FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> in) {
  FrameHeader h;
  h.version = in[0];
  h.command = in[1];
  h.length = static_cast<uint16_t>(in[2] | (in[3] << 8));
  h.stream_id = static_cast<uint32_t>(in[4]) | (static_cast<uint32_t>(in[5]) << 8) |
                (static_cast<uint32_t>(in[6]) << 16) | (static_cast<uint32_t>(in[7]) << 24);
  return h;
}

// The one encoder of a frame's bytes: header, then payload, into `out` (at least kHeaderSize +
// payload.size() bytes); returns the frame's size. The length field is written as header.length
// says, so that a test peer can also build frames that lie about it; a well-formed frame has
// header.length == payload.size().
inline size_t EncodeFrame(const FrameHeader& header, std::span<const uint8_t> payload,
                          std::span<uint8_t> out) {
  EncodeHeader(header, out.first<kHeaderSize>());
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
  return kHeaderSize + payload.size();
}

// Send priorities are 32-bit counters that may wrap: a comes before b when b - a, read as a signed
// 32-bit number, is positive. Meaningful while the priorities in play lie within 2^31 of each other,
// which holds since a stream would need 2^31 data frames to get that far ahead.
inline bool PriorityBefore(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a) > 0; }

}  // namespace tb::mux
