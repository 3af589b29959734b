// End to end: the launcher started with a process around it that a parent may hand over, standard
// descriptors closed, standard output a pipe that nobody reads, tight resource limits, another user.
// Whatever it inherits, a run ends by itself with status 0 within its bound.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tools/host_sim/e2e_fixture.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using testing::HasLogLine;
using testing::LauncherRun;
using testing::LaunchOptions;

constexpr milliseconds kBound(20000);

// The run helper itself: what it sets up in the child reaches the launcher. Standard output read back
// from its file, a limit the launcher runs under, another user owning the files it writes.
TEST(InheritedProcessTest, RunHelperSetsUpTheChild) {
  {
    SCOPED_TRACE("standard output to a file");
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), kBound);
    st.Finish();
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(run.stdout_text.starts_with("global -> executable dir:")) << run.stdout_text;
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
  }
  {
    SCOPED_TRACE("a limit the child cannot set");
    LaunchOptions launch;
    launch.limits = {{RLIMIT_NLIMITS + 7, 1}};  // no such resource
    // Not started rather than run without the limit asked for.
    EXPECT_FALSE(testing::RunLauncher(kLauncher, "tetherbridge:authcode?code=x", kBound, launch).started);
  }
  // Only root can switch users, and only a launcher that others may execute runs as one.
  if (::geteuid() == 0 && testing::OthersCanExecute(kLauncher)) {
    SCOPED_TRACE("another user");
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    LaunchOptions launch;
    launch.run_as_user = "nobody";
    LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), kBound, launch);
    st.Finish();
    ExpectSoundRun(run, kBound);
    EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    // The files it made are the user's.
    passwd record{};
    passwd* nobody = nullptr;
    std::vector<char> buffer(16384);
    ASSERT_EQ(::getpwnam_r("nobody", &record, buffer.data(), buffer.size(), &nobody), 0);
    ASSERT_NE(nobody, nullptr);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(run.app_data + "/PairDesk/logs")) {
      if (!entry.is_regular_file()) continue;
      struct stat info {};
      ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, nobody->pw_uid) << entry.path();
      ++files;
    }
    EXPECT_EQ(files, 2);  // the log and the panic file
    LaunchOptions unknown;
    unknown.run_as_user = "no-such-user-of-this-machine";
    EXPECT_FALSE(testing::RunLauncher(kLauncher, st.sim().url(), kBound, unknown).started);
  }
}

// A module name that cannot be part of a file name: the log goes to standard output.
constexpr const char* kLogToStdout = "to:stdout";

