/*
 * Plays the host end of the hand-off. Start makes the certificate, the listener and the link; Run
 * accepts TCP connections and gives each a thread, which does the TLS handshake and then runs
 * ServeConnection. That reads and checks the tunnel request, answers it, and then plays a hostile
 * script or runs a mux session whose SendMessage calls arrive in OnSendMessage, which calls back
 * to the launcher over a stream the simulator opened. The list of live connections and the
 * observed counters are shared under mu_, and changed_ tells Run when a connection ends or Stop is
 * called.
 */
#include "tools/host_sim/simulator.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>

#include "base/base64.h"
#include "base/hex.h"
#include "framework/mux/mux.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/prefixed_stream.h"
#include "framework/rpc/framing/call_server.h"
#include "tools/host_sim/frame_trace.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kRequestLine = "CONNECT /pairdesk/rpc/ HTTP/1.0";
// A bound against a client that never ends its request, above the longest module name a link can carry
// on Linux (an argument holds at most 128 KiB).
constexpr size_t kMaxRequestHead = size_t{256} * 1024;

// The span points into the caller's text without copying it, so the text must outlive the use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string RandomHex(size_t bytes) {
  std::random_device device;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) AppendHexByte(out, static_cast<uint8_t>(device() & 0xff));
  return out;
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  for (char c : text) {
    // std::isalnum is undefined for negative values, which a plain char above 127 can have, hence
    // the unsigned copy.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      // Room for the percent sign, two hex digits and the terminating null; a space becomes %20.
      char buf[4];
      (void)std::snprintf(buf, sizeof buf, "%%%02X", u);
      out += buf;
    }
  }
  return out;
}

// A header line that never came leaves its field empty, and ServeConnection then compares the
// empty text with what it expects.
struct TunnelRequest {
  std::vector<std::string> lines;  // without line ends, the empty last line left out
  std::string module;
  std::string token;
  std::vector<uint8_t> leftover;  // bytes after the empty line
};

