// End to end: the launcher binary, started as a process with a hand-off link, against the host
// simulator running in this test. Each run must exit with status 0 within its time bound, write
// nothing to standard error (the panic file stays empty) and leave the expected log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "framework/rpc/client/fingerprint.h"
#include "tools/host_sim/e2e_fixture.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using testing::HasLogLine;

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;  // ThreadSanitizer's own background thread
#else
constexpr int kSanitizerThreads = 0;
#endif

std::string Port(Simulator& sim) { return std::to_string(sim.port()); }

// A complete hand-off, in the variations the host may choose: every log line of the connection, the
// message and the result appears with its level and tag.
TEST(HandoffTest, ResultIsLogged) {
  struct Row {
    const char* name;
    Options options;
  };
  Options plain;
  plain.result = 42;
  Options coalesced = plain;  // the session's first frame arrives in the same read as the answer
  coalesced.answer_with_first_frame = true;
  Options result_first = plain;  // the result overtakes the reply to SendMessage
  result_first.result_first = true;
  Options delayed = plain;
  delayed.result_delay = milliseconds(1500);
  const Row rows[] = {{"plain", plain},
                      {"answer with the first frame", coalesced},
                      {"result before the reply", result_first},
                      {"result after 1.5 s", delayed}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(row.options);
    ASSERT_TRUE(st.ok());
    testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(20000));
    Observed seen = st.Finish();
    const std::string& log = run.log;
    const std::string fp = st.sim().fingerprint();

    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", "connect to pairdesk rpc port:" + Port(st.sim())));
    const std::string verify_line =
        std::string("VerifyConnection fp: ").append(fp).append(", remote fp: ").append(fp);
    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", verify_line));
    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", "OpenStream Id:3"));
    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", "AcceptStream Id:2"));
    ASSERT_EQ(seen.messages.size(), 1u);
    const rpc::WebsocketMessage& msg = seen.messages[0];
    EXPECT_TRUE(
        HasLogLine(log, 'D', "RpcClient", "Connect to prot:" + Port(st.sim()) + " success. sid:" + msg.Sid));
    EXPECT_TRUE(HasLogLine(log, 'D', "lancher", "connect to tb rpc server success"));
    // main, the log consumer, the session's receive loop and keep-alive timer, the reply reader and
    // the serving thread (sampled, so a count can only be missed, never invented)
    EXPECT_LE(run.peak_threads, 6 + kSanitizerThreads) << testing::Summary(run);
    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", "SendMessage to , serviceId: 28"));
    EXPECT_TRUE(HasLogLine(log, 'D', "RpcClient", "OnMessageResult msgId:1, result:42"));
    EXPECT_TRUE(HasLogLine(log, 'D', "lancher", "Send code result:42"));
    EXPECT_TRUE(HasLogLine(log, 'D', "lancher", "tb rpc disconnect"));
    EXPECT_EQ(testing::CountLines(log, "Send code timeout"), 0);

    // What reached the host: the account command for service 28 under the session id.
    EXPECT_FALSE(msg.Sid.empty());
    EXPECT_EQ(msg.ServiceId, 28);
    EXPECT_EQ(msg.DeviceId, "");
    EXPECT_EQ(msg.Data, "{\"cmd\":\"code\",\"data\":\"demo-code\",\"ctx\":\"" + st.sim().state() + "\"}");
    EXPECT_EQ(msg.MsgId, 0);
    EXPECT_EQ(msg.Result, 0);
    EXPECT_EQ(run.panic_files.size(), 1U);
  }
}

