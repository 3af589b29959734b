// A whole session against a peer whose bytes come from the input: the receive budget, the accept
// backlog, stream states and keep-alive meet whatever the peer sends, while the harness opens, accepts,
// reads, writes and closes streams in the order the input says. Only the public session interface is
// used. Every call is bounded (a read or an accept returns at once, or waits 5 ms when the input asks,
// so that the receive loop can take what the peer just sent; the carrier in memory never blocks a
// write), and the session is closed and destroyed at the end of each input, which joins its threads:
// none is left behind.
//
// Input: a configuration byte, then operations, each a byte and its arguments (see Run below).
// Checked on every input: the session's calls return what they promise (ids by role and in order, a
// read never longer than its buffer and nothing with a failure, closed means closed), and every byte the
// session wrote is a well-formed frame of version 1, of a command this side sends, no longer than the
// configured frame size.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/testing/memory_pipe.h"
#include "framework/mux/frame.h"
#include "framework/mux/mux.h"
#include "framework/mux/testing/manual_clock.h"

namespace {

using std::chrono::steady_clock;
using tb::mux::MuxStream;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The unread rest of the input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(data, size) {}
  bool empty() const { return rest_.empty(); }
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::span<const uint8_t> Take(size_t n) {
    const std::span<const uint8_t> out = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(out.size());
    return out;
  }

 private:
  std::span<const uint8_t> rest_;
};

// Receive budgets from one that a single frame passes to the program's own.
constexpr int64_t kBudgets[] = {1, 200, 65536, 4194304};
constexpr int64_t kFrameSizes[] = {1, 7, 1024, 32768};
constexpr size_t kMaxHeldStreams = 64;
// How long a read or an accept waits for what the receive loop is still taking from the carrier, and
// how long the keep-alive timer gets to see a move of the clock.
constexpr std::chrono::milliseconds kSettle{5};

struct Harness {
  bool client = true;
  int64_t max_frame_size = 0;
  std::shared_ptr<tb::mux::testing::ManualClock> clock;
  std::unique_ptr<tb::ByteStream> peer;  // the other end of the carrier: the input's bytes go in here
  std::shared_ptr<tb::mux::MuxSession> session;
  std::vector<std::shared_ptr<MuxStream>> streams;  // opened and accepted, in that order
  uint32_t last_opened = 0;
  bool closed_by_harness = false;

  MuxStream* Pick(Input& in) {
    if (streams.empty()) return nullptr;
    return streams[in.Byte() % streams.size()].get();
  }

  void Keep(std::shared_ptr<MuxStream> s) {
    if (streams.size() < kMaxHeldStreams) streams.push_back(std::move(s));
  }

  void Open() {
    auto opened = session->OpenOutgoingStream();
    if (!opened.ok()) {
      if (closed_by_harness) Check(opened.status().kind() == tb::StatusKind::kClosed);
      return;
    }
    Check(!closed_by_harness);
    const uint32_t id = opened.value()->id();
    Check(id % 2 == (client ? 1u : 0u));
    Check(id > last_opened);
    last_opened = id;
    Keep(opened.value());
  }

  // Now, or a moment from now when the input's next byte is odd.
  static steady_clock::time_point Deadline(Input& in) {
    return steady_clock::now() + ((in.Byte() & 1) != 0 ? kSettle : std::chrono::milliseconds(0));
  }

  void Accept(Input& in) {
    auto accepted = session->AcceptIncomingStream(Deadline(in));
    if (accepted.ok()) Keep(accepted.value());
  }

  void Read(Input& in) {
    MuxStream* s = Pick(in);
    if (s == nullptr) return;
    std::vector<uint8_t> buf(size_t{in.Byte()} + 1);
    s->SetReadDeadline(Deadline(in));
    const tb::IoResult r = s->Read(buf);
    Check(r.n <= buf.size());
    if (!r.status.ok()) Check(r.n == 0);
  }

  void Write(Input& in) {
    MuxStream* s = Pick(in);
    if (s == nullptr) return;
    const std::vector<uint8_t> data(size_t{in.Byte()} * 97, 0x5a);  // across several small frames
    s->SetWriteDeadline(steady_clock::now() + std::chrono::seconds(5));
    const tb::IoResult r = s->Write(data);
    Check(r.n <= data.size());
    if (r.status.ok()) Check(r.n == data.size());
  }

