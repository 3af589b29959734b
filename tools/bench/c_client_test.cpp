// The plain-C baseline of the hand-off benchmark must do the launcher's work, byte for byte, or the
// benchmark compares unlike things. Two checks:
//   - against a recording host: every byte the C client sends after TLS (tunnel request, frames, the
//     SendMessage call, the answer to the host's callbacks) equals what the launcher sends for the
//     same link, session id and message id;
//   - against the host simulator: the full exchange completes (the result callback answered true),
//     and the C client fails, with a message, where the launcher refuses to go on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "framework/mux/mux.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/prefixed_stream.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "platform/tls_server.h"
#include "tools/host_sim/e2e_fixture.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;

constexpr const char* kCClient = TB_C_CLIENT_PATH;
constexpr milliseconds kRunBound{15000};
constexpr int kLauncherRuns = 12;  // tries for a launcher run that answers the result (see below)

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Keeps a copy of every byte read through it.
class RecordingStream final : public ByteStream {
 public:
  explicit RecordingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    IoResult r = inner_->Read(buf);
    std::lock_guard lock(lock_);
    received_.append(reinterpret_cast<const char*>(buf.data()), r.n);
    return r;
  }
  IoResult Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  Status Close() override { return inner_->Close(); }
  std::string received() {
    std::lock_guard lock(lock_);
    return received_;
  }

 private:
  const std::shared_ptr<ByteStream> inner_;
  std::mutex lock_;  // guards received_
  std::string received_;
};

struct Recording {
  std::string received;          // everything the client sent after TLS
  bool result_answered = false;  // the OnMessageResult call came back true
};

// Plays the host for one connection with fixed values (session id, message id), so that two clients
// given the same link must send exactly the same bytes, and records what arrives.
class RecordingHost {
 public:
  struct Script {
    std::string sid = "5e55101d";
    int64_t msg_id = 1;
    bool note_first = false;  // OnMessage first, answered before OnMessageResult (which then has Seq 1)
  };

  explicit RecordingHost(Script script) : script_(std::move(script)) {
    auto cert = platform::MakeCertificate();
    EXPECT_TRUE(cert.ok());
    if (!cert.ok()) return;
    fp_ = rpc::client::CertificateFingerprint(cert.value().der);
    platform::TlsServerOptions server;
    server.certificate = std::move(cert).value();
    auto listener = platform::TlsListener::Listen("127.0.0.1", 0, server);
    EXPECT_TRUE(listener.ok());
    if (listener.ok()) listener_ = std::move(listener).value();
  }

  std::string Link(const std::string& code) const {
    rpc::Context ctx{listener_->port(), fp_, "demo", "0123456789abcdef0123456789abcdef", 0};
    return "tetherbridge:authcode?state=" + EncodeBase64Url(ContextJson(ctx)) +
           "&code=" + PercentEncode(code);
  }