// Crash capture lasts until the process ends, and nothing removes the panic file: each run that starts
// the log leaves one, empty when nothing reached standard error, under a number of its own.
TEST(HandoffTest, EveryRunLeavesItsOwnPanicFile) {
  std::string app_data;
  for (const char* number : {"001", "002"}) {
    SCOPED_TRACE(number);
    Options options;
    options.result = 7;
    SimulatorThread st(options);
    ASSERT_TRUE(st.ok());
    testing::LaunchOptions launch;
    launch.app_data = app_data;  // the second run shares the first one's folder
    testing::LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), milliseconds(20000), launch);
    st.Finish();
    app_data = run.app_data;
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:7"));
    ASSERT_FALSE(run.panic_files.empty());
    EXPECT_TRUE(
        std::regex_match(run.panic_files.back(),
                         std::regex(std::string(R"(\d{4}-\d\d-\d\d_demo_panic_)") + number + R"(\.log)")))
        << run.panic_files.back();
    EXPECT_EQ(run.panic_files.size(), number == std::string("001") ? 1U : 2U);
    EXPECT_EQ(run.panic, "");
  }
}

// The callbacks the launcher serves besides the result: OnMessage is logged, OnBroadcast answered
// quietly, and a second result for the same message id finds no handler any more.
TEST(HandoffTest, OtherCallbacksAndDuplicateResult) {
  Options options;
  options.result = 5;
  options.send_on_message = true;
  options.send_broadcast = true;
  options.result_count = 2;
  options.result_delay = milliseconds(200);
  SimulatorThread st(options);
  ASSERT_TRUE(st.ok());
  testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(20000));
  st.Finish();
  EXPECT_TRUE(HasLogLine(run.log, 'D', "RpcClient", "OnMessage hello from the host simulator"));
  EXPECT_EQ(testing::CountLines(run.log, "Send code result:5"), 1);
}

// Without a result the launcher gives up five seconds after SendMessage returned.
TEST(HandoffTest, NoResultTimesOutAfterFiveSeconds) {
  struct Row {
    const char* name;
    Options options;
  };
  Options none;
  none.send_result = false;
  Options late;
  late.result_delay = milliseconds(6500);
  late.result = 9;
  Options hang_up;  // the host drops the connection instead of replying: SendMessage returns 0
  hang_up.close_at = CloseAt::kOnSendMessage;
  const Row rows[] = {
      {"no result", none}, {"result after 6.5 s", late}, {"host hangs up on SendMessage", hang_up}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(row.options);
    ASSERT_TRUE(st.ok());
    testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(25000));
    EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
    EXPECT_EQ(testing::CountLines(run.log, "Send code result"), 0);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    EXPECT_GE(run.elapsed, milliseconds(5000));
    st.sim().Stop();
  }
}

// A certificate other than the pinned one ends the run at the dial, before any application byte.
TEST(HandoffTest, PinMismatchIsRefused) {
  Options options;
  options.wrong_certificate = true;
  SimulatorThread st(options);
  ASSERT_TRUE(st.ok());
  testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(15000));
  Observed seen = st.Finish();
  const std::string expected = st.sim().fingerprint();
  // The served certificate's fingerprint is the one the log shows as remote.
  const std::string marker = "VerifyConnection fp: " + expected + ", remote fp: ";
  size_t at = run.log.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string computed = run.log.substr(at + marker.size(), 44);
  EXPECT_NE(computed, expected);
  EXPECT_TRUE(
      HasLogLine(run.log, 'E', "lancher",
                 "connect to tb rpc server error:fingerprint verify error: " + computed + "!=" + expected));
  EXPECT_EQ(seen.tls_handshakes, 0);
  EXPECT_EQ(seen.failed_tls_handshakes, 1);
  EXPECT_NE(seen.last_tls_error.find("bad certificate"), std::string::npos) << seen.last_tls_error;
  EXPECT_EQ(seen.tunnel_requests, 0);
  EXPECT_EQ(testing::CountLines(run.log, "tb rpc disconnect"), 0);
}

