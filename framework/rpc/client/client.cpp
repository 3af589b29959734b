#include "framework/rpc/client/client.h"

#include <chrono>

#include "base/guarded.h"
#include "common/log/log.h"
#include "framework/mux/mux.h"
#include "framework/rpc/client/callback.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/handshake.h"
#include "framework/rpc/client/prefixed_stream.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "platform/thread.h"
#include "platform/tls.h"

namespace tb::rpc::client {
namespace {

// "prot" and "strerm" in the texts below are spelled so on purpose: log readers match them.
constexpr const char* kTag = "RpcClient";
constexpr const char* kServiceName = "pairdeskRpc";

// The serving thread's stack (docs/limits.md has what it was measured to use): its deepest path is
// the decoder's, one frame per nesting level up to the decoder's limit, under a call's handler.
constexpr size_t kServingStack = size_t{512} * 1024;

std::string TimedOut(const std::string& what, std::chrono::milliseconds limit) {
  return what + ": timed out after " + std::to_string(limit.count()) + " ms";
}

// The synchronous call "pairdeskRpc.<method>" on `rpc`, bounded by the call limit. Returns the call's
// error, or a time-limit text (the late reply, if any, is then read and dropped).
// The limit covers writing the request too. Once it has passed `session` (the one `rpc` runs on) is
// closed: the request may be cut part way on the stream, and a host that neither took nor answered a
// call in that time is given up (the run ends right after anyway).
template <typename Reply>
Status rpcCall(framing::CallClient& rpc, mux::MuxSession* session, const std::string& method,
               const codec::Value& argument, Reply* reply) {
  const std::string name = std::string(kServiceName) + "." + method;
  const std::chrono::milliseconds limit = internal::CallLimit();
  Status s = rpc.Call(name, argument, reply, limit);
  if (s.IsTimeout()) {
    if (session) (void)session->CloseSession();
    return Status::Timeout(TimedOut("rpc call " + name, limit));
  }
  return s;
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::atomic<int64_t> g_call_limit_ms{std::chrono::milliseconds(kCallTimeout).count()};

// What a Connect has started, ended again unless the Connect succeeds: the connection closed and the
// session closed with its threads joined before Connect returns its failure. The run ends right
// after a failed Connect, and a thread still on its way out when the process ends can keep the
// process from ending: under Wine a receive loop that had just stopped at a bad frame was still
// leaving when main ended the process, the process's end then stuck waiting on the dynamic loader's
// lock, and Wine killed the process half a second later (status -9 instead of 0).
class StartedUntilConnected {
 public:
  explicit StartedUntilConnected(internal::ClientState& state) : state_(state) {}
  StartedUntilConnected(const StartedUntilConnected&) = delete;  // ends what it holds once
  StartedUntilConnected& operator=(const StartedUntilConnected&) = delete;
  ~StartedUntilConnected() {
    if (connected_) return;
    {
      Guarded<internal::Links>::Access links(state_.links);
      if (links->session == session_) links->session.reset();
      if (links->channel == channel_) links->channel.reset();
    }
    if (session_) (void)session_->CloseSession();
    if (channel_) (void)channel_->Close();
    // The last reference: the session's destructor joins its receive loop and keep-alive timer.
    session_.reset();
  }

  void Hold(std::shared_ptr<platform::TlsConnection> channel) { channel_ = std::move(channel); }
  void Hold(std::shared_ptr<mux::MuxSession> session) { session_ = std::move(session); }
  void Connected() { connected_ = true; }

 private:
  internal::ClientState& state_;
  std::shared_ptr<platform::TlsConnection> channel_;
  std::shared_ptr<mux::MuxSession> session_;
  bool connected_ = false;
};

}  // namespace

namespace internal {

ClientState::ClientState() : results([](ResultRun run) { StartHandler(std::move(run)); }) {}

ClientState& State() {
  static auto* const state = new ClientState();  // never destroyed, see the declaration
  return *state;
}

std::chrono::milliseconds CallLimit() { return std::chrono::milliseconds(g_call_limit_ms.load()); }

Status ConnectWithLimits(const rpc::Context& context, OnDisconnectFunc disconnect, const Limits& limits) {
  const int64_t port = context.Port;
  const std::string& fp = context.Fp;
  ClientState& state = State();
  log::D(kTag, "connect to pairdesk rpc port:%d", port);

  // The pin check runs inside the handshake, before any application byte (the token) is sent.
  platform::TlsClientOptions options;
  options.server_name = "localhost";
  options.check_leaf = [fp](std::span<const uint8_t> leaf_der) {
    return CheckPinnedFingerprint(fp, leaf_der);
  };
  options.timeout = limits.dial;
  auto dialled = platform::DialTls("localhost", port, options);
  if (!dialled.ok()) return dialled.status();
  std::shared_ptr<platform::TlsConnection> channel = std::move(dialled).value();
  StartedUntilConnected started(state);
  started.Hold(channel);
  {
    Guarded<Links>::Access links(state.links);
    links->channel = channel;
  }

  // The tunnel handshake. A failed write shows up as a failed read of the answer.
  auto read = [&] {
    ScopedDeadline exchange(*channel, std::chrono::steady_clock::now() + limits.answer,
                            ScopedDeadline::Reach::kReadsAndWrites);
    (void)channel->Write(Bytes(HandshakeRequest(context.Module, context.Token)));
    return ReadHandshakeAnswer(*channel);
  }();
  if (!read.ok()) {
    log::W(kTag, "Connect to prot:%d fail.", port);
    if (read.status().IsTimeout()) {
      return Status::Timeout(TimedOut("tunnel handshake answer", limits.answer));
    }
    return read.status();
  }
  const HandshakeAnswer& answer = read.value().answer;
  {
    Guarded<Links>::Access links(state.links);
    links->session_id = answer.sid;
  }
  if (!AnswerAccepted(answer)) {
    log::W(kTag, "Connect to prot:%d fail.", port);
    return Status::Error("sid is null or resp status err");
  }

  // The session reads the channel directly, after whatever of it came in with the answer.
  auto carrier = std::make_shared<PrefixedStream>(std::move(read.value().leftover), channel);
  auto created = mux::NewClientSession(carrier);
  if (!created.ok()) {
    log::E(kTag, "open session fail:%s", created.status().text());
    return created.status();
  }
  std::shared_ptr<mux::MuxSession> session = std::move(created).value();
  started.Hold(session);
  {
    Guarded<Links>::Access links(state.links);
    links->session = session;
  }

  auto out_stream = session->OpenOutgoingStream();
  if (!out_stream.ok()) {
    log::E(kTag, "open strerm fail:%s", out_stream.status().text());
    return out_stream.status();
  }
  log::D(kTag, "OpenStream Id:%d", out_stream.value()->id());

  // A host that has not opened its stream within the limit is given up: its session ends, as it does
  // for every other failed step.
  auto in_stream = session->AcceptIncomingStream(std::chrono::steady_clock::now() + limits.host_stream);
  if (!in_stream.ok() && in_stream.status().IsTimeout()) {
    Status late = Status::Timeout(TimedOut("host service stream", limits.host_stream));
    log::E(kTag, "accept strerm fail:%s", late.text());
    return late;
  }
  if (!in_stream.ok()) {
    log::E(kTag, "accept strerm fail:%s", in_stream.status().text());
    return in_stream.status();
  }
  log::D(kTag, "AcceptStream Id:%d", in_stream.value()->id());

  // A client whose reply reader cannot start fails the Connect as any other failed step does (the
  // caller logs the error): what was started is closed and joined on the way out.
  auto made_client = framing::NewCallClient(out_stream.value());
  if (!made_client.ok()) return made_client.status();
  std::shared_ptr<framing::CallClient> rpc_client = std::move(made_client).value();
  std::shared_ptr<framing::CallServer> rpc_server = framing::NewCallServer();
  if (Status s = rpc_server->RegisterService(kServiceName, CallbackService(state.results, state.tables));
      !s.ok())
    return s;
  g_call_limit_ms.store(limits.call.count());
  {
    Guarded<Links>::Access links(state.links);
    links->rpc_client = rpc_client;
    links->rpc_server = rpc_server;
  }
  state.tables.Replace({});
  // The result table too starts empty: a handler filed on an earlier connection never runs for a
  // message id that this connection's host happens to reuse.
  state.results.Clear();

  // The serving thread: serves the host's calls until its stream ends, then marks this side as no
  // longer connected (unless a later Connect has replaced the client) and reports it. It runs by
  // itself (detached): its stream's end, which the session's close brings, ends it.
  Result<platform::Thread> serving = platform::StartThread(
      {.name = "rpc serving thread", .stack_size = kServingStack},
      [rpc_server, in = std::move(in_stream).value(), rpc_client, disconnect = std::move(disconnect)] {
        rpc_server->ServeStream(in);
        {
          Guarded<Links>::Access links(State().links);
          if (links->rpc_client == rpc_client) links->rpc_client.reset();
        }
        if (disconnect) disconnect();
      });
  if (!serving.ok()) {
    // Not connected after all: nothing may call on the client or the server this Connect stored.
    Guarded<Links>::Access links(state.links);
    if (links->rpc_client == rpc_client) links->rpc_client.reset();
    if (links->rpc_server == rpc_server) links->rpc_server.reset();
    return serving.status();
  }
  serving.value().Detach();

  started.Connected();
  log::D(kTag, "Connect to prot:%d success. sid:%s", port, answer.sid);
  return Status::Ok();
}

}  // namespace internal

Status Connect(const rpc::Context& context, rpc::OnDisconnectFunc disconnect) {
  return internal::ConnectWithLimits(context, std::move(disconnect), internal::Limits{});
}

int64_t SendMessage(const std::string& device_id, uint8_t service_id, const std::string& data,
                    rpc::OnMessageResultFunc handler) {
  internal::ClientState& state = internal::State();
  std::shared_ptr<framing::CallClient> rpc;
  std::shared_ptr<mux::MuxSession> session;
  WebsocketMessage msg;
  {
    Guarded<internal::Links>::Access links(state.links);
    rpc = links->rpc_client;  // taken once: a call in progress keeps the client it started with
    session = links->session;
    msg.Sid = links->session_id;
  }
  if (!rpc) return 0;
  log::D(kTag, "SendMessage to %s, serviceId: %d", device_id, service_id);
  msg.DeviceId = device_id;
  msg.ServiceId = service_id;
  msg.Data = data;

  int64_t msg_id = 0;
  internal::ResultTable::Call call(state.results);  // the result lock
  if (rpcCall(*rpc, session.get(), "SendMessage", msg, &msg_id).ok()) {
    call.End(msg_id, std::move(handler));
  } else {
    call.Fail();
    msg_id = 0;
  }
  return msg_id;
}

void Disconnect() {
  std::shared_ptr<platform::TlsConnection> channel;
  std::shared_ptr<framing::CallServer> server;
  {
    Guarded<internal::Links>::Access links(internal::State().links);
    channel = std::move(links->channel);
    server = std::move(links->rpc_server);
  }
  // The result handler wakes the run's end while the result call's reply may still be on its way out.
  if (server) (void)server->WaitRepliesWritten(std::chrono::steady_clock::now() + kReplyDrainTimeout);
  if (channel) (void)channel->Close();
}

}  // namespace tb::rpc::client
