// The RPC client in this process against a small in-process host (testing/mini_host.h): the client
// state's rules, handler arguments, the disconnect handler and the time limits with short values.
// The end-to-end runs of the launcher program are in tools/host_sim.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "framework/mux/mux.h"
#include "framework/rpc/client/callback.h"
#include "framework/rpc/client/client.h"
#include "framework/rpc/client/client_state.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/testing/mini_host.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "platform/testing/thread_faults.h"
#include "platform/testing/thread_stacks.h"
#include "platform/thread.h"

// The client state is process-wide and never destroyed (the program ends with
// std::_Exit), so their threads are never joined; ThreadSanitizer would report them at a normal exit.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name is the sanitizer's hook
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace tb::rpc::client {
namespace {

using std::chrono::milliseconds;
using testing::kMustHappen;
using testing::MiniHost;

// First in this file: run alone (as CTest does), the process has never connected.
TEST(RpcClientTest, SendMessageBeforeConnectSendsNothing) {
  bool called = false;
  EXPECT_EQ(SendMessage("", 28, "{}", [&](const std::string&, uint8_t, int64_t, int64_t) { called = true; }),
            0);
  EXPECT_FALSE(called);
}

// Threads of this process.
size_t ThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// True once the process is back to `count` threads (threads on their way out take a moment).
bool ThreadCountComesBackTo(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kMustHappen;
  while (ThreadCount() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// A thread that cannot start fails Connect with the start's error, whichever of Connect's four starts
// it is: no later start is tried, what Connect started is closed and joined (no thread is left), the client
// is not connected, and nothing ends the process. Then a Connect with threads to be had works.
TEST(RpcClientTest, AThreadThatCannotStartFailsConnect) {
  struct Row {
    const char* thread;
    int64_t nth_start;
  };
  const Row rows[] = {
      {"mux receive loop", 1},
      {"mux keep-alive", 2},
      {"rpc reply reader", 3},
      {"rpc serving thread", 4},
  };
  // A runtime that starts a helper thread with the process's first thread (ThreadSanitizer does) has
  // it before the count is taken.
  std::thread([] {}).join();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.thread);
    const size_t threads_before = ThreadCount();
    {
      MiniHost host({});
      std::atomic<bool> disconnected{false};
      Status connected;
      {
        platform::testing::FailThreadStartsFrom fail(row.nth_start);
        connected = host.Connect([&disconnected] { disconnected.store(true); });
        EXPECT_EQ(fail.starts(), row.nth_start);
      }
      EXPECT_EQ(connected.text(),
                std::string("start thread ") + row.thread + ": " + platform::testing::InjectedStartFailure());
      EXPECT_EQ(SendMessage("", 28, "{}", nullptr), 0);
      EXPECT_FALSE(disconnected.load());  // never connected, so never disconnected
    }
    EXPECT_TRUE(ThreadCountComesBackTo(threads_before))
        << ThreadCount() << " threads, " << threads_before << " before";
  }
  MiniHost host({.msg_id = 3});
  ASSERT_TRUE(host.Connect().ok());
  EXPECT_EQ(SendMessage("", 28, "{}", nullptr), 3);
  Disconnect();
}

// What the connection's threads use of their stacks through a whole hand-off and the host's calls
// (a result with its handler, a broadcast, a message of 64 KiB): under 32 KiB each (times the
// sanitized builds' factor), a quarter of the 128 KiB that the receive loop and the keep-alive timer
// are started with. The reply reader and the serving thread, started with 512 KiB, also decode what
// the peer nests: the decoder's deepest path is held to 96 KiB in the codec's tests, so that these
// two stay within a quarter of theirs too (docs/limits.md).
TEST(RpcClientTest, ConnectionThreadsUseAQuarterOfTheirStacks) {
  const size_t budget = size_t{32} * 1024 * platform::kSanitizedStackFactor;
  const char* const threads[] = {"mux receive loop", "mux keep-alive", "rpc reply reader",
                                 "rpc serving thread"};
  platform::testing::MeasureThreadStacks measure;
  {
    MiniHost host({.msg_id = 12});
    ASSERT_TRUE(host.Connect().ok());
    std::atomic<bool> handled{false};
    ASSERT_EQ(SendMessage("", 28, "{}",
                          [&handled](const std::string&, uint8_t, int64_t, int64_t) { handled.store(true); }),
              12);
    EXPECT_EQ(host.SendResult(12, 1), "");
    EXPECT_EQ(host.CallLauncher("OnBroadcast", BroadcastMessage{"s-1", "action", "payload"}), "");
    WebsocketMessage big;
    big.Data = std::string(size_t{64} << 10, 'm');
    EXPECT_EQ(host.CallLauncher("OnMessage", big), "");
    Disconnect();
  }
  for (const char* thread : threads) {
    std::optional<size_t> used;
    for (auto until = std::chrono::steady_clock::now() + kMustHappen;
         !(used = measure.PeakOf(thread)) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(used.has_value()) << thread << " never ended";
    std::printf("%s: %zu bytes of stack\n", thread, *used);
    EXPECT_LT(*used, budget) << thread;
  }
}

// Counts the runs of a result handler, by message id.
struct Runs {
  std::mutex mu;  // guards ids
  std::condition_variable changed;
  std::vector<int64_t> ids;

  OnMessageResultFunc Handler() {
    return [this](const std::string&, uint8_t, int64_t msg_id, int64_t) {
      std::lock_guard lock(mu);
      ids.push_back(msg_id);
      changed.notify_all();
    };
  }
  bool WaitFor(int64_t msg_id) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kMustHappen,
                            [&] { return std::find(ids.begin(), ids.end(), msg_id) != ids.end(); });
  }
  std::vector<int64_t> seen() {
    std::lock_guard lock(mu);
    return ids;
  }
};

// A handler filed on one connection never runs for a result that a later connection's host sends
// under the same message id: Connect starts the result table empty, as it does the other tables.
TEST(RpcClientState, ConnectStartsWithAnEmptyResultTable) {
  Runs first_runs;
  {
    MiniHost first({.msg_id = 7});
    ASSERT_TRUE(first.Connect().ok());
    ASSERT_EQ(SendMessage("", 28, "{}", first_runs.Handler()), 7);
    Disconnect();
  }
  MiniHost second({.msg_id = 8});
  ASSERT_TRUE(second.Connect().ok());
  EXPECT_EQ(second.SendResult(7, 1), "");  // answered true, and nothing filed under 7 runs
  Runs second_runs;
  ASSERT_EQ(SendMessage("", 28, "{}", second_runs.Handler()), 8);
  EXPECT_EQ(second.SendResult(8, 1), "");
  EXPECT_TRUE(second_runs.WaitFor(8));
  // Handlers run in call order on the one serving thread: the run for 7, had there been one, came first.
  EXPECT_TRUE(first_runs.seen().empty()) << "the first connection's handler ran on the second";
  Disconnect();
}

// A result call that comes while SendMessage's own call is out waits for the call's handler, but
// never holds up the host's stream: 6 MiB of calls behind it (more than the session's whole receive
// budget) are read and answered, and so is the result call itself, before the host replies to
// SendMessage; the result then reaches its handler once that is filed.
TEST(RpcClientState, CallsBehindAWaitingResultAreAnsweredAtOnce) {
  MiniHost host({.msg_id = 9, .result_first = true, .calls_behind_result = 96});
  ASSERT_TRUE(host.Connect().ok());
  Runs runs;
  auto sent = std::async(std::launch::async, [&] { return SendMessage("", 28, "{}", runs.Handler()); });
  ASSERT_EQ(sent.wait_for(kMustHappen), std::future_status::ready) << "SendMessage never returned";
  EXPECT_EQ(sent.get(), 9);
  EXPECT_EQ(host.CallsAnsweredBeforeReply(), 96) << "the host's stream stopped behind the result call";
  EXPECT_EQ(host.ResultCallAnswer(), "");
  EXPECT_TRUE(runs.WaitFor(9)) << "the early result lost its handler";
  EXPECT_EQ(runs.seen(), std::vector<int64_t>{9});
  Disconnect();
}

// The host sends the result before it replies to SendMessage: both complete, and the result finds
// its handler once it is filed. Results for other message ids ahead of the real one never cost it its
// handler, however many there are (with parking full, the result call waits for the result lock).
TEST(RpcClientState, AResultBeforeTheReplyFindsItsHandler) {
  for (int others : {0, 1, 1024, 4000}) {
    SCOPED_TRACE(std::to_string(others) + " results for other ids first");
    MiniHost host({.msg_id = 9, .result_first = true, .other_results_first = others});
    ASSERT_TRUE(host.Connect().ok());
    Runs runs;
    auto sent = std::async(std::launch::async, [&] { return SendMessage("", 28, "{}", runs.Handler()); });
    ASSERT_EQ(sent.wait_for(kMustHappen), std::future_status::ready) << "SendMessage never returned";
    EXPECT_EQ(sent.get(), 9);
    EXPECT_EQ(host.ResultCallAnswer(), "");
    EXPECT_TRUE(runs.WaitFor(9)) << "the result that overtook the reply was dropped";
    EXPECT_EQ(runs.seen(), std::vector<int64_t>{9});
    Disconnect();
  }
}

// What a host must do to cost a result that overtakes SendMessage's reply: send more than the parking
// budget of other results before it (so that it cannot park) and more than the session's receive
// budget (4 MiB) of calls behind it, ahead of the reply (so that the reply is never read). Either alone
// costs nothing; a single result larger than the parking budget parks.
TEST(RpcClientState, WhatItTakesToCostAnEarlyResult) {
  struct Row {
    const char* name;
    int other_results_first;
    size_t device_id_size;
    int calls_behind;  // of 64 KiB each
    int64_t sent;      // SendMessage's return
    bool delivered;
  };
  const Row rows[] = {
      {"one result larger than the parking budget, 6 MiB behind it", 0, internal::kParkedResultsBudget + 1,
       96, 9, true},
      {"parking full, 2 MiB behind the result", 1024, 0, 32, 9, true},
      {"parking full, 6 MiB behind the result", 1024, 0, 96, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MiniHost host({.msg_id = 9,
                   .result_first = true,
                   .calls_behind_result = row.calls_behind,
                   .other_results_first = row.other_results_first,
                   .result_device_id_size = row.device_id_size});
    internal::Limits limits;
    limits.call = milliseconds(7000);  // past the host's 5 s wait for the calls behind the result
    ASSERT_TRUE(host.Connect(nullptr, limits).ok());
    auto device_ids = std::make_shared<std::promise<std::string>>();
    auto device_id = device_ids->get_future();
    auto sent = std::async(std::launch::async, [&] {
      return SendMessage("", 28, "{}", [device_ids](const std::string& device, uint8_t, int64_t, int64_t) {
        device_ids->set_value(device);
      });
    });
    ASSERT_EQ(sent.wait_for(kMustHappen), std::future_status::ready) << "SendMessage never returned";
    EXPECT_EQ(sent.get(), row.sent);
    if (row.delivered) {
      ASSERT_EQ(device_id.wait_for(kMustHappen), std::future_status::ready) << "the early result was lost";
      EXPECT_EQ(device_id.get(), std::string(row.device_id_size, 'd'));
    } else {
      EXPECT_TRUE(internal::State().results.FiledIds().empty());
      EXPECT_EQ(device_id.wait_for(milliseconds(200)), std::future_status::timeout);
    }
    Disconnect();
  }
}

// Disconnect lets the replies of the host's calls that are being served reach the host before it
// closes the connection: the run ends as soon as the result handler has run, which for a result that
// overtook SendMessage's reply happens on SendMessage's thread while the serving thread may still be
// writing the result call's reply. A call that takes a few milliseconds stands in for that reply here.
TEST(RpcClientState, DisconnectLetsTheRepliesBeingServedOut) {
  MiniHost host({.msg_id = 1});
  ASSERT_TRUE(host.Connect().ok());
  auto entered = std::make_shared<std::promise<void>>();
  framing::Service slow;
  slow.Method<bool, bool>("Slow", [entered](const bool&, bool* reply) {
    entered->set_value();
    std::this_thread::sleep_for(milliseconds(5));  // well inside the drain limit
    *reply = true;
    return Status::Ok();
  });
  {
    Guarded<internal::Links>::Access links(internal::State().links);
    ASSERT_NE(links->rpc_server, nullptr);
    ASSERT_TRUE(links->rpc_server->RegisterService("test", std::move(slow)).ok());
  }
  auto answer = std::async(std::launch::async, [&] { return host.Call("test.Slow", true); });
  ASSERT_EQ(entered->get_future().wait_for(kMustHappen), std::future_status::ready);
  Disconnect();
  ASSERT_EQ(answer.wait_for(kMustHappen), std::future_status::ready);
  EXPECT_EQ(answer.get(), "") << "the reply being written was cut off";
}

// A handler runs on the serving thread after its call's reply: the host's result call is answered
// while the handler is still held, and a held handler makes no thread.
TEST(RpcClientState, ResultCallIsAnsweredBeforeItsHandlerRuns) {
  MiniHost host({.msg_id = 11});
  ASSERT_TRUE(host.Connect().ok());
  std::mutex mu;
  std::condition_variable changed;
  bool open = false;     // guarded by mu
  bool entered = false;  // guarded by mu
  auto held = [&](const std::string&, uint8_t, int64_t, int64_t) {
    std::unique_lock lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait_for(lock, kMustHappen, [&] { return open; });
  };
  ASSERT_EQ(SendMessage("", 28, "{}", held), 11);
  EXPECT_EQ(host.SendResult(11, 1), "") << "the reply waited for the handler";
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kMustHappen, [&] { return entered; })) << "the handler never ran";
    open = true;
  }
  changed.notify_all();
  Disconnect();
}

