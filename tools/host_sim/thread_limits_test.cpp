// End to end: the launcher under the limits that keep a process from getting threads: little address
// space (RLIMIT_AS), little private memory (RLIMIT_DATA, which counts thread stacks), and no process
// slots left for its user (RLIMIT_NPROC, which counts threads; it does not bind root, so that row runs
// as the user nobody). Whatever the limit, a run ends by itself with status 0 within its bound, and
// when a step failed the log says why.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tools/host_sim/e2e_fixture.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using testing::HasLogLine;
using testing::LauncherRun;
using testing::LaunchOptions;

constexpr milliseconds kBound(20000);

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Tasks (processes and threads) that belong to `uid` now: what RLIMIT_NPROC counts.
int TasksOf(uid_t uid) {
  int tasks = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream status(proc.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (!line.starts_with("Uid:")) continue;
      if (std::stoul(line.substr(4)) == uid) {
        tasks += static_cast<int>(std::distance(std::filesystem::directory_iterator(proc.path() / "task", ec),
                                                std::filesystem::directory_iterator()));
      }
      break;
    }
  }
  return tasks;
}

LauncherRun RunUnder(const LaunchOptions& launch, Simulator& sim) {
  LauncherRun run = testing::RunLauncher(kLauncher, sim.url(), kBound, launch);
  std::printf("%s\n", testing::Summary(run).c_str());
  (void)std::fflush(stdout);
  ExpectSoundRun(run, kBound);
  if (::testing::Test::HasFailure()) (void)std::fprintf(stderr, "--- launcher log ---\n%s", run.log.c_str());
  return run;
}

// A small address space or little private memory: the threads' own stacks, sized for what they use,
// leave room for the whole hand-off (with 8 MiB stacks, five threads alone would not fit).
TEST(ThreadLimitsTest, SmallAddressSpaceOrDataLimitStillHandsOver) {
  if (kSanitized) GTEST_SKIP() << "a sanitized launcher cannot run under these limits";
  struct Row {
    const char* name;
    LaunchOptions::Limit limit;
  };
  const Row rows[] = {
      {"RLIMIT_AS 32 MiB", {RLIMIT_AS, 32 * kMiB}},
      {"RLIMIT_DATA 16 MiB", {RLIMIT_DATA, 16 * kMiB}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    LaunchOptions launch;
    launch.limits = {row.limit};
    LauncherRun run = RunUnder(launch, st.sim());
    const Observed seen = st.Finish();
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:0")) << run.log;
    EXPECT_EQ(seen.messages.size(), 1U);
  }
}

// Few process slots left for the user (counted above what the user runs now). With one, the log
// consumer takes it and the session's receive loop cannot start; with two, the receive loop starts and
// the keep-alive timer cannot (once the end of the process: the first thread was running when the
// second failed). Connect fails with that start's error, the run logs it and ends. With no slot at
// all not even the log consumer starts: the run still ends with 0, quietly.
TEST(ThreadLimitsTest, NoThreadsLeftForTheUserEndsTheRunWithItsReason) {
  if (kSanitized) GTEST_SKIP() << "a sanitized launcher starts a thread of its own";
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the launcher as nobody (RLIMIT_NPROC does not bind root)";
  if (!testing::OthersCanExecute(kLauncher))
    GTEST_SKIP() << "the launcher lies in a folder closed to other users: it cannot run as nobody";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read before the simulator's threads start, and they never call it
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody on this machine";
  const uid_t nobody_uid = nobody->pw_uid;  // the record is the library's, and the run helper reads it again
  struct Row {
    const char* name;
    int slots;                 // threads the launcher may start
    const char* failed_start;  // the thread whose start fails Connect; none: the log cannot start
  };
  const Row rows[] = {
      {"one thread left: the log's", 1, "mux receive loop"},
      {"two threads left: the log's and the receive loop's", 2, "mux keep-alive"},
      {"no thread left", 0, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    LaunchOptions launch;
    launch.run_as_user = "nobody";
    // The launcher process itself takes one slot, beside what nobody runs already.
    const int limit = TasksOf(nobody_uid) + 1 + row.slots;
    launch.limits = {{RLIMIT_NPROC, static_cast<uint64_t>(limit)}};
    LauncherRun run = RunUnder(launch, st.sim());
    if (row.failed_start != nullptr) {
      EXPECT_TRUE(HasLogLine(run.log, 'E', "lancher",
                             std::string("connect to tb rpc server error:start thread ") + row.failed_start +
                                 ": Resource temporarily unavailable"))
          << run.log;
    } else {
      EXPECT_FALSE(HasLogLine(run.log, 'D', "lancher", "Send code result:0"));
    }
  }
}

}  // namespace
}  // namespace tb::host_sim