  // Serves one connection while `client` runs with the link, then returns what the host received.
  Recording RecordRun(const std::string& client, const std::string& link) {
    std::promise<Recording> recorded;
    std::future<Recording> result = recorded.get_future();
    std::thread server([&] { recorded.set_value(ServeOne()); });
    testing::LauncherRun run = testing::RunLauncher(client, link, kRunBound);
    EXPECT_TRUE(run.exited) << client << " still running after " << kRunBound.count() << " ms";
    EXPECT_EQ(run.exit_status, 0) << client;
    // The host finishes by itself once the client has closed; a host stuck anyway is stopped.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the host did not finish";
      Stop();
    }
    server.join();
    return result.get();
  }

 private:
  void Stop() {
    listener_->Close();
    std::lock_guard lock(lock_);
    if (current_) (void)current_->Close();
  }

  Recording ServeOne() {
    Recording out;
    auto accepted = listener_->Accept();
    if (!accepted.ok()) return out;
    auto recorder = std::make_shared<RecordingStream>(accepted.value());
    {
      std::lock_guard lock(lock_);
      current_ = recorder;
    }
    // The tunnel request ends at an empty line; frames may follow in the same read.
    std::string head;
    uint8_t buf[4096];
    while (head.find("\n\n") == std::string::npos) {
      IoResult r = recorder->Read(buf);
      head.append(reinterpret_cast<const char*>(buf), r.n);
      if (!r.status.ok()) return out;
    }
    const size_t end = head.find("\n\n") + 2;
    const std::string answer = "HTTP/1.0 200 Connected to Go RPC\nsid: " + script_.sid + "\n\n";
    (void)recorder->Write(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
    auto carrier = std::make_shared<rpc::client::PrefixedStream>(
        std::vector<uint8_t>(head.begin() + static_cast<std::ptrdiff_t>(end), head.end()), recorder);
    auto session = mux::NewServerSession(carrier);
    if (!session.ok()) return out;
    auto calls_out = session.value()->OpenOutgoingStream();
    if (!calls_out.ok()) return out;
    std::shared_ptr<framing::CallClient> callbacks = framing::NewCallClient(calls_out.value()).value();

    auto answered = std::make_shared<bool>(false);
    auto note_answered = std::make_shared<bool>(false);
    std::mutex result_call_lock;  // guards result_call, filed by the handler's thread
    std::shared_ptr<framing::PendingCall> result_call;
    auto incoming = session.value()->AcceptIncomingStream();
    if (incoming.ok()) {
      auto server = framing::NewCallServer();
      framing::Service service;
      service.Method<rpc::WebsocketMessage, int64_t>(
          "SendMessage", [&](const rpc::WebsocketMessage& m, int64_t* reply) {
            rpc::WebsocketMessage result = m;
            result.DeviceId = "recorder";
            result.Data.clear();
            result.MsgId = script_.msg_id;
            result.Result = 3;
            if (script_.note_first) {
              // Answered before the result is sent, so that the recorded bytes do not depend on which
              // of two calls in flight a launcher answers first.
              rpc::WebsocketMessage note = result;
              note.MsgId = 0;
              note.Data = "note";
              auto note_call = callbacks->StartCall("pairdeskRpc.OnMessage", note, note_answered);
              (void)callbacks->Wait(note_call, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            }
            auto call = callbacks->StartCall("pairdeskRpc.OnMessageResult", result, answered);
            std::lock_guard lock(result_call_lock);
            result_call = call;
            *reply = script_.msg_id;
            return Status::Ok();
          });
      (void)server->RegisterService("pairdeskRpc", std::move(service));
      server->ServeStream(incoming.value());  // until the client closes the connection
    }
    // The calls ended (answered, or failed when the connection closed) before the stream did.
    std::shared_ptr<framing::PendingCall> finished;
    {
      std::lock_guard lock(result_call_lock);
      finished = result_call;
    }
    if (finished && callbacks->Wait(finished, std::chrono::steady_clock::now() + std::chrono::seconds(5))) {
      out.result_answered = finished->error.ok() && *answered;
    }
    (void)session.value()->CloseSession();
    out.received = recorder->received();
    return out;
  }

  const Script script_;
  std::string fp_;
  std::unique_ptr<platform::TlsListener> listener_;
  std::mutex lock_;  // guards current_
  std::shared_ptr<ByteStream> current_;
};

std::string Hex(const std::string& bytes) { return HexOf(bytes, " "); }

// Same link, same host: the C client's bytes are the launcher's, from the tunnel request to the
// answer of the last callback. The rows vary what changes the encoding: text escapes in the account
// command, multi-byte lengths, a message id above 63 (a two-byte signed integer), an empty code, a
// callback with a sequence number.
TEST(CClientTest, SendsTheLaunchersBytes) {
  struct Row {
    const char* name;
    std::string code;
    RecordingHost::Script script;
  };
  const Row rows[] = {
      {"plain code", "demo-code", {}},
      {"JSON escapes and UTF-8 in the code", "a<b&c>d \"q\" \\ \xE2\x80\xA8 \xC3\xA9 \t", {}},
      {"invalid UTF-8 and control bytes", std::string("\xFF\x01z\xC3", 4), {}},
      {"empty code", "", {}},
      {"long code and a long session id",
       std::string(300, 'x'),
       {.sid = std::string(200, 's'), .msg_id = 1000}},
      {"a callback before the result", "demo-code", {.msg_id = 70, .note_first = true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingHost host(row.script);
    const std::string link = host.Link(row.code);
    Recording c_client = host.RecordRun(kCClient, link);
    EXPECT_TRUE(c_client.result_answered);
    // The launcher ends the connection as soon as its result handler has run, which races the serving
    // thread's answer to that very call: the answer is often lost. Such a run must still be a prefix of
    // the C client's bytes; the full comparison takes a run whose answer made it.
    Recording launcher;
    for (int run = 0; run < kLauncherRuns && !launcher.result_answered; ++run) {
      launcher = host.RecordRun(kLauncher, link);
      EXPECT_GT(launcher.received.size(), 300u);  // the call at least, not an early end
      EXPECT_TRUE(c_client.received.starts_with(launcher.received))
          << "C client: " << Hex(c_client.received) << "\nlauncher: " << Hex(launcher.received);
    }
    EXPECT_TRUE(launcher.result_answered) << "no launcher run in " << kLauncherRuns << " answered the result";
    if (launcher.result_answered) {
      EXPECT_EQ(c_client.received, launcher.received)
          << "C client: " << Hex(c_client.received) << "\nlauncher: " << Hex(launcher.received);
    }
  }
}

// Against the simulator: the exchange completes wherever the launcher's does (the host's variations of
// the order and framing), and the C client refuses, with a non-zero exit, where the launcher gives up.
TEST(CClientTest, CompletesAgainstTheSimulatorOrFails) {
  struct Row {
    const char* name;
    Options options;
    bool completes;
  };
  Options plain;
  Options coalesced;
  coalesced.answer_with_first_frame = true;
  Options result_first;
  result_first.result_first = true;
  Options extra_calls;
  extra_calls.send_on_message = true;
  extra_calls.send_broadcast = true;
  extra_calls.result_delay = milliseconds(50);
  Options wrong_cert;
  wrong_cert.wrong_certificate = true;
  Options wrong_leaf;
  wrong_leaf.wrong_leaf = true;
  Options refused;
  refused.status_text = "403 Forbidden";
  Options no_sid;
  no_sid.send_sid = false;
  Options hang_up;
  hang_up.close_at = CloseAt::kOnSendMessage;
  Options no_result;  // the exchange cannot complete: the client must give up by itself
  no_result.send_result = false;
  const Row rows[] = {
      {"plain", plain, true},
      {"answer with the first frame", coalesced, true},
      {"result before the reply", result_first, true},
      {"OnMessage and OnBroadcast first", extra_calls, true},
      {"wrong certificate", wrong_cert, false},
      {"named certificate second in the chain", wrong_leaf, false},
      {"tunnel refused", refused, false},
      {"answer without sid", no_sid, false},
      {"hang-up on SendMessage", hang_up, false},
      {"no result", no_result, false},
  };
  int answered_rows = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(row.options);
    ASSERT_TRUE(st.ok());
    testing::LauncherRun run = testing::RunLauncher(kCClient, st.sim().url(), milliseconds(20000));
    st.sim().Stop();  // a failed run may leave the simulator waiting for a connection
    Observed seen = st.Finish();
    EXPECT_TRUE(run.exited);
    if (row.completes) {
      EXPECT_EQ(run.exit_status, 0);
      ASSERT_EQ(seen.messages.size(), 1u);
      const rpc::WebsocketMessage& msg = seen.messages[0];
      EXPECT_FALSE(msg.Sid.empty());
      EXPECT_EQ(msg.ServiceId, 28);
      EXPECT_EQ(msg.Data, "{\"cmd\":\"code\",\"data\":\"demo-code\",\"ctx\":\"" + st.sim().state() + "\"}");
      // The answer itself is compared byte for byte above. Here the simulator may miss it: it closes
      // the session as soon as the client's stream ends, sometimes before its call client has read
      // the answer that arrived just before the end (the launcher, when its answer gets out, meets the
      // same). So: never anything but message 1, and answered in at least one of the rows.
      EXPECT_LE(seen.results_sent.size(), 1u);
      if (!seen.results_sent.empty()) {
        EXPECT_EQ(seen.results_sent[0], 1);
      }
      answered_rows += seen.results_sent.empty() ? 0 : 1;
    } else {
      EXPECT_NE(run.exit_status, 0);
      EXPECT_TRUE(seen.results_sent.empty());
      EXPECT_EQ(seen.bytes_after_refusal, 0);
      if (row.options.wrong_certificate || row.options.wrong_leaf) {
        EXPECT_EQ(seen.tunnel_requests, 0);  // the pin check came before any byte of ours
      }
    }
  }
  EXPECT_GT(answered_rows, 0) << "the simulator saw no result answered";
}

}  // namespace
}  // namespace tb::host_sim
