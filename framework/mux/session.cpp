#include <utility>

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"

namespace tb::mux {
namespace {

// Client sessions start their id counter at 1 (ids 3, 5, ...), accepting sessions at 0 (2, 4, ...).
constexpr uint32_t kClientIdCounter = 1;
constexpr uint32_t kServerIdCounter = 0;

// The threads' stacks (docs/limits.md has what they were measured to use). Neither recurses: the
// receive loop parses frames in a loop and hands payloads over; the timer writes an 8-byte frame.
constexpr size_t kReceiveLoopStack = size_t{128} * 1024;
constexpr size_t kKeepAliveStack = size_t{128} * 1024;

Result<std::shared_ptr<MuxSession>> NewSession(std::shared_ptr<ByteStream> carrier, const MuxConfig* config,
                                               uint32_t id_counter) {
  const MuxConfig effective = config ? *config : DefaultConfig();
  if (Status s = VerifyConfig(effective); !s.ok()) return s;
  auto core = std::make_shared<internal::SessionCore>(std::move(carrier), effective, id_counter);
  auto session = std::make_shared<MuxSession>(std::move(core), internal::ConstructKey());
  // A session without its threads is not handed out: dropping it closes the carrier and joins the
  // thread that did start.
  if (Status s = session->StartThreads(internal::ConstructKey()); !s.ok()) return s;
  return session;
}

}  // namespace

MuxSession::MuxSession(std::shared_ptr<internal::SessionCore> core, const internal::ConstructKey& /*key*/)
    : core_(std::move(core)) {}

Status MuxSession::StartThreads(const internal::ConstructKey& /*key*/) {
  // The threads use the core through a plain pointer: this handle keeps it alive until they are
  // joined in the destructor.
  internal::SessionCore* core_ptr = core_.get();
  Result<platform::Thread> receive = platform::StartThread(
      {.name = "mux receive loop", .stack_size = kReceiveLoopStack}, [core_ptr] { core_ptr->ReceiveLoop(); });
  if (!receive.ok()) return receive.status();
  receive_thread_ = std::move(receive).value();
  if (!core_->keep_alive()) return Status::Ok();
  Result<platform::Thread> keep_alive = platform::StartThread(
      {.name = "mux keep-alive", .stack_size = kKeepAliveStack}, [core_ptr] { core_ptr->KeepAliveLoop(); });
  if (!keep_alive.ok()) return keep_alive.status();
  keep_alive_thread_ = std::move(keep_alive).value();
  return Status::Ok();
}

MuxSession::~MuxSession() {
  // Closing the carrier is what ends a receive loop blocked in a carrier read, and a keep-alive
  // blocked in a carrier write.
  if (!core_->closed()) (void)core_->Close();
  receive_thread_.Join();
  keep_alive_thread_.Join();
  core_->ReleaseStreams();
}

Result<std::shared_ptr<MuxStream>> MuxSession::OpenOutgoingStream() { return core_->Open(); }

Result<std::shared_ptr<MuxStream>> MuxSession::AcceptIncomingStream(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  return core_->Accept(deadline);
}

Status MuxSession::CloseSession() { return core_->Close(); }

bool MuxSession::IsClosed() const { return core_->closed(); }

Result<std::shared_ptr<MuxSession>> NewClientSession(std::shared_ptr<ByteStream> carrier,
                                                     const MuxConfig* config) {
  return NewSession(std::move(carrier), config, kClientIdCounter);
}

Result<std::shared_ptr<MuxSession>> NewServerSession(std::shared_ptr<ByteStream> carrier,
                                                     const MuxConfig* config) {
  return NewSession(std::move(carrier), config, kServerIdCounter);
}

}  // namespace tb::mux