// Reads the tunnel request head (through its empty line).
Result<TunnelRequest> ReadTunnelRequest(ByteStream& conn) {
  std::string buffered;
  size_t end = std::string::npos;
  uint8_t chunk[4096];
  // The whole buffer is searched after each read, so an empty line split between two reads is
  // still found.
  while ((end = buffered.find("\n\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by at most one chunk of 4096
    // bytes.
    if (buffered.size() > kMaxRequestHead) return Status::Error("tunnel request too long");
    IoResult r = conn.Read(chunk);
    buffered.append(reinterpret_cast<const char*>(chunk), r.n);
    // Bytes that came together with an error are already in the buffer; if they complete the head,
    // the request counts as read and the error is left for a later read to meet.
    if (!r.status.ok() && buffered.find("\n\n") == std::string::npos) return r.status;
  }
  TunnelRequest req;
  // Keeps the line feed of the last line, so the find in the loop below always succeeds. For
  // "A\nB\n\n", end is 3, head is "A\nB\n", and the leftover starts at offset 5.
  std::string_view head(buffered.data(), end + 1);
  while (!head.empty()) {
    size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    req.lines.emplace_back(line);
    // 7 and 6 are the lengths of the two prefixes. Nothing is trimmed, so a space after the colon
    // becomes part of the value, and when a header is repeated the last one wins.
    if (line.starts_with("module:")) req.module = std::string(line.substr(7));
    if (line.starts_with("token:")) req.token = std::string(line.substr(6));
  }
  // A read may take in bytes beyond the head. They belong to the session, so ServeConnection puts
  // them back in front of the connection.
  req.leftover.assign(buffered.begin() + static_cast<std::ptrdiff_t>(end + 2), buffered.end());
  return req;
}

// Puts `prefix` in front of the first write, so that both leave in one TLS write.
class FirstWritePrefix final : public ByteStream {
 public:
  FirstWritePrefix(std::string prefix, std::shared_ptr<ByteStream> inner)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {}
  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override {
    // Held until the inner write returns, so a second writer cannot get its bytes out ahead of the
    // prefix.
    MutexLock lock(prefix_mu_);
    if (prefix_.empty()) return inner_->Write(data);
    std::string joined =
        std::move(prefix_) + std::string(reinterpret_cast<const char*>(data.data()), data.size());
    // Worked out from the joined text, because prefix_ has been moved from and its size can no
    // longer be relied on.
    size_t prefix_size = joined.size() - data.size();
    prefix_.clear();
    IoResult r = inner_->Write(Bytes(joined));
    // The caller must see only its own bytes counted. With a prefix of 40 bytes and data of 12, an
    // inner count of 45 is reported as 5, and one of 30 as 0.
    r.n = r.n > prefix_size ? r.n - prefix_size : 0;
    return r;
  }
  Status Close() override { return inner_->Close(); }

 private:
  const std::shared_ptr<ByteStream> inner_;
  Mutex prefix_mu_;
  std::string prefix_ TB_GUARDED_BY(prefix_mu_);  // empty once written
};

std::string DescribeMessage(const rpc::WebsocketMessage& m) {
  return "WebsocketMessage{Sid:" + Quote(m.Sid) + " DeviceId:" + Quote(m.DeviceId) +
         " ServiceId:" + std::to_string(m.ServiceId) + " LocalIp:" + Quote(m.LocalIp) +
         " RemoteIp:" + Quote(m.RemoteIp) + " Data:" + Quote(m.Data) + " MsgId:" + std::to_string(m.MsgId) +
         " Result:" + std::to_string(m.Result) + "}";
}

}  // namespace

// State of one accepted client, held by live_ and by its serving thread. Two locks divide it:
// Simulator::mu_ covers what Run and Stop look at, while mu covers what the SendMessage handler
// shares with ServeConnection.
struct Simulator::Connection {
  Connection(int n, platform::PendingTlsConnection p) : number(n), pending(std::move(p)) {}
  const int number;  // 1 for the first accepted
  // The TCP connection until its serving thread runs the TLS handshake; taken by that thread.
  platform::PendingTlsConnection pending;
  // Set by the serving thread once the handshake succeeded, before ServeConnection; guarded by
  // Simulator::mu_ (Stop closes it from another thread).
  std::shared_ptr<platform::TlsConnection> tls;
  std::thread server;  // handshakes and runs ServeConnection; started and joined by Run
  bool ended = false;  // guarded by Simulator::mu_: ServeConnection has returned

  Mutex mu;
  // The call client on the simulator's stream.
  std::shared_ptr<framing::CallClient> callbacks TB_GUARDED_BY(mu);
  std::vector<std::thread> callback_threads TB_GUARDED_BY(mu);  // joined when the connection ends
};

// Builds the JSON that travels in the link's state. Keys keep the order of insertion, and zero or
// empty fields are left out: port 5000 and module demo alone give {"port":5000,"module":"demo"},
// with no logLevel for level 0.
std::string ContextJson(const rpc::Context& context) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (context.Port != 0) j["port"] = context.Port;
  if (!context.Fp.empty()) j["fp"] = context.Fp;
  if (!context.Module.empty()) j["module"] = context.Module;
  if (!context.Token.empty()) j["token"] = context.Token;
  if (context.LogLevel != 0) j["logLevel"] = context.LogLevel;
  return j.dump();
}

Simulator::Simulator(const Options& options, Trace& trace)
    : options_(options), trace_(trace), next_msg_id_(options.first_msg_id) {}

// Stop does not join the connection threads, only Run does, so a Run in progress must have
// returned before the simulator is destroyed.
Simulator::~Simulator() { Stop(); }