struct ResultCall {
  std::string device_id;
  int service_id = -1;
  int64_t msg_id = 0;
  int64_t result = 0;
};

// The handler gets the result message's own device and service ids; once the host's stream is gone
// (here: the launcher side closed the channel) the disconnect handler runs and nothing more is sent.
TEST(RpcClientTest, ResultHandlerAndDisconnectHandler) {
  MiniHost host({.msg_id = 500});
  // Handlers may finish after the test stopped waiting for them: they own what they touch.
  auto disconnected = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(host.Connect([disconnected] { disconnected->set_value(); }).ok());

  auto result = std::make_shared<std::promise<ResultCall>>();
  auto future = result->get_future();
  int64_t msg_id =
      SendMessage("dev-1", 28, "payload",
                  [result](const std::string& device, uint8_t service, int64_t id, int64_t value) {
                    result->set_value({device, service, id, value});
                  });
  EXPECT_EQ(msg_id, 500);
  EXPECT_EQ(host.SendResult(500, 77, "dev-9", 29), "");
  ASSERT_EQ(future.wait_for(kMustHappen), std::future_status::ready);
  ResultCall got = future.get();
  EXPECT_EQ(got.device_id, "dev-9");
  EXPECT_EQ(got.service_id, 29);
  EXPECT_EQ(got.msg_id, 500);
  EXPECT_EQ(got.result, 77);

  Disconnect();
  ASSERT_EQ(disconnected->get_future().wait_for(kMustHappen), std::future_status::ready);
  EXPECT_EQ(SendMessage("", 28, "{}", nullptr), 0);
  Disconnect();  // a second call finds no channel and does nothing
}