  void CloseStream(Input& in) {
    if (MuxStream* s = Pick(in)) (void)s->Close();
  }

  // A frame built from a few input bytes, so that well-formed traffic is easy to reach.
  void PeerFrame(Input& in) {
    const uint8_t command = in.Byte() % 5;
    const uint32_t id = in.Byte();
    const uint16_t length = command == tb::mux::kCmdData ? in.Byte() : 0;
    std::vector<uint8_t> frame(tb::mux::kHeaderSize + length);
    std::vector<uint8_t> payload(length, 0xa5);
    tb::mux::EncodeFrame({tb::mux::kVersion1, command, length, id}, payload, frame);
    (void)peer->Write(frame);
  }

  void PeerBytes(Input& in) {
    const size_t n = size_t{in.Byte()} << 4 | (in.Byte() & 15u);
    (void)peer->Write(in.Take(n + 1));
  }

  void CloseSession() {
    const tb::Status st = session->CloseSession();
    if (closed_by_harness) Check(st.kind() == tb::StatusKind::kClosed);
    closed_by_harness = true;
    Check(session->IsClosed());
  }

  // Everything the session wrote, read back from the peer's end, must be frames this side sends.
  void CheckOutput() {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      peer->SetReadDeadline(steady_clock::now());
      const tb::IoResult r = peer->Read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (!r.status.ok()) break;
    }
    size_t at = 0;
    while (out.size() - at >= tb::mux::kHeaderSize) {
      const tb::mux::FrameHeader h = tb::mux::DecodeHeader(
          std::span<const uint8_t, tb::mux::kHeaderSize>(out.data() + at, tb::mux::kHeaderSize));
      Check(h.version == tb::mux::kVersion1);
      Check(h.command <= tb::mux::kCmdNoop);
      at += tb::mux::kHeaderSize;
      if (h.command == tb::mux::kCmdData) {
        Check(h.length >= 1 && h.length <= max_frame_size);
        at += h.length;
      }
      if (h.command == tb::mux::kCmdNoop) Check(h.stream_id == 0);
    }
    Check(at == out.size());  // each frame in one carrier write: nothing cut short
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t setup = in.Byte();
  Harness h;
  h.client = (setup & 1) == 0;
  tb::mux::MuxConfig config = tb::mux::DefaultConfig();
  config.keep_alive_disabled = (setup & 2) != 0;
  config.max_receive_buffer = kBudgets[(setup >> 2) & 3];
  config.max_stream_buffer = std::min(config.max_stream_buffer, config.max_receive_buffer);  // checked
  config.max_frame_size = kFrameSizes[(setup >> 4) & 3];
  h.max_frame_size = config.max_frame_size;
  h.clock = std::make_shared<tb::mux::testing::ManualClock>();
  config.clock = h.clock;

  auto [peer, carrier] = tb::testing::MakeMemoryPipe();
  h.peer = std::move(peer);
  std::shared_ptr<tb::ByteStream> shared_carrier(std::move(carrier));
  auto made = h.client ? tb::mux::NewClientSession(shared_carrier, &config)
                       : tb::mux::NewServerSession(shared_carrier, &config);
  Check(made.ok());
  h.session = made.value();

  while (!in.empty()) {
    switch (in.Byte() % 10) {
      case 0:
        h.PeerBytes(in);
        break;
      case 1:
        h.PeerFrame(in);
        break;
      case 2:
        h.Open();
        break;
      case 3:
        h.Accept(in);
        break;
      case 4:
        h.Read(in);
        break;
      case 5:
        h.Write(in);
        break;
      case 6:
        h.CloseStream(in);
        break;
      case 7:  // one keep-alive interval: a CmdNoop due, and a liveness check every third
        h.clock->Advance(config.keep_alive_interval);
        std::this_thread::sleep_for(2 * kSettle);
        break;
      case 8:
        (void)h.peer->Close();  // the peer hangs up
        break;
      default:
        h.CloseSession();
        break;
    }
  }
  if (!h.closed_by_harness) h.CloseSession();
  h.CheckOutput();
  h.streams.clear();
  h.session.reset();  // joins the receive loop and the keep-alive timer
  return 0;
}
