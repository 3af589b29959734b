// End to end against a hostile host service: broken frames, lying lengths, floods of data, calls and
// definitions, silence, a host that stops reading, garbage replies, text that imitates log lines and
// broken TLS; and against hostile links (module names of tens of thousands of characters). Whatever
// the host or the link does, the launcher must end by itself with status 0 within 30 s, say in its log
// why, never write to standard error, never log a secret, and stay within a fixed budget: less than
// 32 MiB of resident memory and fewer than 32 threads at any time. Every test runs twice: with the
// test process's main-thread stack limit (8 MiB on Linux) and with 2 MiB, what the main thread of a
// Windows program gets. Each run prints one line with its exit, time, peak memory and peak threads.
// The rows of a table run side by side (each with its own simulator and launcher process), so that
// the waits on the launcher's time limits overlap.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tools/host_sim/e2e_fixture.h"
#include "tools/host_sim/raw_tcp_host.h"
#include "tools/host_sim/simulator.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using testing::CountLines;
using testing::HasLogLine;
using testing::LauncherRun;
using testing::LaunchOptions;

constexpr milliseconds kBound(30000);  // every run ends within this, whatever the host does
// A run that the launcher's own limits end (the call's 10 s, then the result's 5 s) ends within this.
constexpr milliseconds kCallAndResultBound(20000);

// The launcher's fixed budget, whatever its peer does.
constexpr long kMaxPeakRssKib = 32L * 1024;
constexpr int kMaxThreads = 32;

// The main thread's stack limit of every launcher run in a test.
struct Stack {
  const char* name;
  std::optional<uint64_t> bytes;  // none: the test process's own
};

void PrintTo(const Stack& stack, std::ostream* out) { *out << stack.name; }

class HostileTest : public ::testing::TestWithParam<Stack> {
 protected:
  LaunchOptions Launch() const {
    LaunchOptions launch;
    launch.stack_limit_bytes = GetParam().bytes;
    return launch;
  }
};

INSTANTIATE_TEST_SUITE_P(Stacks, HostileTest,
                         ::testing::Values(Stack{"DefaultStack", std::nullopt},
                                           Stack{"Stack2MiB", uint64_t{2} << 20}),
                         [](const ::testing::TestParamInfo<Stack>& param) {
                           return std::string(param.param.name);
                         });

// Prints the run's figures and holds it to the budget. A sanitizer's shadow memory and quarantine
// hide the launcher's own use, so memory is only printed there.
void ExpectWithinBudget(const std::string& name, const LaunchOptions& launch, const LauncherRun& run) {
  std::printf("hostile %s (%s stack): %s\n", name.c_str(), launch.stack_limit_bytes ? "2 MiB" : "default",
              testing::Summary(run).c_str());
  (void)std::fflush(stdout);
  EXPECT_LT(run.peak_threads, kMaxThreads) << name;
  if (!kSanitized) {
    EXPECT_LT(run.peak_rss_kib, kMaxPeakRssKib) << name;
  }
}

struct Case {
  std::string name;
  Options options;
};

Options HostileOptions(Hostile script) {
  Options options;
  options.hostile = script;
  options.code = "hostile-authorization-code-5f1e";  // long enough to be found if it leaks
  return options;
}

Case HostileCase(Hostile script) { return {std::string(HostileName(script)), HostileOptions(script)}; }

struct Outcome {
  LauncherRun run;
  std::string port;
  std::string fingerprint;  // the one the link names
  Observed seen;
};

// A raw TCP host with its trace in a scratch file that is shown when a test fails.
class RawHostThread {
 public:
  explicit RawHostThread(RawTcpMode mode) {
    auto host = RawTcpHost::Start(mode, trace_.trace());
    EXPECT_TRUE(host.ok()) << host.status().text();
    if (host.ok()) host_ = std::move(host).value();
  }
  ~RawHostThread() {
    host_.reset();  // joins its thread, the last writer of the trace
    if (::testing::Test::HasFailure())
      (void)std::fprintf(stderr, "--- raw host trace ---\n%s", trace_.Text().c_str());
  }
  RawHostThread(const RawHostThread&) = delete;  // owns a file and a host thread
  RawHostThread& operator=(const RawHostThread&) = delete;