// The host hangs up instead of replying: the call fails, nothing is filed, the message id is 0, and
// the end of the host's stream runs the disconnect handler.
TEST(RpcClientTest, FailedCallFilesNothing) {
  MiniHost host({.close_on_send = true});
  auto disconnected = std::make_shared<std::promise<void>>();
  ASSERT_TRUE(host.Connect([disconnected] { disconnected->set_value(); }).ok());
  EXPECT_EQ(SendMessage("", 28, "{}", nullptr), 0);
  EXPECT_EQ(disconnected->get_future().wait_for(kMustHappen), std::future_status::ready);
  EXPECT_TRUE(internal::State().results.FiledIds().empty());
  Disconnect();
}

// Limits short enough for a test to wait them out.
internal::Limits ShortLimits() {
  internal::Limits limits;
  limits.dial = milliseconds(5000);
  limits.answer = milliseconds(300);
  limits.host_stream = milliseconds(300);
  limits.call = milliseconds(300);
  return limits;
}

// Each time limit ends its step with a text that names it.
TEST(RpcClientTest, TimeLimits) {
  {
    SCOPED_TRACE("the tunnel answer");
    MiniHost host({.answer_delay = milliseconds(2000)});
    EXPECT_EQ(host.Connect(nullptr, ShortLimits()).text(), "tunnel handshake answer: timed out after 300 ms");
  }
  {
    SCOPED_TRACE("the host's stream");
    MiniHost host({.open_stream = false});
    EXPECT_EQ(host.Connect(nullptr, ShortLimits()).text(), "host service stream: timed out after 300 ms");
    // Given up: the session and the connection were ended before Connect returned, not left waiting.
    // Nothing keeps the session, so its destructor has closed it and joined its receive loop and
    // keep-alive timer: no thread of it is still on its way out when the run ends right after.
    Guarded<internal::Links>::Access links(internal::State().links);
    EXPECT_EQ(links->session, nullptr) << "the failed Connect left its session running";
    EXPECT_EQ(links->channel, nullptr) << "the failed Connect left its connection open";
  }
  {
    SCOPED_TRACE("the call");
    MiniHost host({.msg_id = 3, .reply_delay = milliseconds(1500)});
    internal::Limits limits;  // the program's limits for the set-up, a short one for the call
    limits.call = milliseconds(300);
    ASSERT_TRUE(host.Connect(nullptr, limits).ok());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SendMessage("", 28, "{}", [](const std::string&, uint8_t, int64_t, int64_t) {}), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1500))
        << "the call outlived its limit";
    internal::ClientState& state = internal::State();
    EXPECT_TRUE(state.results.FiledIds().empty()) << "a handler was filed for a call that timed out";
    {
      Guarded<internal::Links>::Access links(state.links);
      ASSERT_NE(links->session, nullptr);
      EXPECT_TRUE(links->session->IsClosed()) << "the session outlived the call's limit";
    }
  }
}

