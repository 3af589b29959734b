// Feeds arbitrary carrier bytes to a client session with readers attached: one on a stream the
// session opened itself (id 3, so data frames for it are delivered) and one on every stream the
// input opens. The carrier ends after the input. Nothing may crash or hang, and the memory held for
// buffered bytes never exceeds the receive budget plus one frame's charge.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/testing/memory_pipe.h"
#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"
#include "framework/mux/testing/session_test_peer.h"

namespace {

// Small, so that inputs of a few kilobytes can use the budget up and exercise the pause.
constexpr int64_t kBudget = 4096;

// Reads until the stream fails, then closes it so that later data for its id is dropped instead of
// piling up unread.
void Drain(const std::shared_ptr<tb::mux::MuxStream>& stream) {
  std::vector<uint8_t> buf(1024);
  while (stream->Read(buf).status.ok()) {
  }
  (void)stream->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [near, far] = tb::testing::MakeMemoryPipe();
  tb::mux::MuxConfig config = tb::mux::DefaultConfig();
  config.keep_alive_disabled = true;
  config.max_receive_buffer = kBudget;
  config.max_stream_buffer = kBudget;
  auto made = tb::mux::NewClientSession(std::shared_ptr<tb::ByteStream>(std::move(near)), &config);
  if (!made.ok()) std::abort();
  std::shared_ptr<tb::mux::MuxSession> session = made.value();
  auto own = session->OpenOutgoingStream();
  if (!own.ok()) std::abort();

  std::vector<std::thread> readers;
  readers.emplace_back(Drain, own.value());
  std::thread acceptor([&] {
    for (;;) {
      auto accepted = session->AcceptIncomingStream();
      if (!accepted.ok()) return;
      readers.emplace_back(Drain, accepted.value());
    }
  });

  // The memory pipe never blocks a writer; closing it ends the session's carrier after the input.
  (void)far->Write(std::span<const uint8_t>(data, size));
  (void)far->Close();

  acceptor.join();  // ends once the carrier has failed and the backlog is empty
  // The loop reads a frame only while the budget is positive, so what unread chunks hold never
  // exceeds the budget plus one frame's charge.
  if (tb::mux::MuxSessionTestPeer::Core(*session).BudgetForTesting() <
      1 - static_cast<int32_t>(tb::mux::internal::kMaxChunkCharge)) {
    std::abort();
  }
  for (auto& t : readers) t.join();
  session.reset();
  return 0;
}