// Answers the launcher must refuse: it logs the failure, closes the channel and sends nothing more.
TEST(HandoffTest, RefusedAnswers) {
  struct Row {
    const char* name;
    Options options;
    bool wrong_token;
  };
  Options ok_status;
  ok_status.status_text = "200 OK";
  Options trailing_space;
  trailing_space.status_text = "200 Connected to Go RPC ";
  Options no_sid;
  no_sid.send_sid = false;
  const Row rows[] = {{"status 200 OK", ok_status, false},
                      {"status text with a trailing space", trailing_space, false},
                      {"no sid", no_sid, false},
                      {"wrong token: the host refuses", Options{}, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(row.options);
    ASSERT_TRUE(st.ok());
    std::string link;
    if (row.wrong_token) {
      rpc::Context context{st.sim().port(), st.sim().fingerprint(), "demo", "not-the-token", 0};
      link = "tetherbridge:authcode?state=" + EncodeBase64Url(ContextJson(context)) + "&code=x";
    }
    testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(15000), link);
    Observed seen = st.Finish();
    EXPECT_TRUE(HasLogLine(run.log, 'W', "RpcClient", "Connect to prot:" + Port(st.sim()) + " fail."));
    EXPECT_TRUE(
        HasLogLine(run.log, 'E', "lancher", "connect to tb rpc server error:sid is null or resp status err"));
    EXPECT_EQ(seen.bytes_after_refusal, 0);
    EXPECT_TRUE(seen.messages.empty());
    EXPECT_EQ(testing::CountLines(run.log, "tb rpc disconnect"), 0);
  }
}

// The host hanging up at each step before the session: the launcher logs the failure and ends at once.
TEST(HandoffTest, HostClosesEarly) {
  struct Row {
    const char* name;
    CloseAt close_at;
    const char* rpc_client_line;  // the RpcClient line that names the step, or nullptr
    char level;
  };
  const Row rows[] = {
      {"after the TLS handshake", CloseAt::kAfterTls, "Connect to prot:%p fail.", 'W'},
      {"after the request", CloseAt::kAfterRequest, "Connect to prot:%p fail.", 'W'},
      {"after the answer", CloseAt::kAfterAnswer, nullptr, 'E'},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options;
    options.close_at = row.close_at;
    SimulatorThread st(options);
    ASSERT_TRUE(st.ok());
    testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(15000));
    st.Finish();
    if (row.rpc_client_line != nullptr) {
      std::string line = row.rpc_client_line;
      line.replace(line.find("%p"), 2, Port(st.sim()));
      EXPECT_TRUE(HasLogLine(run.log, row.level, "RpcClient", line));
    } else {
      // The session fails while waiting for the host's stream.
      EXPECT_EQ(testing::CountLines(run.log, "accept strerm fail:") +
                    testing::CountLines(run.log, "open strerm fail:"),
                1);
    }
    EXPECT_EQ(testing::CountLines(run.log, "connect to tb rpc server error:"), 1);
    EXPECT_EQ(testing::CountLines(run.log, "connect to tb rpc server success"), 0);
    EXPECT_LT(run.elapsed, milliseconds(5000));  // no time limit had to run out
  }
}

// A host that never opens its stream: the launcher stops waiting at its time limit.
TEST(HandoffTest, HostNeverOpensItsStream) {
  Options options;
  options.open_stream = false;
  SimulatorThread st(options);
  ASSERT_TRUE(st.ok());
  testing::LauncherRun run = RunAgainst(st.sim(), milliseconds(30000));
  EXPECT_TRUE(HasLogLine(run.log, 'E', "RpcClient",
                         "accept strerm fail:host service stream: timed out after 10000 ms"));
  EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher",
                         "connect to tb rpc server error:host service stream: timed out after 10000 ms"));
  EXPECT_GE(run.elapsed, milliseconds(10000));
}

// Nobody listening: the dial's error is the run's error line.
TEST(HandoffTest, NothingListening) {
  uint16_t port = 0;
  std::string fp;
  {
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    port = st.sim().port();
    fp = st.sim().fingerprint();
  }  // closed again: the port is free
  rpc::Context context{port, fp, "demo", "token", 0};
  const std::string link = "tetherbridge:authcode?state=" + EncodeBase64Url(ContextJson(context)) + "&code=x";
  testing::LauncherRun run = testing::RunLauncher(kLauncher, link, milliseconds(15000));
  ExpectSoundRun(run, milliseconds(15000));
  EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher",
                         "connect to tb rpc server error:dial tcp 127.0.0.1:" + std::to_string(port) +
                             ": connect: Connection refused"))
      << run.log;
}

}  // namespace
}  // namespace tb::host_sim
