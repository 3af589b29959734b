// End to end against a hostile host service: broken frames, lying lengths, floods, silence, garbage
// replies and broken TLS. Whatever the host does, the launcher must end by itself with status 0 within
// 30 s, say in its log why, never write to standard error, never log a secret, and keep its memory
// within the multiplexer's receive budget. The rows of a table run side by side (each with its own
// simulator and launcher process), so that the waits on the launcher's time limits overlap.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "tools/host_sim/e2e_fixture.h"
#include "tools/host_sim/raw_tcp_host.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using testing::CountLines;
using testing::HasLogLine;
using testing::LauncherRun;

constexpr milliseconds kBound(30000);  // every run ends within this, whatever the host does

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

Options HostileOptions(Hostile script) {
  Options options;
  options.hostile = script;
  options.code = "hostile-authorization-code-5f1e";  // long enough to be found if it leaks
  return options;
}

struct Outcome {
  LauncherRun run;
  std::string port;
  std::string fingerprint;  // the one the link names
  Observed seen;
};

// A raw TCP host with its trace in a scratch file that is shown when a test fails.
class RawHostThread {
 public:
  explicit RawHostThread(RawTcpMode mode) : trace_file_(std::tmpfile()), trace_(trace_file_) {
    auto host = RawTcpHost::Start(mode, trace_);
    EXPECT_TRUE(host.ok()) << host.status().text();
    if (host.ok()) host_ = std::move(host).value();
  }
  ~RawHostThread() {
    host_.reset();  // joins its thread, the last writer of the trace
    if (::testing::Test::HasFailure()) {
      (void)std::fflush(trace_file_);
      std::rewind(trace_file_);
      char buf[4096];
      (void)std::fprintf(stderr, "--- raw host trace ---\n");
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, trace_file_)) > 0;)
        (void)std::fwrite(buf, 1, n, stderr);
    }
    (void)std::fclose(trace_file_);
  }
  RawHostThread(const RawHostThread&) = delete;  // owns a file and a host thread
  RawHostThread& operator=(const RawHostThread&) = delete;

  bool ok() const { return host_ != nullptr; }
  RawTcpHost& host() { return *host_; }

 private:
  std::FILE* trace_file_;
  Trace trace_;
  std::unique_ptr<RawTcpHost> host_;
};

// Runs the launcher once against each simulator configuration, all at the same time, and returns what
// each run left, in the order given. Every run is held to the rules of ExpectSoundRun.
std::vector<Outcome> RunSideBySide(const std::vector<Options>& configs) {
  std::vector<std::unique_ptr<SimulatorThread>> sims;
  sims.reserve(configs.size());
  for (const Options& o : configs) sims.push_back(std::make_unique<SimulatorThread>(o));
  std::vector<std::future<LauncherRun>> runs;
  for (auto& st : sims) {
    if (!st->ok()) return {};
    runs.push_back(std::async(std::launch::async,
                              [&st] { return testing::RunLauncher(kLauncher, st->sim().url(), kBound); }));
  }
  std::vector<Outcome> outcomes;
  for (size_t i = 0; i < sims.size(); ++i) {
    Outcome o{runs[i].get(), std::to_string(sims[i]->sim().port()), sims[i]->sim().fingerprint(), {}};
    sims[i]->sim().Stop();  // a host still waiting gives up now
    o.seen = sims[i]->Finish();
    outcomes.push_back(std::move(o));
  }
  return outcomes;
}

void ShowLogOnFailure(const LauncherRun& run) {
  if (::testing::Test::HasFailure()) (void)std::fprintf(stderr, "--- launcher log ---\n%s", run.log.c_str());
}

