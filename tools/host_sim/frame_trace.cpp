/*
 * Turns the bytes a carrier has moved into one trace line per frame header. Read and Write call
 * the carrier first, then feed that direction's follower, which keeps its place in the frame
 * between calls.
 */
#include "tools/host_sim/frame_trace.h"

#include <algorithm>

#include "framework/mux/frame.h"

namespace tb::host_sim {
namespace {

const char* CommandName(uint8_t command) {
  switch (command) {
    case mux::kCmdOpen:
      return "Open";
    case mux::kCmdFinish:
      return "Finish";
    case mux::kCmdData:
      return "Data";
    case mux::kCmdNoop:
      return "Noop";
    case mux::kCmdWindowUpdate:
      return "WindowUpdate";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

void FrameFollower::Feed(std::span<const uint8_t> bytes, Trace& trace) {
  while (!bytes.empty()) {
    // If 20 bytes of a 112-byte Data payload come with its header, the other 92 are skipped in
    // later calls.
    if (payload_left_ > 0) {
      size_t skip = std::min(payload_left_, bytes.size());
      payload_left_ -= skip;
      bytes = bytes.subspan(skip);
      continue;
    }
    size_t take = std::min(header_.size() - header_have_, bytes.size());
    std::copy_n(bytes.begin(), take, header_.begin() + static_cast<std::ptrdiff_t>(header_have_));
    header_have_ += take;
    bytes = bytes.subspan(take);
    if (header_have_ < header_.size()) return;
    header_have_ = 0;
    mux::FrameHeader h = mux::DecodeHeader(header_);
    // A wrong count here would make payload bytes pass for the next header; WindowUpdate's size is
    // fixed, whatever its length field says.
    if (h.command == mux::kCmdData) payload_left_ = h.length;
    if (h.command == mux::kCmdWindowUpdate) payload_left_ = mux::kWindowUpdateSize;
    trace.Line("frame " + direction_ + " " + CommandName(h.command) +
               " version=" + std::to_string(h.version) + " stream=" + std::to_string(h.stream_id) +
               " len=" + std::to_string(h.length));
  }
}

IoResult FrameTraceStream::Read(std::span<uint8_t> buf) {
  IoResult r = carrier_->Read(buf);
  // Locked only after the carrier returns, so a blocked read holds no lock.
  MutexLock lock(in_mu_);
  in_.Feed(buf.first(r.n), trace_);
  return r;
}

IoResult FrameTraceStream::Write(std::span<const uint8_t> data) {
  IoResult r = carrier_->Write(data);
  MutexLock lock(out_mu_);
  // Only the r.n bytes accepted are fed, so a short write keeps the follower aligned.
  out_.Feed(data.first(r.n), trace_);
  return r;
}

}  // namespace tb::host_sim
