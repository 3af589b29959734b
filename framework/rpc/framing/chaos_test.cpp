// Seeded chaos over the real core: a launcher side (a client session, the call client on the stream
// it opens, a call server on the stream the host opens) and a host side (an accepting session with
// the mirror image) call each other over a carrier pair that splits reads and writes at random
// points, stalls, and times writes out the way TLS does. Every session checks:
//   1. no frame its sender was told had failed, and no mixed frame, reaches the peer: neither session
//      records "invalid protocol", every argument a service decodes carries a good checksum and none
//      belongs to a call whose request write was reported failed, every call error is one a broken
//      or closed carrier explains, and each end's wire holds exactly the bytes reported written;
//   2. nothing is written after a failed write (per carrier end);
//   3. every call ends with its reply, its error or its deadline once the sessions are closed;
//   4. every wait with a deadline ends by it, within kSlack;
//   5. nothing is left queued that blocks a stream: with the faults switched off, a fresh call each
//      way completes, or fails at once when its side's writing is poisoned or its client or server
//      has ended; after a reply of the peer's failed, it gets no reply but still runs; then each
//      caller closes its stream, the peer's serving ends, and the server's own close sends its
//      CmdFinish (a limit of an earlier reply does not bound it).
// Carrier writes are also checked never to overlap (one sender at a time).
// kSlack is generous on purpose: CI runs this on two shared cores, beside other tests.
// The seeds are 1..N (N = kDefaultSessions, or TB_CHAOS_SESSIONS), spread over kBlocks tests;
// TB_CHAOS_SEED=<n> runs that one seed alone. A seed fixes the session's plan (calls, sizes, time
// limits, fault rates) and the carrier's random draws; the threads' timing still varies between runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "framework/mux/mux.h"
#include "framework/mux/testing/chaos_carrier.h"
#include "framework/mux/testing/session_test_peer.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "framework/rpc/records.h"
#include "platform/process.h"

#if defined(__SANITIZE_THREAD__)
#define TB_CHAOS_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TB_CHAOS_UNDER_TSAN 1
#endif
#endif

namespace tb::framing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rpc::WebsocketMessage;

#ifdef TB_CHAOS_UNDER_TSAN
// ThreadSanitizer makes every session several times slower.
constexpr int kDefaultSessions = 2000;
// How late a wait may end past its deadline on a loaded two-core machine under the sanitizer.
constexpr auto kSlack = 1500ms;
#else
constexpr int kDefaultSessions = 2400;
// How late a wait may end past its deadline on a loaded two-core machine.
constexpr auto kSlack = 500ms;
#endif
constexpr int kBlocks = 8;  // one test each, so that no single test runs long
constexpr int kSessionsAtOnce = 4;
// A bound for waits that end within milliseconds when all is well: reaching it is a hang.
constexpr auto kPatience = 20s;

constexpr const char* kHostMethod = "pairdeskRpc.SendMessage";
constexpr const char* kLauncherMethod = "pairdeskRpc.OnMessageResult";

// Failures that a broken, poisoned or closed carrier, a closed stream or a call's own deadline
// explain. Any other text (a decoder's, a server's "can't find") means the peer got mixed bytes.
bool ExplainedFailure(const Status& st) {
  static const std::set<std::string, std::less<>> kTexts = {
      std::string(kCallTimedOutText),
      std::string(kShutDownText),
      "unexpected EOF",
      "EOF",
      "io: read/write on closed pipe",
      "timeout",
      "i/o timeout",
      "use of closed network connection",
  };
  return kTexts.contains(st.text());
}

// The serial of the call whose request the calling thread is writing, for RecordingStream.
thread_local int64_t t_serial = -1;