Result<std::unique_ptr<Simulator>> Simulator::Start(const Options& options, Trace& trace) {
  std::unique_ptr<Simulator> sim(new Simulator(options, trace));
  // This certificate's fingerprint goes into the link in every case; the options below change only
  // what the listener presents.
  auto named = platform::MakeCertificate({"localhost"});
  if (!named.ok()) return named.status();
  platform::TlsServerOptions server;
  server.certificate = named.value();
  if (options.wrong_certificate || options.wrong_leaf) {
    auto other = platform::MakeCertificate({"localhost"});
    if (!other.ok()) return other.status();
    server.certificate = std::move(other).value();
    // The named certificate still travels, but second: only the leaf may count.
    if (options.wrong_leaf) server.chain.push_back(named.value());
  }
  server.receive_buffer_bytes = options.receive_buffer_bytes;
  auto listener = platform::TlsListener::Listen(options.address, options.port, server);
  if (!listener.ok()) return listener.status();
  sim->listener_ = std::move(listener).value();

  // Taken from the named certificate and not from server.certificate, which differs from it under
  // --wrong-cert and --wrong-leaf.
  sim->fingerprint_ = rpc::client::CertificateFingerprint(named.value().der);
  sim->token_ = options.token.empty() ? RandomHex(16) : options.token;
  // Has to follow Listen, since the port in the link is the one the listener reports.
  rpc::Context context{sim->listener_->port(), sim->fingerprint_, options.module, sim->token_,
                       options.log_level};
  // Kept as a member because TraceAccountCommand compares the launcher's ctx with it.
  sim->state_ = EncodeBase64Url(ContextJson(context));
  sim->url_ = "tetherbridge:authcode?state=" + sim->state_ + "&code=" + PercentEncode(options.code);

  trace.Line("listening on " + options.address + ":" + std::to_string(sim->listener_->port()) +
             ", certificate fingerprint " + rpc::client::CertificateFingerprint(server.certificate.der) +
             (options.wrong_certificate || options.wrong_leaf
                  ? " (the link names another: " + sim->fingerprint_ +
                        (options.wrong_leaf ? ", sent second in the chain)" : ")")
                  : ""));
  trace.Line("module " + Quote(options.module) + ", token " + Quote(sim->token_));
  return sim;
}

uint16_t Simulator::port() const { return listener_->port(); }

// Returns a copy made under the lock, so a caller can look at several fields while connections go
// on changing the original.
Observed Simulator::observed() const {
  MutexLock lock(mu_);
  return observed_;
}

void Simulator::Stop() {
  // Set before the listener closes, so that Run takes the failing accept for a stop and not for an
  // error to trace.
  stopping_ = true;
  if (listener_) listener_->Close();
  MutexLock lock(mu_);
  for (const auto& c : live_) {
    if (c->tls) (void)c->tls->Close();  // a handshake still running ends by its own time limit
  }
  // Run tests stopping_ with mu_ held before it sleeps. Since this notify also happens under mu_,
  // after the flag is set, it cannot fall between that test and the wait and be lost.
  changed_.NotifyAll();
}

void Simulator::ReapEnded() {
  std::vector<std::shared_ptr<Connection>> ended;
  {
    MutexLock lock(mu_);
    // Moves ended connections behind the running ones and keeps the order of both: 1, 2, 3 with 2
    // ended becomes 1, 3 and then 2.
    auto split = std::stable_partition(live_.begin(), live_.end(), [](const auto& c) { return !c->ended; });
    ended.assign(split, live_.end());
    live_.erase(split, live_.end());
  }
  // Joined outside mu_, so other connections can go on using the shared state meanwhile. A thread
  // marked as ended has only its exit left to do.
  for (const auto& c : ended) c->server.join();
}