// A FIFO that nobody opens for writing: opening it for reading waits for ever.
class ScratchFifo {
 public:
  ScratchFifo() {
    std::string dir = (std::filesystem::temp_directory_path() / "tb-fifo-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) return;
    dir_ = dir;
    path_ = dir + "/openssl.cnf";
    if (::mkfifo(path_.c_str(), 0600) != 0) path_.clear();
  }
  ~ScratchFifo() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ScratchFifo(const ScratchFifo&) = delete;
  ScratchFifo& operator=(const ScratchFifo&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Whatever the process around it, the hand-off gets through: the host reads the message (so every
// frame before it was valid) and answers it, and the launcher ends with status 0 within the bound.
// Where the log is a file that nothing limits, it holds the result line.
TEST(InheritedProcessTest, HandoffGetsThroughWhateverTheProcessInherits) {
  ScratchFifo fifo;
  ASSERT_FALSE(fifo.path().empty());
  struct Row {
    const char* name;
    const char* module;
    LaunchOptions launch;
    bool whole_log_in_file;
  };
  auto launch = [](auto&& change) {
    LaunchOptions l;
    change(l);
    return l;
  };
  const Row rows[] = {
      {"descriptors 0-2 closed, log to standard output", kLogToStdout,
       launch([](LaunchOptions& l) { l.close_standard_descriptors = true; }), false},
      {"descriptors 1 and 2 closed, log to standard output", kLogToStdout, launch([](LaunchOptions& l) {
         l.closed_descriptors = {1, 2};
       }),
       false},
      {"descriptors 0-2 closed, log to a file", "demo",
       launch([](LaunchOptions& l) { l.close_standard_descriptors = true; }), true},
      {"standard output a pipe without reader", "demo",
       launch([](LaunchOptions& l) { l.stdout_as = LaunchOptions::Stdout::kPipeNoReader; }), true},
      {"pipe without reader, log to standard output", kLogToStdout,
       launch([](LaunchOptions& l) { l.stdout_as = LaunchOptions::Stdout::kPipeNoReader; }), false},
      {"standard output a full pipe", "demo",
       launch([](LaunchOptions& l) { l.stdout_as = LaunchOptions::Stdout::kPipeFull; }), true},
      {"full pipe, log to standard output", kLogToStdout,
       launch([](LaunchOptions& l) { l.stdout_as = LaunchOptions::Stdout::kPipeFull; }), false},
      // The log outgrows the limit within its first lines; the executable folder line fits.
      {"RLIMIT_FSIZE of 1 KiB", "demo", launch([](LaunchOptions& l) {
         l.limits = {{RLIMIT_FSIZE, 1024}};
       }),
       false},
      {"OPENSSL_CONF a FIFO nobody writes", "demo", launch([&](LaunchOptions& l) {
         l.environment = {{"OPENSSL_CONF", fifo.path()}};
       }),
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options;
    options.module = row.module;
    options.result = 42;
    SimulatorThread st(options);
    ASSERT_TRUE(st.ok());
    LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), kBound, row.launch);
    st.sim().Stop();  // a launcher that died before it connected leaves the simulator waiting
    const Observed seen = st.Finish();
    ExpectSoundRun(run, kBound);
    EXPECT_EQ(seen.failed_tls_handshakes, 0) << seen.last_tls_error;
    EXPECT_EQ(seen.accepted_tunnels, 1);
    EXPECT_EQ(seen.messages.size(), 1U);
    EXPECT_EQ(seen.results_sent.size(), 1U);
    if (row.whole_log_in_file) {
      EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "Send code result:42")) << run.log;
      EXPECT_TRUE(HasLogLine(run.log, 'D', "lancher", "tb rpc disconnect"));
    } else if (std::string(row.module) == kLogToStdout) {
      EXPECT_EQ(run.log, "");  // no log file: its module name cannot be part of one
    }
    for (const LaunchOptions::Limit& limit : row.launch.limits) {
      if (limit.resource == RLIMIT_FSIZE) {
        EXPECT_LE(run.log.size(), limit.value);
      }
    }
  }
}

// Out of descriptors, the run says so. With 4 the log file cannot be opened (0-2 and the panic file
// take them all), so the log goes to standard output; the name lookup cannot open its files either,
// which the C library reports as an unknown name. With 5 and 6 a later step runs out.
TEST(InheritedProcessTest, RunningOutOfDescriptorsIsReportedAsThat) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open files of their own for their checks (UndefinedBehaviorSanitizer's
  // type check reads the memory map): out of descriptors, they report their own failure and exit 1.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  for (const uint64_t limit : {4, 5, 6}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    SimulatorThread st(Options{});
    ASSERT_TRUE(st.ok());
    LaunchOptions launch;
    launch.limits = {{RLIMIT_NOFILE, limit}};
    LauncherRun run = testing::RunLauncher(kLauncher, st.sim().url(), kBound, launch);
    st.sim().Stop();
    st.Finish();
    ExpectSoundRun(run, kBound);
    // Wherever the log went: its file when that opened, else standard output.
    const std::string log = run.log + run.stdout_text;
    std::string error_line;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(" E [lancher] ") != std::string::npos &&
          line.find("connect to tb rpc server error:") != std::string::npos)
        error_line = line;
    }
    EXPECT_NE(error_line.find("Too many open files"), std::string::npos) << log;
    EXPECT_EQ(testing::CountLines(log, "Name or service not known"), 0) << log;
  }
}

}  // namespace
}  // namespace tb::host_sim
