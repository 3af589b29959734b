// Feeds arbitrary carrier bytes to the frame parser twice: whole, and in pieces whose sizes the input
// itself chooses. Both must find the same frames and end in the same state, whatever the pieces (the
// receive loop hands the parser whatever one carrier read returned), a payload never exceeds what its
// header allows, and a protocol error stays.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "framework/mux/frame.h"
#include "framework/mux/frame_parser.h"

namespace {

struct Outcome {
  std::vector<tb::mux::FrameHeader> headers;
  std::vector<std::vector<uint8_t>> payloads;
  bool failed = false;
  bool at_boundary = false;
  uint64_t headers_read = 0;
  tb::StatusKind end = tb::StatusKind::kOk;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

// Parses `input` handed over in pieces of the sizes `piece_size(i)` gives.
template <typename PieceSize>
Outcome Parse(std::span<const uint8_t> input, PieceSize piece_size) {
  tb::mux::FrameParser parser(tb::mux::kVersion1);
  Outcome out;
  for (size_t i = 0; !input.empty() && !out.failed; ++i) {
    const size_t n = std::min(input.size(), piece_size(i));
    std::span<const uint8_t> piece = input.first(n);
    input = input.subspan(n);
    for (;;) {
      const auto event = parser.Next(piece);
      if (event == tb::mux::FrameParser::Event::kProtocolError) {
        out.failed = true;
        Check(parser.Next(piece) == tb::mux::FrameParser::Event::kProtocolError);
        break;
      }
      if (event == tb::mux::FrameParser::Event::kNeedMore) {
        Check(piece.empty());
        break;
      }
      const tb::mux::FrameParser::Frame& f = parser.frame();
      if (f.header.command == tb::mux::kCmdData) Check(f.payload.size() == f.header.length);
      if (f.header.command == tb::mux::kCmdWindowUpdate)
        Check(f.payload.size() == tb::mux::kWindowUpdateSize);
      if (f.header.command != tb::mux::kCmdData && f.header.command != tb::mux::kCmdWindowUpdate) {
        Check(f.payload.empty());
      }
      out.headers.push_back(f.header);
      out.payloads.push_back(f.payload);
    }
  }
  out.at_boundary = parser.AtFrameBoundary();
  out.headers_read = parser.headers_read();
  if (!out.failed) out.end = parser.EndOfInput().kind();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  const Outcome whole = Parse(input, [](size_t) -> size_t { return SIZE_MAX; });
  // Piece sizes from 1 to 16, drawn from the input's own bytes.
  const Outcome pieces =
      Parse(input, [&](size_t i) -> size_t { return size == 0 ? 1 : 1 + (data[i % size] & 15u); });
  Check(whole.headers == pieces.headers);
  Check(whole.payloads == pieces.payloads);
  Check(whole.failed == pieces.failed && whole.at_boundary == pieces.at_boundary);
  Check(whole.headers_read == pieces.headers_read && whole.end == pieces.end);
  // Between frames the carrier may end cleanly.
  if (!whole.failed && whole.at_boundary) Check(whole.end == tb::StatusKind::kEof);
  return 0;
}