void Simulator::Run() {
  // At least one slot, since with none the wait below could end only through Stop.
  const auto at_most = static_cast<size_t>(std::max(1, options_.concurrent_connections));
  for (int accepted_count = 0;
       !stopping_ && (options_.connections == 0 || accepted_count < options_.connections);) {
    {
      // Back-pressure: with every slot taken, further launchers wait in the listen queue.
      MutexLock lock(mu_);
      // Ended connections that are not yet joined stay in live_, so only those still running count
      // against the limit.
      while (!stopping_ && std::count_if(live_.begin(), live_.end(), [](const auto& c) {
                             return !c->ended;
                           }) >= static_cast<std::ptrdiff_t>(at_most)) {
        changed_.Wait(lock);
      }
    }
    ReapEnded();
    if (stopping_) break;
    // Only the TCP accept happens here: the TLS handshake runs on the connection's own thread, so a
    // client that never completes it holds up nobody else.
    auto accepted = listener_->AcceptPending();
    // Counts attempts, failed ones included, and also numbers the connections in the trace.
    ++accepted_count;
    if (!accepted.ok()) {
      if (stopping_) break;
      trace_.Line("accept failed: " + accepted.status().text());
      continue;
    }
    auto c = std::make_shared<Connection>(accepted_count, std::move(accepted).value());
    // Held while the thread is started and stored: the thread needs mu_ to mark itself ended, so
    // ReapEnded cannot see an ended connection whose server member is not yet assigned.
    MutexLock lock(mu_);
    if (stopping_) break;  // the pending connection closes with c
    live_.push_back(c);
    c->server = std::thread([this, c] {
      auto handshaken = listener_->Handshake(std::move(c->pending));
      bool serve = false;
      if (!handshaken.ok()) {
        trace_.Line("TLS handshake failed: " + handshaken.status().text());
        MutexLock failed_lock(mu_);
        observed_.failed_tls_handshakes++;
        observed_.last_tls_error = handshaken.status().text();
      } else {
        MutexLock handshaken_lock(mu_);
        c->tls = std::move(handshaken).value();
        // Read under the same lock that publishes tls. Either Stop finds tls in live_ and closes
        // it, or this check sees stopping_; no connection slips between the two.
        serve = !stopping_;
        if (!serve) (void)c->tls->Close();
      }
      if (serve) ServeConnection(*c);
      // The thread's last step, whether it served or not. It frees a slot for Run and allows the
      // join.
      MutexLock ended_lock(mu_);
      c->ended = true;
      changed_.NotifyAll();
    });
  }
  {
    // Reached after Stop as well as after the last accept, so Run returns only when no thread uses
    // the simulator any more.
    MutexLock lock(mu_);
    while (!std::all_of(live_.begin(), live_.end(), [](const auto& c) { return c->ended; })) {
      changed_.Wait(lock);
    }
  }
  ReapEnded();
  trace_.Line("done");
}

