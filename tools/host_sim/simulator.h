// A host-service simulator: it plays the host service's side of one hand-off so that the launcher
// can be run, demonstrated and tested without the real product.
//
// It listens for TLS on the loopback address with a certificate it makes at start, hands out a
// ready-to-use hand-off link (a Context with its port, its certificate's fingerprint, a module name
// and a fresh token), checks module and token in the tunnel handshake, answers
// "200 Connected to Go RPC" with a fresh session id, runs the accepting side of the multiplexed
// session, serves pairdeskRpc.SendMessage on the launcher's stream (replying with a message id) and
// calls pairdeskRpc.OnMessageResult on its own stream. Options make it misbehave in the ways that
// tests and people debugging need. Everything it sees goes to the trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/records.h"
#include "platform/tls.h"
#include "platform/tls_server.h"
#include "tools/host_sim/hostile.h"
#include "tools/host_sim/trace.h"

namespace tb::host_sim {

// Where the simulator hangs up on purpose.
enum class CloseAt {
  kNever,
  kAfterTls,      // right after the TLS handshake, before the tunnel request
  kAfterRequest,  // after reading the tunnel request, without answering
  kAfterAnswer,   // right after writing an accepting answer, before any frame
  kOnSendMessage  // when pairdeskRpc.SendMessage arrives, without replying
};

struct Options {
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  std::string module = "demo";
  std::string token;               // empty: a fresh random token
  std::string code = "demo-code";  // the authorization code put into the link
  int64_t log_level = 0;           // the Context's logLevel (0 is left out of the JSON)

  // The tunnel handshake.
  bool wrong_certificate = false;  // serve a certificate other than the one the link names
  bool wrong_leaf = false;         // serve another leaf, with the named certificate behind it in the chain
  std::string status_text = "200 Connected to Go RPC";
  bool send_sid = true;
  bool answer_with_first_frame = false;       // the answer and the first frame of the session in one write
  std::chrono::milliseconds answer_delay{0};  // wait before answering the tunnel request
  CloseAt close_at = CloseAt::kNever;

  // The session.
  bool open_stream = true;                   // open the stream that carries the calls to the launcher
  std::chrono::milliseconds reply_delay{0};  // wait before replying to SendMessage
  bool send_result = true;
  bool result_first = false;  // call OnMessageResult before replying to SendMessage
  int result_count = 1;       // OnMessageResult calls per message (2: a duplicate)
  int64_t result = 0;
  std::chrono::milliseconds result_delay{0};
  int64_t first_msg_id = 1;
  std::string result_device_id = "sim-device";  // DeviceId of the result message
  int result_service_id = -1;                   // ServiceId of the result message; -1: that of the message
  bool send_on_message = false;                 // call OnMessage before the result
  std::string on_message_data = "hello from the host simulator";  // the Data of that call
  bool send_broadcast = false;                                    // call OnBroadcast before the result

  // Hostile behaviour after an accepting answer: a script on the raw connection replaces the session.
  Hostile hostile = Hostile::kNone;
  HostileLimits hostile_limits;
  // The receive buffer of the listening socket (SO_RCVBUF, which accepted connections inherit); 0: the
  // system's. A small one makes a host that stops reading stop the launcher's writes after a few
  // KiB, instead of after whatever the kernel's buffers absorb (a few hundred KiB on loopback).
  int receive_buffer_bytes = 0;
  // Data frames for a stream that was never opened, sent before the session's first frame.
  uint64_t unknown_stream_bytes = 0;

  int connections = 1;  // connections to serve before Run returns; 0: until Stop
  // Connections served at once, each on a thread of its own; further ones wait in the listen queue
  // until one ends.
  int concurrent_connections = 16;
};

// What the simulator saw, for tests.
struct Observed {
  int tls_handshakes = 0;         // completed TLS handshakes
  int failed_tls_handshakes = 0;  // e.g. the launcher's pin check refused the certificate
  std::string last_tls_error;
  int tunnel_requests = 0;
  int accepted_tunnels = 0;
  std::vector<rpc::WebsocketMessage> messages;  // SendMessage arguments, in arrival order
  std::vector<int64_t> results_sent;  // message ids of OnMessageResult calls that were answered true
  int bytes_after_refusal = 0;        // bytes the launcher sent after a refused answer (must be 0)
  uint64_t flood_bytes_sent = 0;      // bytes a hostile script's flood got onto the connection
};

class Simulator {
 public:
  // Makes the certificate(s), listens and prepares the link. Errors: certificate or socket errors.
  static Result<std::unique_ptr<Simulator>> Start(const Options& options, Trace& trace);
  ~Simulator();
  // Owns a listener and serving threads.
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // tetherbridge:authcode?state=<Context as URL-safe unpadded Base64 JSON>&code=<code>
  const std::string& url() const { return url_; }
  const std::string& state() const { return state_; }
  const std::string& fingerprint() const { return fingerprint_; }  // the one in the link
  const std::string& token() const { return token_; }
  uint16_t port() const;

  // Accepts connections and serves each on a thread of its own (at most `concurrent_connections` at
  // once), until `connections` have been accepted and have ended, or Stop. The TLS handshake runs in
  // the accepting thread (the listener does it inside Accept, bounded by its handshake timeout). Call
  // once, from one thread.
  void Run();
  // Ends Run: stops accepting and closes every connection being served. Any thread.
  void Stop();

  Observed observed() const;

 private:
  struct Connection;  // one accepted connection and what serving it started

  Simulator(const Options& options, Trace& trace);
  void ServeConnection(Connection& c);
  // Handles pairdeskRpc.SendMessage of connection `c`; runs on a thread of the RPC server.
  Status OnSendMessage(Connection& c, const rpc::WebsocketMessage& msg, int64_t* reply);
  void TraceAccountCommand(const std::string& data);
  // Joins the serving threads of connections that have ended and forgets them.
  void ReapEnded();

  const Options options_;
  Trace& trace_;
  std::unique_ptr<platform::TlsListener> listener_;
  std::string url_;
  std::string state_;
  std::string fingerprint_;
  std::string token_;

  std::atomic<bool> stopping_{false};
  std::atomic<int64_t> next_msg_id_;

  mutable Mutex mu_;  // also guards each Connection's `tls` and `ended`
  CondVar changed_;   // a connection ended, or Stop ran
  Observed observed_ TB_GUARDED_BY(mu_);
  // Accepted, their serving threads not yet joined.
  std::vector<std::shared_ptr<Connection>> live_ TB_GUARDED_BY(mu_);
};

// The Context JSON of a hand-off link: keys port, fp, module, token, logLevel; empty values left out.
std::string ContextJson(const rpc::Context& context);

}  // namespace tb::host_sim