  bool ok() const { return host_ != nullptr; }
  RawTcpHost& host() { return *host_; }

 private:
  ScratchTrace trace_;  // first: the host writes to it until it is destroyed
  std::unique_ptr<RawTcpHost> host_;
};

// Runs the launcher once against each simulator configuration, all at the same time, and returns what
// each run left, in the order given. Every run is held to the budget (ExpectWithinBudget); the tests
// hold them to the rules of ExpectSoundRun.
std::vector<Outcome> RunSideBySide(const std::vector<Case>& cases, const LaunchOptions& launch) {
  std::vector<std::unique_ptr<SimulatorThread>> sims;
  sims.reserve(cases.size());
  for (const Case& c : cases) sims.push_back(std::make_unique<SimulatorThread>(c.options));
  std::vector<std::future<LauncherRun>> runs;
  for (auto& st : sims) {
    if (!st->ok()) return {};
    runs.push_back(std::async(std::launch::async, [&st, &launch] {
      return testing::RunLauncher(kLauncher, st->sim().url(), kBound, launch);
    }));
  }
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < sims.size(); ++i) {
    Outcome o{runs[i].get(), std::to_string(sims[i]->sim().port()), sims[i]->sim().fingerprint(), {}};
    sims[i]->sim().Stop();  // a host still waiting gives up now
    o.seen = sims[i]->Finish();
    ExpectWithinBudget(cases[i].name, launch, o.run);
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

// A raw TCP host's run, held to the budget.
LauncherRun RunAgainstRawHost(const std::string& name, RawHostThread& raw, const LaunchOptions& launch) {
  LauncherRun run = testing::RunLauncher(kLauncher, raw.host().url(), kBound, launch);
  ExpectWithinBudget(name, launch, run);
  return run;
}

// The log of a failed test; of a flooded run's log (tens of thousands of lines), its head and tail.
void ShowLogOnFailure(const LauncherRun& run) {
  if (!::testing::Test::HasFailure()) return;
  constexpr size_t kHead = size_t{32} * 1024;
  constexpr size_t kTail = size_t{16} * 1024;
  if (run.log.size() <= kHead + kTail) {
    (void)std::fprintf(stderr, "--- launcher log ---\n%s", run.log.c_str());
    return;
  }
  (void)std::fprintf(stderr, "--- launcher log (%zu bytes; head and tail) ---\n%s\n[...]\n%s", run.log.size(),
                     run.log.substr(0, kHead).c_str(), run.log.substr(run.log.size() - kTail).c_str());
}

// The run ended with the real result, logged once, and no timeout.
void ExpectResultLoggedOnce(const LauncherRun& run) {
  EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:" + std::to_string(kHostileResult)));
  EXPECT_EQ(CountLines(run.log, "Send code result:"), 1);
  EXPECT_EQ(CountLines(run.log, "Send code timeout"), 0);
}

// The session breaks before the host's stream exists: Connect fails with the multiplexer's error,
// at once (no time limit has to run out).
TEST_P(HostileTest, BrokenFramesEndTheConnect) {
  struct Row {
    Hostile script;
    const char* error;
  };
  const Row rows[] = {
      {Hostile::kBadVersion, "invalid protocol"},
      {Hostile::kBadCommand, "invalid protocol"},
      {Hostile::kNoopWithPayload, "invalid protocol"},  // its length lies: the bytes become a header
      {Hostile::kWindowUpdateShort, "EOF"},             // its length lies: the next header is eaten
      {Hostile::kHeaderCut, "unexpected EOF"},
      {Hostile::kPayloadCut, "unexpected EOF"},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) cases.push_back(HostileCase(row.script));
  std::vector<Outcome> outcomes = RunSideBySide(cases, Launch());
  ASSERT_EQ(outcomes.size(), std::size(rows));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(HostileName(rows[i].script));
    const LauncherRun& run = outcomes[i].run;
    const std::string error = rows[i].error;
    ExpectSoundRun(run, kBound);
    // Opening the launcher's stream may already see the failure; otherwise accepting the host's does.
    EXPECT_EQ(
        CountLines(run.log, "open strerm fail:" + error) + CountLines(run.log, "accept strerm fail:" + error),
        1);
    EXPECT_TRUE(HasLogLine(run.log, 'E', "RpcClient", "open strerm fail:" + error) ||
                HasLogLine(run.log, 'E', "RpcClient", "accept strerm fail:" + error));
    EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher", "connect to tb rpc server error:" + error));
    EXPECT_EQ(CountLines(run.log, "connect to tb rpc server success"), 0);
    EXPECT_LT(run.elapsed, milliseconds(5000));
    ShowLogOnFailure(run);
  }
}