// Takes one connection through its stages on its own thread. Each option that cuts the exchange
// short returns through hang_up, which traces the reason and closes the TLS connection; otherwise
// the call lasts until the launcher's stream ends and the callback threads are joined.
void Simulator::ServeConnection(Connection& c) {
  const std::shared_ptr<platform::TlsConnection>& conn = c.tls;
  {
    MutexLock lock(mu_);
    observed_.tls_handshakes++;
  }
  trace_.Line("TLS connection " + std::to_string(c.number) + " accepted");
  auto hang_up = [&](const std::string& why) {
    trace_.Line("closing connection " + std::to_string(c.number) + ": " + why);
    (void)conn->Close();
  };
  if (options_.close_at == CloseAt::kAfterTls) return hang_up("--close-after tls");

  conn->SetDeadline(std::chrono::steady_clock::now() + milliseconds(10000));
  auto request = ReadTunnelRequest(*conn);
  // The ten seconds cover only the request head. Left in place, the deadline would also cut off a
  // session that runs longer.
  conn->SetDeadline(std::nullopt);
  if (!request.ok()) return hang_up("tunnel request unreadable: " + request.status().text());
  {
    MutexLock lock(mu_);
    observed_.tunnel_requests++;
  }
  for (const std::string& line : request.value().lines) trace_.Line("tunnel request line " + Quote(line));
  if (options_.close_at == CloseAt::kAfterRequest) return hang_up("--close-after request");

  // Holds the first mismatch found, for the trace only; the client gets the same 403 whichever
  // check failed.
  std::string refusal;
  if (request.value().lines.empty() || request.value().lines[0] != kRequestLine) {
    refusal = "unexpected request line";
  } else if (request.value().module != options_.module) {
    refusal = "module " + Quote(request.value().module) + " is not " + Quote(options_.module);
  } else if (request.value().token != token_) {
    refusal = "wrong token";
  }
  if (!refusal.empty()) {
    (void)conn->Write(Bytes("HTTP/1.0 403 Forbidden\n\n"));
    return hang_up("refused: " + refusal);
  }

  if (options_.answer_delay.count() > 0) {
    trace_.Line("waiting " + std::to_string(options_.answer_delay.count()) + " ms before answering");
    std::this_thread::sleep_for(options_.answer_delay);
  }
  const std::string sid = RandomHex(8);
  std::string answer = "HTTP/1.0 " + options_.status_text + "\n";
  if (options_.send_sid) answer += "sid: " + sid + "\n";
  answer += "\n";
  // The status text must match exactly and the sid must be sent; any other combination takes the
  // refusal path below.
  const bool accepting = options_.status_text == "200 Connected to Go RPC" && options_.send_sid;
  trace_.Line("tunnel answer " + Quote(answer) + (accepting ? "" : " (the launcher must refuse it)"));
  {
    MutexLock lock(mu_);
    if (accepting) observed_.accepted_tunnels++;
  }

  // The session reads through this carrier, which yields the leftover bytes first and then goes on
  // with the connection.
  std::shared_ptr<ByteStream> carrier =
      std::make_shared<rpc::client::PrefixedStream>(std::move(request.value().leftover), conn);
  // The answer may be held back only if a session write is due to follow. Without a stream of our
  // own, the launcher could wait for an answer that waits for a first write.
  const bool coalesce = options_.answer_with_first_frame && options_.open_stream && accepting &&
                        options_.hostile == Hostile::kNone;
  if (coalesce) {
    carrier = std::make_shared<FirstWritePrefix>(answer, carrier);
    trace_.Line("the answer leaves together with the session's first frame");
  } else {
    (void)conn->Write(Bytes(answer));
  }
  if (!accepting) {
    // The launcher must close the channel now and send nothing more: count what still arrives.
    uint8_t buf[256];
    int extra = 0;
    conn->SetDeadline(std::chrono::steady_clock::now() + milliseconds(10000));
    // Goes on until a read fails, which the ten-second deadline forces if the launcher keeps the
    // connection open.
    for (IoResult r = conn->Read(buf); r.status.ok(); r = conn->Read(buf)) extra += static_cast<int>(r.n);
    {
      MutexLock lock(mu_);
      observed_.bytes_after_refusal += extra;
    }
    return hang_up("the launcher closed after the refused answer, " + std::to_string(extra) +
                   " bytes after it");
  }
  if (options_.close_at == CloseAt::kAfterAnswer) return hang_up("--close-after answer");
  if (options_.hostile != Hostile::kNone) {
    const uint64_t flooded =
        RunHostileScript(options_.hostile, *carrier, options_.hostile_limits, trace_, stopping_);
    {
      MutexLock lock(mu_);
      observed_.flood_bytes_sent += flooded;
    }
    return hang_up("the hostile script ended");
  }
  if (options_.unknown_stream_bytes > 0) {
    constexpr uint32_t kUnknownStream = 99;
    trace_.Line("sending " + std::to_string(options_.unknown_stream_bytes) +
                " bytes of data frames for stream 99, which was never opened");
    // Written before the session exists, so these frames cannot mix with its own. Under
    // --answer-with-frame this is the carrier's first write and therefore takes the answer along.
    IoResult r = carrier->Write(UnknownStreamFrames(kUnknownStream, options_.unknown_stream_bytes));
    if (!r.status.ok()) return hang_up("data for an unknown stream: " + r.status.text());
  }

  // The trace sits above the carrier, so it is given the session's frames but not the tunnel
  // answer that FirstWritePrefix may add beneath it.
  auto created = mux::NewServerSession(std::make_shared<FrameTraceStream>(carrier, trace_));
  if (!created.ok()) return hang_up("session: " + created.status().text());
  std::shared_ptr<mux::MuxSession> session = created.value();

  if (options_.open_stream) {
    auto out = session->OpenOutgoingStream();
    if (!out.ok()) return hang_up("open stream: " + out.status().text());
    trace_.Line("opened stream " + std::to_string(out.value()->id()) + " for calls to the launcher");
    auto callbacks = framing::NewCallClient(out.value());
    if (!callbacks.ok()) return hang_up("call client: " + callbacks.status().text());
    // The call client is stored before the launcher's stream is served, so the first SendMessage
    // already finds it.
    MutexLock lock(c.mu);
    c.callbacks = std::move(callbacks).value();
  } else {
    trace_.Line("not opening a stream (--no-stream): the launcher waits for it in vain");
  }

  auto in = session->AcceptIncomingStream();
  if (in.ok()) {
    trace_.Line("accepted the launcher's stream " + std::to_string(in.value()->id()));
    auto server = framing::NewCallServer();
    framing::Service service;
    service.Method<rpc::WebsocketMessage, int64_t>(
        "SendMessage",
        [this, &c](const rpc::WebsocketMessage& m, int64_t* reply) { return OnSendMessage(c, m, reply); });
    (void)server->RegisterService("pairdeskRpc", std::move(service));
    server->ServeStream(in.value());
    trace_.Line("the launcher's stream ended");
  } else {
    trace_.Line("no stream from the launcher: " + in.status().text());
  }

  (void)session->CloseSession();
  // Taken out under the lock and joined without it. The join is required: the threads use the
  // simulator, and destroying a std::thread that is still joinable ends the program.
  std::vector<std::thread> threads;
  {
    MutexLock lock(c.mu);
    threads.swap(c.callback_threads);
    c.callbacks.reset();
  }
  for (std::thread& t : threads) t.join();
  trace_.Line("connection " + std::to_string(c.number) + " ended");
}

