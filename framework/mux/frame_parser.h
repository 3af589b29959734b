// The receiving side's frame grammar (FORMAT.md) as a state machine over bytes: no I/O, no threads,
// no locks. The receive loop feeds it what the carrier gave and acts on each whole frame; tests and
// the fuzzer feed it byte rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/status.h"
#include "framework/mux/frame.h"

namespace tb::mux {

class FrameParser {
 public:
  // What Next found.
  enum class Event {
    kNeedMore,       // every input byte was taken and no frame is complete yet
    kFrame,          // frame() holds the next whole frame
    kProtocolError,  // a wrong version byte or an unknown command; every later call says so again
  };

  // A whole frame. `payload` holds the data of a CmdData frame (empty for length 0) and the 8 bytes
  // of a CmdWindowUpdate; nothing for the other commands, whose length field is not looked at.
  struct Frame {
    FrameHeader header;
    std::vector<uint8_t> payload;
  };

  // `version`: the session's protocol version, which every received header must carry.
  explicit FrameParser(uint8_t version) : version_(version) {}
  // One per carrier: a copy would be a second parse position over the same bytes.
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // Takes bytes from the front of `input` (advancing it) until a frame is complete or the input is
  // used up. After kFrame, frame() is valid until the next call and may be moved from; the input may
  // hold more bytes, which the next call parses. A CmdData payload is gathered into a buffer of its
  // announced size, at most 65,535 bytes.
  Event Next(std::span<const uint8_t>& input);

  Frame& frame() { return frame_; }

  // True when no byte of a frame has been taken since the last whole one: where the receive loop
  // tests its budget and where the carrier may end cleanly.
  bool AtFrameBoundary() const { return state_ == State::kHeader && header_filled_ == 0; }

  // Headers read so far; a liveness check counts frames by it.
  uint64_t headers_read() const { return headers_read_; }

  // The failure to report when the carrier ends here: "EOF" between frames or right after the header
  // of a frame whose payload has not begun, "unexpected EOF" inside a header or a payload.
  Status EndOfInput() const;

 private:
  enum class State {
    kHeader,   // gathering the 8 header bytes
    kPayload,  // gathering frame_.payload (CmdData's length, or CmdWindowUpdate's 8 bytes)
    kFailed,   // a protocol error was found
  };

  // Acts on a whole header: the frame is complete at once, or its payload is due.
  Event OnHeader();

  const uint8_t version_;
  State state_ = State::kHeader;
  uint8_t header_[kHeaderSize] = {};
  size_t header_filled_ = 0;
  size_t payload_filled_ = 0;
  uint64_t headers_read_ = 0;
  Frame frame_;
};

}  // namespace tb::mux