// A call stream that remembers which calls had a request write reported failed, and how its close
// went.
class RecordingStream final : public ByteStream {
 public:
  explicit RecordingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> data) override {
    IoResult r = inner_->Write(data);
    if (!r.status.ok()) {
      MutexLock lock(mu_);
      any_failed_ = true;
      if (t_serial >= 0) failed_.insert(t_serial);
    }
    return r;
  }
  Status Close() override {
    Status st = inner_->Close();
    MutexLock lock(mu_);
    if (!close_status_) close_status_ = st;
    return st;
  }
  void SetWriteDeadline(std::optional<Clock::time_point> d) override { inner_->SetWriteDeadline(d); }
  void SetReadDeadline(std::optional<Clock::time_point> d) override { inner_->SetReadDeadline(d); }
  std::set<int64_t> failed() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return failed_;
  }
  std::optional<Status> close_status() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return close_status_;
  }
  // Whether any write failed (on a served stream: a reply, after which no reply is written).
  bool any_failed() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return any_failed_;
  }

 private:
  const std::shared_ptr<ByteStream> inner_;
  Mutex mu_;
  std::set<int64_t> failed_ TB_GUARDED_BY(mu_);
  std::optional<Status> close_status_ TB_GUARDED_BY(mu_);
  bool any_failed_ TB_GUARDED_BY(mu_) = false;
};

uint64_t Checksum(const WebsocketMessage& m) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  auto mix = [&h](uint64_t byte) {
    h ^= byte;
    h *= 1099511628211ULL;
  };
  for (char c : m.Data) mix(static_cast<uint8_t>(c));
  for (int shift = 0; shift < 64; shift += 8) mix((static_cast<uint64_t>(m.MsgId) >> shift) & 0xff);
  for (int shift = 0; shift < 64; shift += 8) mix((static_cast<uint64_t>(m.Result) >> shift) & 0xff);
  return h;
}

// One planned call.
struct CallPlan {
  int64_t serial = 0;
  size_t data_size = 0;
  std::optional<std::chrono::milliseconds> timeout;  // Call with this limit; none: StartCall and Wait
  std::chrono::milliseconds wait = 0ms;              // without a limit: how long the caller waits first
  std::chrono::microseconds handler_delay = 0us;     // how long the service takes
};

WebsocketMessage MessageFor(const CallPlan& plan) {
  WebsocketMessage m;
  m.ServiceId = 28;
  m.MsgId = plan.serial;
  m.Result = plan.handler_delay.count();
  m.Data.resize(plan.data_size);
  for (size_t i = 0; i < plan.data_size; ++i) {
    m.Data[i] = static_cast<char>('a' + (static_cast<size_t>(plan.serial) * 7 + i * 13) % 26);
  }
  m.Sid = std::to_string(Checksum(m));
  return m;
}

// The services of both sides: check the argument, take the planned time, answer with its serial.
class Receiver {
 public:
  Status Handle(const WebsocketMessage& m, int64_t* id) TB_EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (m.Sid != std::to_string(Checksum(m))) {
        ++bad_;
      } else {
        seen_.insert(m.MsgId);
      }
    }
    if (m.Result > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(std::min<int64_t>(m.Result, 100000)));
    *id = m.MsgId;
    return Status::Ok();
  }
  std::set<int64_t> seen() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return seen_;
  }
  int bad() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bad_;
  }

 private:
  Mutex mu_;
  std::set<int64_t> seen_ TB_GUARDED_BY(mu_);
  int bad_ TB_GUARDED_BY(mu_) = 0;
};

// What went wrong in one session, collected from any thread.
class Violations {
 public:
  void Add(const std::string& what) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    list_.push_back(what);
  }
  std::vector<std::string> list() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return list_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> list_ TB_GUARDED_BY(mu_);
};

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One side's calling: its client, the method it calls, and the calls still unfinished when their
// callers stopped waiting.
struct CallingSide {
  std::string name;
  std::shared_ptr<RecordingStream> stream;
  std::shared_ptr<CallClient> client;
  std::string method;
  struct Unfinished {
    std::shared_ptr<PendingCall> call;
    std::shared_ptr<int64_t> reply;
    int64_t serial;
  };
  Mutex mu;
  std::vector<Unfinished> unfinished TB_GUARDED_BY(mu);
};