void Simulator::TraceAccountCommand(const std::string& data) {
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // ends in the same branch as valid JSON of another type.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    trace_.Line("  Data is not a JSON object");
    return;
  }
  auto text = [&j](const char* key) {
    // The contains test comes first because operator[] on a non-const object would insert a
    // missing key. A missing or non-string value reads as empty text.
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  };
  trace_.Line("  account command: cmd=" + Quote(text("cmd")) + " data=" + Quote(text("data")) + " ctx " +
              (text("ctx") == state_ ? "= the state of the link"
                                     : "=" + Quote(text("ctx")) + " (NOT the link's state)"));
}

// Handles one SendMessage: records it, picks the message id and starts the calls back to the
// launcher. The call server sends the reply only after this returns, so whatever sleeps here
// delays the reply, while work given to start does not.
Status Simulator::OnSendMessage(Connection& c, const rpc::WebsocketMessage& msg, int64_t* reply) {
  trace_.Line("call <- pairdeskRpc.SendMessage " + DescribeMessage(msg));
  TraceAccountCommand(msg.Data);
  std::shared_ptr<framing::CallClient> callbacks;
  {
    MutexLock lock(mu_);
    observed_.messages.push_back(msg);
  }
  {
    MutexLock lock(c.mu);
    // A copy of the pointer keeps the call client alive for the callback threads after
    // ServeConnection has dropped its own.
    callbacks = c.callbacks;
  }
  if (options_.close_at == CloseAt::kOnSendMessage) {
    trace_.Line("closing the connection instead of replying (--close-after send)");
    (void)c.tls->Close();
    return Status::Error("closed");
  }
  const int64_t msg_id = next_msg_id_++;
  *reply = msg_id;
  if (options_.reply_delay.count() > 0) {
    trace_.Line("  waiting " + std::to_string(options_.reply_delay.count()) + " ms before replying");
    std::this_thread::sleep_for(options_.reply_delay);
  }

  // Calls to the launcher, each waited for on a thread of its own: the reply to SendMessage must not
  // wait for them, since the launcher holds its result lock until that reply has come.
  auto call = [this, callbacks](const std::string& method, codec::Value argument, const std::string& what) {
    // Shared with the pending call, so the place for the reply stays valid even if the wait times
    // out and its closure is gone.
    auto answered = std::make_shared<bool>(false);
    trace_.Line("call -> pairdeskRpc." + method + " " + what);
    auto finished = callbacks->StartCall("pairdeskRpc." + method, argument, answered);
    // The request has been started by now; the returned closure only waits for its reply. Callers
    // can thus fix the order of requests here and leave the waiting to another thread.
    return [this, callbacks, finished, answered, method] {
      // The waiting thread reads the replies itself, taking turns with the other waiting calls.
      if (!callbacks->Wait(finished, std::chrono::steady_clock::now() + milliseconds(15000))) {
        trace_.Line("  pairdeskRpc." + method + ": no reply");
        return false;
      }
      trace_.Line("  pairdeskRpc." + method + " answered " +
                  (finished->error.ok() ? std::string(*answered ? "true" : "false")
                                        : "error " + finished->error.text()));
      // True only for a call that succeeded and was answered with true, which is what results_sent
      // records.
      return finished->error.ok() && *answered;
    };
  };
  auto start = [&c](std::function<void()> fn) {
    MutexLock lock(c.mu);
    c.callback_threads.emplace_back(std::move(fn));
  };
  // Without a stream the message still gets its id as the reply, but no result follows.
  if (!callbacks) {
    trace_.Line("  no stream of our own: no callbacks");
    return Status::Ok();
  }

  rpc::WebsocketMessage result;
  result.Sid = msg.Sid;
  result.DeviceId = options_.result_device_id;
  // A negative setting echoes the service id of the request. Any other is narrowed to eight bits,
  // so 300 would be sent as 44.
  result.ServiceId =
      options_.result_service_id < 0 ? msg.ServiceId : static_cast<uint8_t>(options_.result_service_id);
  result.MsgId = msg_id;
  result.Result = options_.result;
  // Captures by value, because it runs on a callback thread after this handler's locals are gone.
  // Each round waits for its answer before the next starts, so two results with the same MsgId go
  // out one after the other.
  auto send_results = [this, call, result] {
    for (int i = 0; i < options_.result_count; ++i) {
      auto wait = call("OnMessageResult", result,
                       "MsgId:" + std::to_string(result.MsgId) + " Result:" + std::to_string(result.Result));
      if (wait()) {
        MutexLock lock(mu_);
        observed_.results_sent.push_back(result.MsgId);
      }
    }
  };

  if (options_.send_on_message) {
    rpc::WebsocketMessage note = result;
    note.Data = options_.on_message_data;
    // The copy keeps the addressing fields of the result but drops its id and value, so the note
    // is not tied to the message being answered.
    note.MsgId = 0;
    note.Result = 0;
    // The call starts on this thread and only the wait moves to the new one, so OnMessage is
    // started before the broadcast and before any result.
    start(call("OnMessage", note, "Data:" + Quote(note.Data)));
  }
  if (options_.send_broadcast) {
    rpc::BroadcastMessage b{msg.Sid, "demo-action", "broadcast from the host simulator"};
    start(call("OnBroadcast", b, "Action:" + Quote(b.Action)));
  }
  if (!options_.send_result) {
    trace_.Line("  not sending a result (--no-result)");
  } else if (options_.result_first) {
    // The request goes out now, before this reply; the launcher's result lock holds it back until the
    // handler is filed.
    auto wait = call("OnMessageResult", result, "MsgId:" + std::to_string(msg_id) + " (before the reply)");
    // Only the wait runs on the new thread. The delay and the repeat count apply to the branch
    // below.
    start([this, wait, msg_id] {
      if (wait()) {
        MutexLock lock(mu_);
        observed_.results_sent.push_back(msg_id);
      }
    });
  } else {
    // Both the delay and the calls run on the new thread. Nothing orders it against the reply, so
    // with no delay either one may leave first.
    start([this, send_results] {
      if (options_.result_delay.count() > 0) {
        trace_.Line("  waiting " + std::to_string(options_.result_delay.count()) + " ms before the result");
        std::this_thread::sleep_for(options_.result_delay);
      }
      send_results();
    });
  }
  trace_.Line("reply -> message id " + std::to_string(msg_id));
  return Status::Ok();
}

}  // namespace tb::host_sim