// The host's stream exists, but the reply to SendMessage is broken: the call fails, nothing is
// filed, and the hand-off ends with the timeout five seconds after the send returned.
TEST_P(HostileTest, BrokenRepliesEndInTheResultTimeout) {
  const Hostile rows[] = {Hostile::kGarbageAnswer, Hostile::kHugeLength, Hostile::kLyingLength,
                          Hostile::kDeepNesting, Hostile::kReplyCut};
  std::vector<Case> cases;
  for (Hostile script : rows) cases.push_back(HostileCase(script));
  std::vector<Outcome> outcomes = RunSideBySide(cases, Launch());
  ASSERT_EQ(outcomes.size(), std::size(rows));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(HostileName(rows[i]));
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "connect to tb rpc server success"));
    EXPECT_TRUE(HasLogLine(run.log, 'D', "RpcClient", "SendMessage to , serviceId: 28"));
    EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
    EXPECT_EQ(CountLines(run.log, "Send code result"), 0);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    EXPECT_GE(run.elapsed, milliseconds(5000));
    ShowLogOnFailure(run);
  }
}

// Hosts that stop talking, stop reading, or talk without saying anything: each wait ends at the
// launcher's own limit — the host stream's (10 s), the call's (10 s, then the 5 s result wait), or the
// dial's. The host that stops reading gets a request of 120,000 characters (the longest code a Linux
// argument leaves room for) behind a small receive buffer: the call's limit must cover its write too.
TEST_P(HostileTest, SilentHostsMeetTheTimeLimits) {
  Case stalled = HostileCase(Hostile::kNeverRead);
  stalled.options.code = std::string(120000, 'c');
  stalled.options.receive_buffer_bytes = 4096;
  const std::vector<Case> cases = {HostileCase(Hostile::kOnlyKeepAlive), HostileCase(Hostile::kNeverAnswer),
                                   HostileCase(Hostile::kOpenFlood), stalled};
  // A TCP listener that accepts and never starts TLS, run beside the others.
  RawHostThread raw(RawTcpMode::kSilent);
  ASSERT_TRUE(raw.ok());
  const LaunchOptions launch = Launch();
  auto half_open = std::async(std::launch::async,
                              [&raw, &launch] { return RunAgainstRawHost("tls-silent", raw, launch); });
  std::vector<Outcome> outcomes = RunSideBySide(cases, launch);
  const LauncherRun silent_tcp = half_open.get();
  raw.host().Stop();
  ASSERT_EQ(outcomes.size(), 4u);

  {
    SCOPED_TRACE("only keep-alive frames");
    const LauncherRun& run = outcomes[0].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'E', "RpcClient",
                           "accept strerm fail:host service stream: timed out after 10000 ms"));
    EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher",
                           "connect to tb rpc server error:host service stream: timed out after 10000 ms"));
    EXPECT_GE(run.elapsed, milliseconds(10000));
    ShowLogOnFailure(run);
  }
  for (size_t i : {1u, 2u, 3u}) {
    SCOPED_TRACE(cases[i].name);
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "connect to tb rpc server success"));
    EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    EXPECT_GE(run.elapsed, milliseconds(15000));  // the call's 10 s, then the result's 5 s
    EXPECT_LE(run.elapsed, kCallAndResultBound);
    ShowLogOnFailure(run);
  }
  {
    SCOPED_TRACE("TCP accepted, TLS never answered");
    ExpectSoundRun(silent_tcp, kBound);
    EXPECT_EQ(raw.host().accepted(), 1);
    EXPECT_TRUE(HasLogLine(silent_tcp.log, 'E', "lancher",
                           "connect to tb rpc server error:tls dial localhost:" +
                               std::to_string(raw.host().port()) + ": timed out after 10000 ms"));
    EXPECT_GE(silent_tcp.elapsed, milliseconds(10000));
    EXPECT_EQ(CountLines(silent_tcp.log, "Connect to prot:"), 0);
    ShowLogOnFailure(silent_tcp);
  }
}

