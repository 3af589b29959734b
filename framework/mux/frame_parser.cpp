/*
 * Turns the carrier's bytes into frames with a state machine that can stop and resume at any byte.
 * Next gathers a header, OnHeader decodes it and either completes the frame or sizes its payload,
 * and Next then fills that payload. The fill counts live in the parser, so one header or payload
 * may span many calls.
 */
#include "framework/mux/frame_parser.h"

#include <algorithm>
#include <cstring>

namespace tb::mux {

FrameParser::Event FrameParser::Next(std::span<const uint8_t>& input) {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        return Event::kProtocolError;
      case State::kHeader: {
        const size_t n = std::min(kHeaderSize - header_filled_, input.size());
        if (n > 0) std::memcpy(header_ + header_filled_, input.data(), n);  // an empty input may be null
        header_filled_ += n;
        input = input.subspan(n);
        if (header_filled_ < kHeaderSize) return Event::kNeedMore;
        header_filled_ = 0;
        // Here kNeedMore means a payload is due, so the loop goes on with the input that is left
        // instead of returning.
        if (const Event e = OnHeader(); e != Event::kNeedMore) return e;
        break;
      }
      case State::kPayload: {
        const size_t n = std::min(frame_.payload.size() - payload_filled_, input.size());
        if (n > 0) std::memcpy(frame_.payload.data() + payload_filled_, input.data(), n);
        payload_filled_ += n;
        input = input.subspan(n);
        if (payload_filled_ < frame_.payload.size()) return Event::kNeedMore;
        state_ = State::kHeader;
        return Event::kFrame;
      }
    }
  }
}

FrameParser::Event FrameParser::OnHeader() {
  ++headers_read_;
  frame_.header = DecodeHeader(std::span<const uint8_t, kHeaderSize>(header_, kHeaderSize));
  // Without this, a frame that carries no payload would still show the previous frame's bytes.
  frame_.payload.clear();
  if (frame_.header.version != version_) {
    state_ = State::kFailed;
    return Event::kProtocolError;
  }
  size_t payload = 0;
  switch (frame_.header.command) {
    case kCmdOpen:
    case kCmdFinish:
    case kCmdNoop:
      break;
    case kCmdData:
      payload = frame_.header.length;
      break;
    case kCmdWindowUpdate:
      payload = kWindowUpdateSize;  // whatever the length field says
      break;
    default:
      state_ = State::kFailed;
      return Event::kProtocolError;
  }
  if (payload == 0) return Event::kFrame;
  // A fresh buffer per payload: the frame is handed on whole and its buffer goes with it.
  frame_.payload = std::vector<uint8_t>(payload);
  payload_filled_ = 0;
  state_ = State::kPayload;
  return Event::kNeedMore;
}

Status FrameParser::EndOfInput() const {
  if (state_ == State::kHeader && header_filled_ == 0) return Status::Eof();
  // A header announcing 4 bytes with none of them received ends as "EOF"; after 2 of the 4 it is
  // "unexpected EOF".
  if (state_ == State::kPayload && payload_filled_ == 0) return Status::Eof();
  return Status::UnexpectedEof();
}

}  // namespace tb::mux