void CheckOutcome(const std::string& who, int64_t serial, const Status& st, int64_t reply, Violations& v) {
  if (st.ok() && reply != serial) {
    v.Add(who + " call " + std::to_string(serial) + " got the reply of " + std::to_string(reply));
  }
  if (!st.ok() && !ExplainedFailure(st)) {
    v.Add(who + " call " + std::to_string(serial) + " failed with \"" + st.text() + "\"");
  }
}

void RunCalls(CallingSide& side, const std::vector<CallPlan>& plans, Violations& v) {
  for (const CallPlan& plan : plans) {
    const WebsocketMessage m = MessageFor(plan);
    t_serial = plan.serial;
    const Clock::time_point start = Clock::now();
    if (plan.timeout) {
      int64_t id = -1;
      const Status st = side.client->Call(side.method, m, &id, *plan.timeout);
      const Clock::duration took = Clock::now() - start;
      if (took > *plan.timeout + kSlack) {
        v.Add(side.name + " call " + std::to_string(plan.serial) + " with a " +
              std::to_string(plan.timeout->count()) + " ms limit took " + std::to_string(Ms(took)) + " ms");
      }
      CheckOutcome(side.name, plan.serial, st, id, v);
    } else {
      auto reply = std::make_shared<int64_t>(-1);
      auto call = side.client->StartCall(side.method, m, reply);
      const Clock::time_point wait_start = Clock::now();
      const bool done = side.client->Wait(call, wait_start + plan.wait);
      const Clock::duration took = Clock::now() - wait_start;
      if (took > plan.wait + kSlack) {
        v.Add(side.name + " wait of " + std::to_string(plan.wait.count()) + " ms for call " +
              std::to_string(plan.serial) + " took " + std::to_string(Ms(took)) + " ms");
      }
      if (done) {
        CheckOutcome(side.name, plan.serial, call->error, *reply, v);
      } else {
        MutexLock lock(side.mu);
        side.unfinished.push_back({call, reply, plan.serial});
      }
    }
    t_serial = -1;
  }
}

// Everything one seed decides.
struct SessionPlan {
  mux::testing::ChaosFaults faults;
  mux::MuxConfig config = mux::DefaultConfig();
  std::chrono::milliseconds launcher_reply_limit{kReplyWriteTimeout};
  std::chrono::milliseconds host_reply_limit{kReplyWriteTimeout};
  std::vector<std::vector<CallPlan>> launcher_callers;  // one list per calling thread
  std::vector<std::vector<CallPlan>> host_callers;
};

SessionPlan PlanSession(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](int64_t lo, int64_t hi) {
    return lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  auto chance = [&](int percent) { return uniform(0, 99) < percent; };
  SessionPlan p;
  p.faults.split_percent = static_cast<int>(uniform(0, 80));
  p.faults.stall_percent = static_cast<int>(uniform(0, 30));
  p.faults.max_stall = std::chrono::microseconds(uniform(0, 2000));
  p.faults.timeout_percent = chance(25) ? 0 : static_cast<int>(uniform(1, 25));
  p.faults.max_timeout_wait = 15ms;
  if (chance(50)) {
    p.config.keep_alive_disabled = true;
  } else {
    // Frequent pings that race the calls; a liveness period no session comes near.
    p.config.keep_alive_interval = std::chrono::milliseconds(uniform(1, 15));
    p.config.keep_alive_timeout = 60s;
  }
  if (chance(50)) p.launcher_reply_limit = std::chrono::milliseconds(uniform(2, 15));
  if (chance(50)) p.host_reply_limit = std::chrono::milliseconds(uniform(2, 15));

  int64_t serial = 0;
  auto plan_callers = [&](int threads) {
    std::vector<std::vector<CallPlan>> callers(static_cast<size_t>(threads));
    for (auto& calls : callers) {
      const int64_t n = uniform(1, 6);
      for (int64_t k = 0; k < n; ++k) {
        CallPlan c;
        c.serial = serial++;
        const int64_t size_kind = uniform(0, 99);
        if (size_kind < 80) {
          c.data_size = static_cast<size_t>(uniform(0, 300));
        } else if (size_kind < 95) {
          c.data_size = static_cast<size_t>(uniform(300, 5000));
        } else {
          c.data_size = static_cast<size_t>(uniform(30000, 70000));  // several frames
        }
        if (chance(60)) {
          c.timeout = std::chrono::milliseconds(uniform(1, 15));
        } else {
          c.wait = std::chrono::milliseconds(uniform(0, 8));
        }
        const int64_t delay_kind = uniform(0, 99);
        if (delay_kind >= 95) {
          c.handler_delay = std::chrono::microseconds(uniform(3000, 15000));  // past many limits
        } else if (delay_kind >= 70) {
          c.handler_delay = std::chrono::microseconds(uniform(0, 3000));
        }
        calls.push_back(c);
      }
    }
    return callers;
  };
  p.launcher_callers = plan_callers(static_cast<int>(uniform(1, 3)));
  p.host_callers = plan_callers(static_cast<int>(uniform(1, 2)));
  return p;
}

