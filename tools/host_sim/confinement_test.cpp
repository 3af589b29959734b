// End to end: the launcher binary confines itself before its first thread starts, and a whole
// hand-off still works inside the confinement, with the log on and off.
//
// What shows it from outside, without anything added to the program: the log's own file names. The
// log numbers its files one above the highest three-digit number of the day, so after a file numbered
// 999 the next is 1000; a dangling symbolic link of that name, planted in the logs folder and pointing
// beside it, makes the log's thread (and, for the panic file, the main thread) create a file outside
// the logs folder when nothing stops it. Confined, the open is refused and the log falls back to
// standard output.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "tools/host_sim/e2e_fixture.h"

namespace tb::host_sim {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

#if defined(__SANITIZE_THREAD__)
constexpr int kSanitizerThreads = 1;  // ThreadSanitizer's own background thread, started before main
#else
constexpr int kSanitizerThreads = 0;
#endif

bool KernelHasLandlock() { return ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U) > 0; }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh APPDATA folder whose logs folder holds, for yesterday, today and tomorrow (a run near
// midnight), a file numbered 999 of the log and of the panic file and a dangling link numbered 1000
// to a file beside the logs folder.
struct PlantedFolder {
  fs::path app_data;
  fs::path escaped_log;
  fs::path escaped_panic;

  explicit PlantedFolder(const std::string& module) {
    std::string pattern = (fs::temp_directory_path() / "tb-confined-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    app_data = pattern;
    const fs::path logs = app_data / "PairDesk" / "logs";
    fs::create_directories(logs);
    escaped_log = app_data / "PairDesk" / "escaped.log";
    escaped_panic = app_data / "PairDesk" / "escaped_panic.log";
    const std::time_t now = std::time(nullptr);
    for (int day = -1; day <= 1; ++day) {
      const std::time_t t = now + static_cast<std::time_t>(day) * 86400;
      std::tm local{};
      ::localtime_r(&t, &local);
      char date[16];
      if (std::strftime(date, sizeof date, "%Y-%m-%d", &local) == 0) return;
      for (const auto& [kind, target] :
           {std::pair{module, escaped_log}, {module + "_panic", escaped_panic}}) {
        const std::string stem = std::string(date) + "_" + kind + "_";
        std::ofstream(logs / (stem + "999.log")) << "an earlier run\n";
        fs::create_symlink(target, logs / (stem + "1000.log"));
      }
    }
  }
};

// What every run obeys (ExpectSoundRun, less its count of panic files: the planted ones are there too).
void ExpectCleanExit(const testing::LauncherRun& run) {
  EXPECT_TRUE(run.exited) << testing::Summary(run);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(testing::CountLines(run.panic, "an earlier run"), 3);
  EXPECT_EQ(run.panic.size(), 3 * std::string("an earlier run\n").size())
      << "the launcher wrote to standard error";
  for (const std::string& leak : run.leaked_secrets) ADD_FAILURE() << "secret leaked: " << leak;
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KernelHasLandlock()) GTEST_SKIP() << "the kernel has no Landlock";
  }
};

// With the log on: the main thread opens the panic file, the log's thread its log file, the other
// threads carry the session; none of them may create a file outside the logs folder, and every thread
// besides main shows no new privileges, set together with the confinement.
TEST_F(ConfinementTest, EveryThreadIsConfinedAndTheHandOffCompletes) {
  Options options;
  options.result = 42;
  SimulatorThread st(options);
  ASSERT_TRUE(st.ok());
  PlantedFolder planted("demo");
  ASSERT_FALSE(planted.app_data.empty());
  testing::LaunchOptions launch;
  launch.app_data = planted.app_data.string();
  testing::LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), milliseconds(20000), launch);
  ExpectCleanExit(run);
  const Observed seen = st.Finish();

  EXPECT_FALSE(fs::exists(planted.escaped_panic)) << "the main thread created a file outside the logs folder";
  EXPECT_FALSE(fs::exists(planted.escaped_log)) << "the log's thread created a file outside the logs folder";
  EXPECT_LE(run.peak_unconfined_threads, kSanitizerThreads) << testing::Summary(run);
  EXPECT_GE(run.peak_threads, 2) << "no thread besides main was sampled: " << testing::Summary(run);

  // Refused its file, the log wrote to standard output: the whole hand-off, confinement included.
  const std::string out = ReadText(planted.app_data / "stdout.txt");
  EXPECT_EQ(testing::CountLines(out, "confinement: no new privileges: applied; landlock files (ABI"), 1)
      << out;
  EXPECT_EQ(testing::CountLines(out, "not applied"), 0) << out;
  EXPECT_TRUE(testing::HasLogLine(out, 'D', "lancher", "connect to tb rpc server success")) << out;
  EXPECT_TRUE(testing::HasLogLine(out, 'D', "lancher", "Send code result:42")) << out;
  ASSERT_EQ(seen.messages.size(), 1U);
  EXPECT_EQ(seen.results_sent.size(), 1U);
}

// With the log off the panic file is still opened, by the confined main thread, and the hand-off
// reaches the host as before.
TEST_F(ConfinementTest, LogOffRunIsConfinedAndDeliversTheCode) {
  Options options;
  options.result = 7;
  SimulatorThread st(options);
  ASSERT_TRUE(st.ok());
  PlantedFolder planted("demo");
  ASSERT_FALSE(planted.app_data.empty());
  testing::LaunchOptions launch;
  launch.app_data = planted.app_data.string();
  launch.log_on = false;
  testing::LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), milliseconds(20000), launch);
  ExpectCleanExit(run);
  const Observed seen = st.Finish();

  EXPECT_FALSE(fs::exists(planted.escaped_panic)) << "the main thread created a file outside the logs folder";
  EXPECT_FALSE(fs::exists(planted.escaped_log));
  EXPECT_LE(run.peak_unconfined_threads, kSanitizerThreads) << testing::Summary(run);
  ASSERT_EQ(seen.messages.size(), 1U);
  EXPECT_EQ(seen.messages[0].ServiceId, 28);
  EXPECT_EQ(seen.results_sent.size(), 1U);
}

}  // namespace
}  // namespace tb::host_sim