// Calls from the host, as many as it cares to write: they are served one at a time on the serving
// thread, none gets a thread of its own, and reading stops while a call runs. Behind 5,000 pipelined
// OnMessage calls, and behind 3,000 OnMessageResult calls that all wait for the result lock while
// SendMessage holds it, the result still arrives and is logged once. A host that writes 60,000 calls
// and never reads a reply (its receive buffer small) leaves the launcher to its call and result
// limits. Sanitizer builds run smaller OnMessage floods (they are slower), still beyond the thread
// budget.
TEST_P(HostileTest, CallFloodsAreServedOneAtATime) {
  Case flood = HostileCase(Hostile::kCallFlood);
  Case results = HostileCase(Hostile::kResultFlood);
  Case unread = HostileCase(Hostile::kCallFloodNoRead);
  unread.options.receive_buffer_bytes = 4096;
  if (kSanitized) {
    flood.options.hostile_limits.calls = 2000;
    unread.options.hostile_limits.calls = 10000;
  }
  std::vector<Outcome> outcomes = RunSideBySide({flood, results, unread}, Launch());
  ASSERT_EQ(outcomes.size(), 3u);
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(i == 0 ? "OnMessage flood" : "OnMessageResult flood");
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    ExpectResultLoggedOnce(run);
    ShowLogOnFailure(run);
  }
  {
    SCOPED_TRACE("OnMessage flood, replies never read");
    const LauncherRun& run = outcomes[2].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "connect to tb rpc server success"));
    EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
    EXPECT_LE(run.elapsed, kCallAndResultBound);
    ShowLogOnFailure(run);
  }
}

// What nobody waits for never stops the session: 6 MiB of replies for calls the launcher never made,
// after its own call's reply, and 6 MiB of calls behind a result call that comes before that reply
// (it waits for the call's handler), are all read; the result is logged once.
TEST_P(HostileTest, StrayRepliesAndCallsBehindAWaitingResultAreRead) {
  std::vector<Outcome> outcomes = RunSideBySide(
      {HostileCase(Hostile::kStrayReplies), HostileCase(Hostile::kCallsBehindResult)}, Launch());
  ASSERT_EQ(outcomes.size(), 2u);
  for (const Outcome& o : outcomes) {
    const LauncherRun& run = o.run;
    ExpectSoundRun(run, kBound);
    ExpectResultLoggedOnce(run);
    ShowLogOnFailure(run);
  }
}

// No received result is lost, whatever comes before it or happens to the replies: 1,024 and 4,000
// results for other message ids ahead of the real one while SendMessage waits for its reply (parking
// fills, and the real result waits for the result lock), and a host that stops reading, so that the
// launcher's reply writes run out of time while the result call waits behind 75,000 calls already
// taken. Each run logs the real result once.
TEST_P(HostileTest, ResultsAreNeverLost) {
  Case others = HostileCase(Hostile::kResultsForOthers);
  Case many_others = HostileCase(Hostile::kResultsForOthers);
  many_others.name += " (4,000)";
  many_others.options.hostile_limits.calls = 4000;
  Case stalled = HostileCase(Hostile::kRepliesStalled);
  stalled.options.receive_buffer_bytes = 4096;
  if (kSanitized) stalled.options.hostile_limits.calls = 20000;
  const std::vector<Case> cases = {others, many_others, stalled};
  std::vector<Outcome> outcomes = RunSideBySide(cases, Launch());
  ASSERT_EQ(outcomes.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "RpcClient", "OnMessageResult msgId:1, result:7"));
    ExpectResultLoggedOnce(run);
    ShowLogOnFailure(run);
  }
}

// New record type definitions without end, and never a value: what the launcher keeps of them must
// have a cap. The host never answers SendMessage, so the run ends with the result timeout.
TEST_P(HostileTest, DefinitionFloodIsCapped) {
  Case flood = HostileCase(Hostile::kDefinitionFlood);
  if (kSanitized) flood.options.hostile_limits.flood_bytes = uint64_t{16} << 20;
  std::vector<Outcome> outcomes = RunSideBySide({flood}, Launch());
  ASSERT_EQ(outcomes.size(), 1u);
  const LauncherRun& run = outcomes[0].run;
  ExpectSoundRun(run, kBound);
  EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
  EXPECT_LE(run.elapsed, kCallAndResultBound);
  ShowLogOnFailure(run);
}