bool ProtocolFailed(mux::MuxSession& session) {
  return mux::MuxSessionTestPeer::Core(session).life().cause() == mux::internal::InvalidProtocol();
}

// The peer's side of a probe: whether its serving has ended, whether a reply of its failed (then it
// writes no more replies), and what its service has run.
struct ProbedServer {
  const std::atomic<bool>& ended;
  RecordingStream& served;
  Receiver& receiver;
};

// The fresh call of check 5, made by `side` once the faults are off. `own` is the carrier end this
// side writes, `peer` the other.
void Probe(CallingSide& side, const mux::testing::ChaosWriteRecord& own,
           const mux::testing::ChaosWriteRecord& peer, const ProbedServer& server,
           const mux::MuxSession& launcher, const mux::MuxSession& host, int64_t serial, Violations& v) {
  const std::atomic<bool>& server_ended = server.ended;
  CallPlan plan;
  plan.serial = serial;
  plan.data_size = 100;
  const WebsocketMessage m = MessageFor(plan);
  // With the peer's writing poisoned, or a reply of its failed, no reply can come: the call must end
  // by its limit.
  const bool no_replies = peer.first_failure || server.served.any_failed();
  const auto limit = no_replies ? 20ms : std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
  t_serial = serial;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + limit;
  auto reply = std::make_shared<int64_t>(-1);
  auto call = side.client->StartCall(side.method, m, reply, deadline);
  // A reply of the peer's from the chaos may still fail while this call waits (its limit is short):
  // the peer then writes no more replies, and the call stops waiting for one.
  bool replies_stopped = no_replies;
  bool finished = false;
  for (;;) {
    finished = side.client->Wait(call, std::min(deadline, Clock::now() + 20ms));
    if (finished || Clock::now() >= deadline) break;
    if (server.served.any_failed()) {
      replies_stopped = true;
      break;
    }
  }
  if (!finished) side.client->Abandon(call);
  const Status st = finished ? call->error : Status::Timeout(std::string(kCallTimedOutText));
  const int64_t id = finished && st.ok() ? *reply : -1;
  const Clock::duration took = Clock::now() - start;
  t_serial = -1;
  const std::string what = side.name + "'s call after the chaos ";
  if (took > limit + kSlack) v.Add(what + "took " + std::to_string(Ms(took)) + " ms");
  CheckOutcome(side.name, serial, st, id, v);
  if (own.first_failure) {
    // Its writing is poisoned: nothing may go out, and the call fails at once.
    if (st.ok()) v.Add(what + "succeeded over a poisoned carrier");
    if (took > kSlack) v.Add(what + "over a poisoned carrier took " + std::to_string(Ms(took)) + " ms");
    return;
  }
  if (peer.first_failure) {
    if (st.ok()) v.Add(what + "got a reply over a poisoned carrier");
    return;
  }
  if (replies_stopped) {
    if (st.ok() && no_replies) v.Add(what + "got a reply after a reply had failed");
    // The call still takes effect: the peer's serving reads and runs it (unless the call never went
    // out, its client having ended).
    if (!side.client->WaitShutDown(0s) && !server_ended.load() && !launcher.IsClosed() && !host.IsClosed()) {
      const Clock::time_point until = Clock::now() + kPatience;
      while (!server.receiver.seen().contains(serial) && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
      if (!server.receiver.seen().contains(serial)) {
        v.Add(what + "never ran after a reply had failed (it ended with \"" + st.text() + "\", its client " +
              (side.client->WaitShutDown(0s) ? "had ended)" : "had not ended)"));
      }
    }
    return;
  }
  if (st.ok()) return;
  // Neither side's writing is poisoned: only an ended client or server, or a closed session, explains
  // a failure, and then it comes at once.
  const bool client_ended = side.client->WaitShutDown(0s);
  if (!client_ended && !server_ended.load() && !launcher.IsClosed() && !host.IsClosed()) {
    v.Add(what + "failed with \"" + st.text() + "\" on healthy carriers");
  }
  if (took > kSlack) {
    v.Add(what + "failed with \"" + st.text() + "\" after " + std::to_string(Ms(took)) + " ms (" +
          (client_ended ? "its client had ended" : "its client had not ended") + ", " +
          (server_ended.load() ? "the serving had ended" : "the serving had not ended") + ")");
  }
}

// Runs one seed; returns what went wrong (empty: nothing).
std::vector<std::string> RunSession(uint64_t seed) {
  const SessionPlan plan = PlanSession(seed);
  Violations v;
  auto pair = mux::testing::ChaosCarrierPair::Make(seed, plan.faults);
  pair->SetFaults(false);  // the streams are set up without faults

  auto launcher_created = mux::NewClientSession(pair->end(0), &plan.config);
  auto host_created = mux::NewServerSession(pair->end(1), &plan.config);
  if (!launcher_created.ok() || !host_created.ok()) return {"a session could not be created"};
  std::shared_ptr<mux::MuxSession> launcher = std::move(launcher_created).value();
  std::shared_ptr<mux::MuxSession> host = std::move(host_created).value();

  auto launcher_out = launcher->OpenOutgoingStream();
  auto host_in = host->AcceptIncomingStream(Clock::now() + kPatience);
  auto host_out = host->OpenOutgoingStream();
  auto launcher_in = launcher->AcceptIncomingStream(Clock::now() + kPatience);
  if (!launcher_out.ok() || !host_in.ok() || !host_out.ok() || !launcher_in.ok()) {
    (void)launcher->CloseSession();
    (void)host->CloseSession();
    return {"the streams could not be set up without faults"};
  }

  auto host_receiver = std::make_shared<Receiver>();
  auto launcher_receiver = std::make_shared<Receiver>();
  auto serve = [&v](std::chrono::milliseconds limit, const char* service_method_name,
                    const std::shared_ptr<Receiver>& receiver, std::shared_ptr<ByteStream> stream,
                    const std::shared_ptr<std::atomic<bool>>& ended) {
    auto server = std::make_shared<CallServer>(limit);
    Service svc;
    svc.Method<WebsocketMessage, int64_t>(
        service_method_name,
        [receiver](const WebsocketMessage& m, int64_t* id) { return receiver->Handle(m, id); });
    if (!server->RegisterService("pairdeskRpc", std::move(svc)).ok()) v.Add("registering failed");
    return std::async(std::launch::async, [server, stream = std::move(stream), ended] {
      server->ServeStream(stream);
      ended->store(true);
    });
  };
  auto host_serving_ended = std::make_shared<std::atomic<bool>>(false);
  auto launcher_serving_ended = std::make_shared<std::atomic<bool>>(false);
  auto host_served = std::make_shared<RecordingStream>(host_in.value());
  auto launcher_served = std::make_shared<RecordingStream>(launcher_in.value());
  auto host_serving =
      serve(plan.host_reply_limit, "SendMessage", host_receiver, host_served, host_serving_ended);
  auto launcher_serving = serve(plan.launcher_reply_limit, "OnMessageResult", launcher_receiver,
                                launcher_served, launcher_serving_ended);

  CallingSide launcher_side;
  launcher_side.name = "launcher";
  launcher_side.stream = std::make_shared<RecordingStream>(launcher_out.value());
  launcher_side.client = NewCallClient(launcher_side.stream).value();
  launcher_side.method = kHostMethod;
  CallingSide host_side;
  host_side.name = "host";
  host_side.stream = std::make_shared<RecordingStream>(host_out.value());
  host_side.client = NewCallClient(host_side.stream).value();
  host_side.method = kLauncherMethod;

  // The chaos.
  pair->SetFaults(true);
  std::vector<std::future<void>> callers;
  for (const auto& calls : plan.launcher_callers) {
    callers.push_back(std::async(std::launch::async, [&, calls] { RunCalls(launcher_side, calls, v); }));
  }
  for (const auto& calls : plan.host_callers) {
    callers.push_back(std::async(std::launch::async, [&, calls] { RunCalls(host_side, calls, v); }));
  }
  bool hung = false;
  for (auto& c : callers) {
    if (c.wait_for(kPatience) != std::future_status::ready) hung = true;
  }
  if (hung) {
    v.Add("a calling thread hung");
    (void)launcher->CloseSession();  // frees whatever still waits, so that the test ends
    (void)host->CloseSession();
  }
  for (auto& c : callers) c.wait();

  // Check 5: with the faults off, a fresh call each way. A carrier write that started with the faults
  // on may still be stalled or timing out: its outcome counts.
  pair->SetFaults(false);
  if (!pair->WaitWritesIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) {
    v.Add("a carrier write never ended");
  }
  if (!hung) {
    const auto launcher_rec = pair->record(0);
    const auto host_rec = pair->record(1);
    Probe(launcher_side, launcher_rec, host_rec, {*host_serving_ended, *host_served, *host_receiver},
          *launcher, *host, 1000000, v);
    Probe(host_side, host_rec, launcher_rec, {*launcher_serving_ended, *launcher_served, *launcher_receiver},
          *launcher, *host, 1000001, v);

    // Each caller ends its stream, which ends the peer's serving; the server then closes its end, and
    // over a carrier that can still write, that close's CmdFinish goes out (a time limit of an earlier
    // reply does not stop it).
    struct Ending {
      CallingSide* caller;
      int caller_end;
      std::future<void>* serving;
      RecordingStream* served;
      const char* server;
    };
    for (const Ending& e : {Ending{&launcher_side, 0, &host_serving, host_served.get(), "host"},
                            Ending{&host_side, 1, &launcher_serving, launcher_served.get(), "launcher"}}) {
      // A poisoned caller cannot send its CmdFinish: the serving then ends with the sessions.
      if (pair->record(e.caller_end).first_failure) continue;
      (void)e.caller->stream->Close();
      if (e.serving->wait_for(kPatience) != std::future_status::ready) {
        v.Add(std::string("the ") + e.server + "'s serving did not end when its caller closed the stream");
        continue;
      }
      const std::optional<Status> closed = e.served->close_status();
      if (!pair->record(1 - e.caller_end).first_failure && !launcher->IsClosed() && !host->IsClosed() &&
          (!closed || !closed->ok())) {
        v.Add(std::string("the ") + e.server + "'s close of its served stream failed: \"" +
              (closed ? closed->text() : std::string("not closed")) + "\"");
      }
    }
  }

  (void)launcher->CloseSession();
  (void)host->CloseSession();
  if (host_serving.wait_for(kPatience) != std::future_status::ready) v.Add("the host's serving did not end");
  if (launcher_serving.wait_for(kPatience) != std::future_status::ready) {
    v.Add("the launcher's serving did not end");
  }

  // Check 3: once the sessions are closed, every call has ended.
  for (CallingSide* side : {&launcher_side, &host_side}) {
    MutexLock lock(side->mu);
    for (const auto& u : side->unfinished) {
      if (!side->client->Wait(u.call, Clock::now() + kPatience)) {
        v.Add(side->name + " call " + std::to_string(u.serial) + " never ended");
        continue;
      }
      CheckOutcome(side->name, u.serial, u.call->error, *u.reply, v);
    }
  }

  // Checks 1 and 2 on the sessions and the carriers, once the sessions' threads (the keep-alive
  // timer may be inside a carrier write) have ended.
  if (ProtocolFailed(*launcher)) v.Add("the launcher's session read an invalid frame");
  if (ProtocolFailed(*host)) v.Add("the host's session read an invalid frame");
  launcher.reset();
  host.reset();
  if (!pair->WaitWritesIdle(std::chrono::duration_cast<std::chrono::milliseconds>(kPatience))) {
    v.Add("a carrier write never ended");
  }
  for (int end = 0; end < 2; ++end) {
    const std::string name = end == 0 ? "launcher" : "host";
    const auto rec = pair->record(end);
    if (rec.writes_after_failure != 0) {
      v.Add(name + " wrote " + std::to_string(rec.writes_after_failure) +
            " times after its carrier write failed (" + rec.first_failure->text() + ")");
    }
    if (rec.overlapping_writes != 0) {
      v.Add(name + " started " + std::to_string(rec.overlapping_writes) +
            " carrier writes while another ran");
    }
    if (rec.wire_bytes != rec.reported_until_failure) {
      v.Add(name + "'s carrier carried " + std::to_string(rec.wire_bytes) + " bytes, " +
            std::to_string(rec.reported_until_failure) + " reported written");
    }
  }
  struct Direction {
    CallingSide* caller;
    Receiver* receiver;
  };
  for (const Direction& d :
       {Direction{&launcher_side, host_receiver.get()}, Direction{&host_side, launcher_receiver.get()}}) {
    if (d.receiver->bad() != 0) {
      v.Add(std::to_string(d.receiver->bad()) + " argument(s) of " + d.caller->name + " calls arrived mixed");
    }
    const std::set<int64_t> seen = d.receiver->seen();
    for (int64_t serial : d.caller->stream->failed()) {
      if (seen.contains(serial)) {
        v.Add(d.caller->name + " call " + std::to_string(serial) +
              " was served though its request write failed");
      }
    }
  }
  return v.list();
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const std::optional<std::string> value = platform::GetEnv(name);
  if (!value || value->empty()) return fallback;
  return std::stoull(*value);
}

class Chaos : public ::testing::TestWithParam<int> {};

TEST_P(Chaos, EverySessionKeepsTheInvariants) {
  const uint64_t replay = EnvNumber("TB_CHAOS_SEED", 0);
  std::vector<uint64_t> seeds;
  if (replay != 0) {
    if (GetParam() != 0) GTEST_SKIP() << "TB_CHAOS_SEED runs in block 0";
    seeds.push_back(replay);
  } else {
    const uint64_t sessions = EnvNumber("TB_CHAOS_SESSIONS", kDefaultSessions);
    for (uint64_t seed = 1 + static_cast<uint64_t>(GetParam()); seed <= sessions; seed += kBlocks) {
      seeds.push_back(seed);
    }
  }
  // Sessions mostly wait (on limits, stalls and delays), so several run side by side.
  std::atomic<size_t> next{0};
  Mutex mu;
  std::vector<std::pair<uint64_t, std::vector<std::string>>> failures;  // guarded by mu
  auto work = [&] {
    for (size_t k = next++; k < seeds.size(); k = next++) {
      std::vector<std::string> violations = RunSession(seeds[k]);
      if (violations.empty()) continue;
      MutexLock lock(mu);
      failures.emplace_back(seeds[k], std::move(violations));
      if (failures.size() >= 5) next = seeds.size();  // enough to go on with
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(kSessionsAtOnce);
  for (int w = 0; w < kSessionsAtOnce; ++w) workers.emplace_back(work);
  for (std::thread& w : workers) w.join();
  std::sort(failures.begin(), failures.end());
  for (const auto& [seed, violations] : failures) {
    std::ostringstream msg;
    msg << "seed " << seed << " (replay with TB_CHAOS_SEED=" << seed << "):";
    for (const std::string& what : violations) msg << "\n  " << what;
    ADD_FAILURE() << msg.str();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Chaos, ::testing::Range(0, kBlocks));

}  // namespace
}  // namespace tb::framing
