// The RPC client in this process against the host simulator: what the launcher cannot show from the
// outside (handler arguments, the disconnect handler, the time limits with short values).
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "framework/mux/mux.h"
#include "framework/rpc/client/client.h"
#include "framework/rpc/client/client_state.h"
#include "tools/host_sim/simulator.h"

// The client state is one per process and is never destroyed (the program ends with std::_Exit), so
// the threads of its sessions are never joined; ThreadSanitizer would report them when this test
// program exits normally.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer's hook
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;

class SimulatorThread {
 public:
  explicit SimulatorThread(const Options& options) {
    auto sim = Simulator::Start(options, trace_.trace());
    EXPECT_TRUE(sim.ok()) << sim.status().text();
    if (!sim.ok()) return;
    sim_ = std::move(sim).value();
    runner_ = std::thread([this] { sim_->Run(); });
  }
  ~SimulatorThread() {
    rpc::client::Disconnect();
    if (sim_) sim_->Stop();
    if (runner_.joinable()) runner_.join();
  }
  SimulatorThread(const SimulatorThread&) = delete;
  SimulatorThread& operator=(const SimulatorThread&) = delete;
  Simulator& sim() { return *sim_; }

 private:
  ScratchTrace trace_;  // first: the simulator writes to it until it is destroyed
  std::unique_ptr<Simulator> sim_;
  std::thread runner_;
};

// Limits short enough for a test to wait them out; TimeLimits uses them.
rpc::client::internal::Limits ShortLimits() {
  rpc::client::internal::Limits limits;
  limits.dial = milliseconds(5000);
  limits.answer = milliseconds(300);
  limits.host_stream = milliseconds(300);
  limits.call = milliseconds(300);
  return limits;
}

// The program's limits, so that a slow (sanitized, loaded) machine does not end a step early.
Status ConnectTo(Simulator& sim, rpc::OnDisconnectFunc on_disconnect,
                 const rpc::client::internal::Limits& limits = rpc::client::internal::Limits{}) {
  return rpc::client::internal::ConnectWithLimits(sim.port(), sim.fingerprint(), "demo", sim.token(),
                                                  std::move(on_disconnect), limits);
}

struct ResultCall {
  std::string device_id;
  int service_id = -1;
  int64_t msg_id = 0;
  int64_t result = 0;
};

// First in this file: run alone (as CTest does), the process has never connected.
TEST(RpcClientTest, SendMessageBeforeConnectSendsNothing) {
  bool called = false;
  EXPECT_EQ(rpc::client::SendMessage("", 28, "{}",
                                     [&](const std::string&, uint8_t, int64_t, int64_t) { called = true; }),
            0);
  EXPECT_FALSE(called);
}