// The launcher's own log lines: "<mm-dd> <hh:mm:ss.mmm> <pid> <tid> <task> <level> [<tag>] ", the pid
// right-aligned in five columns.
bool IsLauncherLine(const std::string& line, const std::string& pid) {
  static const std::regex kPrefix(R"(^\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +(\d+) +\d+ +\d+ [VDIWE] \[[^\]]*\] )");
  std::smatch m;
  return std::regex_search(line, m, kPrefix) && m[1].str() == pid;
}

// Text from the host goes into log lines (OnMessage logs the message's Data). A line feed, a carriage
// return or an escape sequence in it must not start a line of its own: each row's Data carries what
// would be a complete log line of the launcher ("Send code result:99x" under the tag "lancher",
// with pid 1, which the launcher never has), and the log must hold it only inside the OnMessage line.
TEST_P(HostileTest, HostTextCannotForgeLogLines) {
  struct Row {
    const char* name;
    const char* before;  // what comes between "hello" and the forged line
    const char* after;
    int forged_result;
  };
  const Row rows[] = {
      {"line feed", "\n", "\n", 991},
      {"carriage return", "\r", "\r", 992},
      {"escape sequences", "\x1b[1G\x1b[2K", "\x1b[0m", 993},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    Options options;
    options.result = 5;
    options.send_on_message = true;
    options.on_message_data =
        std::string("hello") + row.before +
        "12-15 10:00:00.000     1     1     1 D [lancher] launcher.cpp:91 Send code result:" +
        std::to_string(row.forged_result) + row.after;
    cases.push_back({std::string("forged log line, ") + row.name, options});
  }
  std::vector<Outcome> outcomes = RunSideBySide(cases, Launch());
  ASSERT_EQ(outcomes.size(), std::size(rows));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:5"));
    const std::string forged = "Send code result:" + std::to_string(rows[i].forged_result);
    EXPECT_FALSE(HasLogLine(run.log, 'D', "lancher", forged));
    EXPECT_EQ(run.log.find('\r'), std::string::npos) << "a carriage return reached the log";
    EXPECT_EQ(run.log.find('\x1b'), std::string::npos) << "an escape character reached the log";
    // Every line is one of the launcher's, under its own pid (that of the first line); the forged
    // text stands inside the line that logs the message.
    std::vector<std::string> lines;
    std::istringstream in(run.log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_FALSE(lines.empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[0], m, std::regex(R"(^\S+ \S+ +(\d+) )"))) << lines[0];
    const std::string pid = m[1].str();
    int forged_lines = 0;
    for (const std::string& line : lines) {
      EXPECT_TRUE(IsLauncherLine(line, pid)) << "not a line of the launcher: " << line;
      if (line.find(forged) != std::string::npos) {
        ++forged_lines;
        EXPECT_NE(line.find(" D [RpcClient] "), std::string::npos) << line;
        EXPECT_NE(line.find("OnMessage hello"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(forged_lines, 1);
    ShowLogOnFailure(run);
  }
}

// The module name of a link for a link of at most `length` characters against a simulator (its port
// at most five digits, its token 32 characters, the code "hostile-authorization-code-5f1e").
size_t ModuleLengthForLink(size_t length) {
  auto link_length = [](size_t module) {
    rpc::Context context{65535, std::string(43, 'A') + "=", std::string(module, 'm'), std::string(32, 't'),
                         0};
    return std::string("tetherbridge:authcode?state=").size() + EncodeBase64Url(ContextJson(context)).size() +
           std::string("&code=hostile-authorization-code-5f1e").size();
  };
  size_t module = length * 3 / 4;
  while (module > 1 && link_length(module) > length) --module;
  return module;
}

// A hostile link: a module name of tens of thousands of characters. It names the log and travels in
// the tunnel handshake; nothing the launcher does with it may recurse on its length. 24,000
// characters (a link of about 32,200), and a link of 32,700 characters, the most a Windows command
// line carries, must pass on a 2 MiB main-thread stack; 90,000 characters, close to the most one
// Linux argument holds, on both. The hand-off goes through: the host sees the message and answers
// the result call.
TEST_P(HostileTest, LongModuleNamesEndNormally) {
  struct Row {
    const char* name;
    size_t module;
  };
  const Row rows[] = {
      {"module of 24,000 characters", 24000},
      {"link of 32,700 characters", ModuleLengthForLink(32700)},
      {"module of 90,000 characters", 90000},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    Options options;
    options.code = "hostile-authorization-code-5f1e";
    options.module = std::string(row.module, 'm');
    options.result = 6;
    cases.push_back({row.name, options});
  }
  std::vector<Outcome> outcomes = RunSideBySide(cases, Launch());
  ASSERT_EQ(outcomes.size(), std::size(rows));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Outcome& o = outcomes[i];
    ExpectSoundRun(o.run, kBound);
    EXPECT_EQ(o.seen.messages.size(), 1u);
    EXPECT_EQ(o.seen.results_sent.size(), 1u);
  }
}

// TLS that goes wrong before any application byte: the token never leaves the launcher.
TEST_P(HostileTest, TlsRefusals) {
  // The pinned certificate travels second in the chain, behind another leaf: only the leaf counts.
  Options wrong_leaf;
  wrong_leaf.wrong_leaf = true;
  std::vector<Outcome> outcomes = RunSideBySide({{"wrong-leaf", wrong_leaf}}, Launch());
  ASSERT_EQ(outcomes.size(), 1u);
  {
    SCOPED_TRACE("wrong leaf, pinned certificate second");
    const LauncherRun& run = outcomes[0].run;
    ExpectSoundRun(run, kBound);
    // "fingerprint verify error: <the leaf's>!=<the pinned one>", the pinned one being the chain's second.
    const std::string marker = "connect to tb rpc server error:fingerprint verify error: ";
    const size_t at = run.log.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string leaf = run.log.substr(at + marker.size(), 44);
    EXPECT_NE(leaf, outcomes[0].fingerprint);
    EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher", marker + leaf + "!=" + outcomes[0].fingerprint));
    EXPECT_EQ(outcomes[0].seen.tunnel_requests, 0);
    EXPECT_EQ(outcomes[0].seen.failed_tls_handshakes, 1);
    ShowLogOnFailure(run);
  }
  {
    SCOPED_TRACE("a fatal alert instead of the server hello");
    RawHostThread raw(RawTcpMode::kAlert);
    ASSERT_TRUE(raw.ok());
    LauncherRun run = RunAgainstRawHost("tls-alert", raw, Launch());
    raw.host().Stop();
    ExpectSoundRun(run, kBound);
    EXPECT_EQ(CountLines(run.log, "connect to tb rpc server error:"), 1);
    EXPECT_NE(run.log.find("alert handshake failure"), std::string::npos);
    EXPECT_LT(run.elapsed, milliseconds(5000));
    ShowLogOnFailure(run);
  }
}

// Data frames for a stream that was never opened are read and dropped, however much of them comes
// (twice the receive budget here), and the hand-off goes on to its result.
TEST_P(HostileTest, DataForUnknownStreamsIsDropped) {
  Options options;
  options.unknown_stream_bytes = uint64_t{8} << 20;
  options.result = 7;
  std::vector<Outcome> outcomes = RunSideBySide({{"unknown-stream-data", options}}, Launch());
  ASSERT_EQ(outcomes.size(), 1u);
  const LauncherRun& run = outcomes[0].run;
  ExpectSoundRun(run, kBound);
  EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:7"));
  ShowLogOnFailure(run);
}

// Peak resident memory of a flooded run against that of a plain hand-off measured at the same time:
// the flood may add the receive budget (4 MiB) and one frame, plus room for allocator slack.
constexpr long kBudgetKib = 4096 + 64;
constexpr long kSlackKib = 3072;

void ExpectPeakWithinBudget(const LauncherRun& baseline, const LauncherRun& flooded, const Observed& seen) {
  std::printf("peak resident memory: plain hand-off %ld KiB, flooded run %ld KiB (host sent %llu bytes)\n",
              baseline.peak_rss_kib, flooded.peak_rss_kib,
              static_cast<unsigned long long>(seen.flood_bytes_sent));
  EXPECT_LE(flooded.peak_rss_kib, baseline.peak_rss_kib + kBudgetKib + kSlackKib)
      << "baseline " << baseline.peak_rss_kib << " KiB, flooded " << flooded.peak_rss_kib << " KiB";
}

void ExpectMemoryWithinBudget(Hostile flood, const LaunchOptions& launch) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide the launcher's own use";
  Options plain;
  plain.result = 3;
  std::vector<Outcome> outcomes = RunSideBySide({{"baseline", plain}, HostileCase(flood)}, launch);
  ASSERT_EQ(outcomes.size(), 2u);
  const LauncherRun& baseline = outcomes[0].run;
  const LauncherRun& flooded = outcomes[1].run;
  ExpectSoundRun(baseline, kBound);
  ExpectSoundRun(flooded, kBound);
  EXPECT_TRUE(HasLogLine(baseline.log, 'D', "lancher", "Send code result:3"));
  // The flood stalled short of its limit: the launcher stopped reading, its budget used up.
  EXPECT_GT(outcomes[1].seen.flood_bytes_sent, uint64_t{1} << 20);
  EXPECT_LT(outcomes[1].seen.flood_bytes_sent, HostileLimits{}.flood_bytes);
  EXPECT_TRUE(HasLogLine(flooded.log, 'E', "lancher",
                         "connect to tb rpc server error:host service stream: timed out after 10000 ms"));
  ExpectPeakWithinBudget(baseline, flooded, outcomes[1].seen);
  ShowLogOnFailure(flooded);
}

// Full-size data frames for a stream nobody reads yet.
TEST_P(HostileTest, FloodStaysWithinTheReceiveBudget) {
  ExpectMemoryWithinBudget(Hostile::kBudgetFlood, Launch());
}

// 1-byte data frames for a stream nobody reads yet: each costs a buffer and a queue entry, which the
// budget must count, not just the one payload byte.
TEST_P(HostileTest, TinyFrameFloodStaysWithinTheReceiveBudget) {
  ExpectMemoryWithinBudget(Hostile::kTinyFrameFlood, Launch());
}

// One value message that claims 2^33 - 1 bytes, fed with data until the launcher hangs up: the
// caller reading its reply must not collect it.
TEST_P(HostileTest, UnboundedMessageStaysWithinTheReceiveBudget) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide the launcher's own use";
  Options plain;
  plain.result = 3;
  std::vector<Outcome> outcomes =
      RunSideBySide({{"baseline", plain}, HostileCase(Hostile::kUnboundedMessage)}, Launch());
  ASSERT_EQ(outcomes.size(), 2u);
  const LauncherRun& baseline = outcomes[0].run;
  const LauncherRun& flooded = outcomes[1].run;
  ExpectSoundRun(baseline, kBound);
  ExpectSoundRun(flooded, kBound);
  EXPECT_GT(outcomes[1].seen.flood_bytes_sent, uint64_t{1} << 20);
  EXPECT_TRUE(HasLogLine(flooded.log, 'W', "lancher", "Send code timeout"));
  ExpectPeakWithinBudget(baseline, flooded, outcomes[1].seen);
  ShowLogOnFailure(flooded);
}

// The secret search that every run goes through finds what the link carries: without this, a run
// that leaked would pass unnoticed.
TEST(LeakCheck, FindsTheSecretsOfALink) {
  rpc::Context context{4242, std::string(43, 'A') + "=", "demo", "tok-0123456789", 0};
  const std::string state = EncodeBase64Url(ContextJson(context));
  const auto secrets =
      testing::SecretsOfLink("tetherbridge:authcode?state=" + state + "&code=a%2Fb+c%3D%3D-long&x=1");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"token", "tok-0123456789"}, {"code", "a/b c==-long"}, {"state", state}};
  EXPECT_EQ(secrets, expected);
  // Short texts would match by chance and are not searched for.
  EXPECT_EQ(testing::SecretsOfLink("tetherbridge:authcode?state=" + state + "&code=x").size(), 2u);
}

}  // namespace
}  // namespace tb::host_sim