// The session breaks before the host's stream exists: Connect fails with the multiplexer's error,
// at once (no time limit has to run out).
TEST(HostileTest, BrokenFramesEndTheConnect) {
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
  std::vector<Options> configs;
  for (const Row& row : rows) configs.push_back(HostileOptions(row.script));
  std::vector<Outcome> outcomes = RunSideBySide(configs);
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
TEST(HostileTest, BrokenRepliesEndInTheResultTimeout) {
  const Hostile rows[] = {Hostile::kGarbageAnswer, Hostile::kHugeLength, Hostile::kLyingLength,
                          Hostile::kDeepNesting, Hostile::kReplyCut};
  std::vector<Options> configs;
  for (Hostile script : rows) configs.push_back(HostileOptions(script));
  std::vector<Outcome> outcomes = RunSideBySide(configs);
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

// Hosts that stop talking, or talk without saying anything: each wait ends at the launcher's own
// limit — the host stream's (10 s), the call's (10 s, then the 5 s result wait), or the dial's.
TEST(HostileTest, SilentHostsMeetTheTimeLimits) {
  const std::vector<Options> configs = {HostileOptions(Hostile::kOnlyKeepAlive),
                                        HostileOptions(Hostile::kNeverAnswer),
                                        HostileOptions(Hostile::kOpenFlood)};
  // A TCP listener that accepts and never starts TLS, run beside the others.
  RawHostThread raw(RawTcpMode::kSilent);
  ASSERT_TRUE(raw.ok());
  auto half_open = std::async(std::launch::async,
                              [&raw] { return testing::RunLauncher(kLauncher, raw.host().url(), kBound); });
  std::vector<Outcome> outcomes = RunSideBySide(configs);
  const LauncherRun silent_tcp = half_open.get();
  raw.host().Stop();
  ASSERT_EQ(outcomes.size(), 3u);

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
  for (size_t i : {1u, 2u}) {
    SCOPED_TRACE(i == 1 ? "the call is never answered" : "1,100 stream opens nobody accepts");
    const LauncherRun& run = outcomes[i].run;
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "connect to tb rpc server success"));
    EXPECT_TRUE(HasLogLine(run.log, 'W', "lancher", "Send code timeout"));
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    EXPECT_GE(run.elapsed, milliseconds(15000));  // the call's 10 s, then the result's 5 s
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

// TLS that goes wrong before any application byte: the token never leaves the launcher.
TEST(HostileTest, TlsRefusals) {
  // The pinned certificate travels second in the chain, behind another leaf: only the leaf counts.
  Options wrong_leaf;
  wrong_leaf.wrong_leaf = true;
  std::vector<Outcome> outcomes = RunSideBySide({wrong_leaf});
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
    LauncherRun run = testing::RunLauncher(kLauncher, raw.host().url(), kBound);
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
TEST(HostileTest, DataForUnknownStreamsIsDropped) {
  Options options;
  options.unknown_stream_bytes = uint64_t{8} << 20;
  options.result = 7;
  std::vector<Outcome> outcomes = RunSideBySide({options});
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

void ExpectMemoryWithinBudget(Hostile flood) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide the launcher's own use";
  Options plain;
  plain.result = 3;
  std::vector<Outcome> outcomes = RunSideBySide({plain, HostileOptions(flood)});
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
TEST(HostileTest, FloodStaysWithinTheReceiveBudget) { ExpectMemoryWithinBudget(Hostile::kBudgetFlood); }

// 1-byte data frames for a stream nobody reads yet: each costs a buffer and a queue entry, which the
// budget must count, not just the one payload byte.
TEST(HostileTest, TinyFrameFloodStaysWithinTheReceiveBudget) {
  ExpectMemoryWithinBudget(Hostile::kTinyFrameFlood);
}

// One value message that claims 2^33 - 1 bytes, fed with data until the launcher hangs up: the
// reply reader must not collect it.
TEST(HostileTest, UnboundedMessageStaysWithinTheReceiveBudget) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory and quarantine hide the launcher's own use";
  Options plain;
  plain.result = 3;
  std::vector<Outcome> outcomes = RunSideBySide({plain, HostileOptions(Hostile::kUnboundedMessage)});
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