// The handler gets the result message's own device and service ids; once the host's stream is gone
// (here: the launcher side closed the channel) the disconnect handler runs and nothing more is sent.
TEST(RpcClientTest, ResultHandlerAndDisconnectHandler) {
  Options options;
  options.result = 77;
  options.result_device_id = "dev-9";
  options.result_service_id = 29;
  options.first_msg_id = 500;
  SimulatorThread st(options);

  // Handlers may finish after the test stopped waiting for them: they own what they touch.
  auto disconnected = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(ConnectTo(st.sim(), [disconnected] { disconnected->set_value(); }).ok());

  auto result = std::make_shared<std::promise<ResultCall>>();
  auto future = result->get_future();
  int64_t msg_id = rpc::client::SendMessage(
      "dev-1", 28, "payload",
      [result](const std::string& device, uint8_t service, int64_t id, int64_t value) {
        result->set_value({device, service, id, value});
      });
  EXPECT_EQ(msg_id, 500);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ResultCall got = future.get();
  EXPECT_EQ(got.device_id, "dev-9");
  EXPECT_EQ(got.service_id, 29);
  EXPECT_EQ(got.msg_id, 500);
  EXPECT_EQ(got.result, 77);

  rpc::client::Disconnect();
  ASSERT_EQ(disconnected->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(rpc::client::SendMessage("", 28, "{}", nullptr), 0);
  rpc::client::Disconnect();  // a second call finds no channel and does nothing
}

// The host hangs up instead of replying: the call fails, nothing is filed, the message id is 0, and
// the end of the host's stream runs the disconnect handler.
TEST(RpcClientTest, FailedCallFilesNothing) {
  Options options;
  options.close_at = CloseAt::kOnSendMessage;
  SimulatorThread st(options);
  auto disconnected = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(ConnectTo(st.sim(), [disconnected] { disconnected->set_value(); }).ok());
  EXPECT_EQ(rpc::client::SendMessage("", 28, "{}", nullptr), 0);
  EXPECT_EQ(disconnected->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  rpc::client::internal::ClientState& state = rpc::client::internal::State();
  MutexLock lock(state.result_lock);
  EXPECT_TRUE(state.results.empty());
}

// Each time limit ends its step with a text that names it.
TEST(RpcClientTest, TimeLimits) {
  {
    SCOPED_TRACE("the tunnel answer");
    Options options;
    options.answer_delay = milliseconds(2000);
    SimulatorThread st(options);
    EXPECT_EQ(ConnectTo(st.sim(), nullptr, ShortLimits()).text(),
              "tunnel handshake answer: timed out after 300 ms");
  }
  {
    SCOPED_TRACE("the host's stream");
    Options options;
    options.open_stream = false;
    SimulatorThread st(options);
    EXPECT_EQ(ConnectTo(st.sim(), nullptr, ShortLimits()).text(),
              "host service stream: timed out after 300 ms");
    // Given up: the session (and with it the connection) is closed, not left waiting.
    rpc::client::internal::ClientState& state = rpc::client::internal::State();
    MutexLock lock(state.state_lock);
    ASSERT_NE(state.session, nullptr);
    EXPECT_TRUE(state.session->IsClosed());
  }
  {
    SCOPED_TRACE("the call");
    Options options;
    options.reply_delay = milliseconds(3000);
    options.result = 3;
    SimulatorThread st(options);
    rpc::client::internal::Limits limits;  // the program's limits for the set-up, a short one for the call
    limits.call = milliseconds(300);
    ASSERT_TRUE(ConnectTo(st.sim(), nullptr, limits).ok());
    auto called = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(rpc::client::SendMessage(
                  "", 28, "{}", [called](const std::string&, uint8_t, int64_t, int64_t) { *called = true; }),
              0);
    // The late reply and the result after it arrive; no handler was filed for them.
    std::this_thread::sleep_for(milliseconds(4500));
    EXPECT_FALSE(called->load());
  }
}

// Broadcasts run each present handler of the action, in list order; other actions and absent
// handlers run nothing. (The launcher files no handlers; the tables are filled here.)
TEST(RpcClientTest, BroadcastAndMessageHandlers) {
  Options options;
  options.send_broadcast = true;
  options.send_on_message = true;
  options.send_result = false;
  SimulatorThread st(options);
  ASSERT_TRUE(ConnectTo(st.sim(), nullptr).ok());

  std::mutex seen_lock;
  std::vector<std::string> seen;  // guarded by seen_lock
  std::condition_variable seen_changed;
  auto note = [&](std::string what) {
    std::lock_guard lock(seen_lock);
    seen.push_back(std::move(what));
    seen_changed.notify_all();
  };
  rpc::client::internal::HandlerTables tables;
  tables.actions["demo-action"] = {
      [&](const std::string& action, const std::string& data) { note("first " + action + " " + data); },
      nullptr, [&](const std::string& action, const std::string&) { note("third " + action); }};
  tables.actions["other"] = {[&](const std::string&, const std::string&) { note("other"); }};
  tables.services[28] = [&](const std::string& device, uint8_t service, const std::string&,
                            const std::string&, const std::string& data) {
    note("message " + device + " " + std::to_string(service) + " " + data);
  };
  rpc::client::internal::ReplaceHandlerTables(std::move(tables));

  EXPECT_EQ(rpc::client::SendMessage("", 28, "{}", nullptr), 1);
  std::unique_lock lock(seen_lock);
  ASSERT_TRUE(seen_changed.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= 3; }));
  std::sort(seen.begin(), seen.end());  // the calls may come in any order
  EXPECT_EQ(seen, (std::vector<std::string>{"first demo-action broadcast from the host simulator",
                                            "message sim-device 28 hello from the host simulator",
                                            "third demo-action"}));
}

}  // namespace
}  // namespace tb::host_sim
