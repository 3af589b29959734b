#include <utility>

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"

namespace tb::mux {
namespace {

// Client sessions start their id counter at 1 (ids 3, 5, ...), accepting sessions at 0 (2, 4, ...).
constexpr uint32_t kClientIdCounter = 1;
constexpr uint32_t kServerIdCounter = 0;

Result<std::shared_ptr<MuxSession>> NewSession(std::shared_ptr<ByteStream> carrier, const MuxConfig* config,
                                               uint32_t id_counter) {
  const MuxConfig effective = config ? *config : DefaultConfig();
  if (Status s = VerifyConfig(effective); !s.ok()) return s;
  auto core = std::make_shared<internal::SessionCore>(std::move(carrier), effective, id_counter);
  return std::make_shared<MuxSession>(std::move(core), internal::ConstructKey());
}

}  // namespace

MuxSession::MuxSession(std::shared_ptr<internal::SessionCore> core, const internal::ConstructKey& /*key*/)
    : core_(std::move(core)) {
  // The threads use the core through a plain pointer: this handle keeps it alive until they are
  // joined in the destructor.
  internal::SessionCore* core_ptr = core_.get();
  receive_thread_ = std::thread([core_ptr] { core_ptr->ReceiveLoop(); });
  if (core_->keep_alive()) keep_alive_thread_ = std::thread([core_ptr] { core_ptr->KeepAliveLoop(); });
}

MuxSession::~MuxSession() {
  // Closing the carrier is what ends a receive loop blocked in a carrier read, and a keep-alive
  // blocked in a carrier write.
  if (!core_->closed()) (void)core_->Close();
  if (receive_thread_.joinable()) receive_thread_.join();
  if (keep_alive_thread_.joinable()) keep_alive_thread_.join();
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