// Broadcasts run each present handler of the action, in list order; other actions and absent
// handlers run nothing. (The launcher files no handlers; the tables are filled here.)
TEST(RpcClientTest, BroadcastAndMessageHandlers) {
  MiniHost host({.msg_id = 1});
  ASSERT_TRUE(host.Connect().ok());
  std::mutex seen_lock;
  std::vector<std::string> seen;  // guarded by seen_lock
  auto note = [&](std::string what) {
    std::lock_guard lock(seen_lock);
    seen.push_back(std::move(what));
  };
  internal::HandlerTables tables;
  tables.actions["demo-action"] = {
      [&](const std::string& action, const std::string& data) { note("first " + action + " " + data); },
      nullptr, [&](const std::string& action, const std::string&) { note("third " + action); }};
  tables.actions["other"] = {[&](const std::string&, const std::string&) { note("other"); }};
  tables.services[28] = [&](const std::string& device, uint8_t service, const std::string&,
                            const std::string&, const std::string& data) {
    note("message " + device + " " + std::to_string(service) + " " + data);
  };
  internal::ReplaceHandlerTables(std::move(tables));

  EXPECT_EQ(host.CallLauncher("OnBroadcast", BroadcastMessage{"s-1", "demo-action", "payload"}), "");
  WebsocketMessage message;
  message.DeviceId = "dev";
  message.ServiceId = 28;
  message.Data = "hello";
  EXPECT_EQ(host.CallLauncher("OnMessage", message), "");
  // A last call: once it is answered, the handlers of the earlier calls have run (they run on the
  // serving thread after their own call's reply, before the next call is read).
  EXPECT_EQ(host.CallLauncher("OnBroadcast", BroadcastMessage{"s-1", "nobody", ""}), "");
  std::lock_guard lock(seen_lock);
  EXPECT_EQ(seen, (std::vector<std::string>{"first demo-action payload", "third demo-action",
                                            "message dev 28 hello"}));
  Disconnect();
}

}  // namespace
}  // namespace tb::rpc::client
