// The log as the program uses it, in a child process: real standard error, real crash reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "common/log/log_test_util.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it nowhere else

namespace tb::log {
namespace {

using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

struct ChildResult {
  pid_t pid = -1;
  int status = 0;
};

// Runs the crash child with APPDATA pointing into dir and waits for it.
ChildResult RunChild(const TempDir& dir, const std::string& mode, const std::string& module, int min_level,
                     bool debug_marker) {
  const std::filesystem::path logs = dir.path() / "PairDesk" / "logs";
  std::filesystem::create_directories(logs);
  if (debug_marker) std::filesystem::create_directory(logs / "debug");

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("APPDATA=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("APPDATA=" + dir.str());
  // A crash report and a core file are not wanted from the child: keep the sanitizers from replacing
  // the report with theirs (where they are built in) and from dumping core.
  env_text.emplace_back("ASAN_OPTIONS=handle_segv=0:handle_abort=0:allow_user_segv_handler=1:detect_leaks=0");
  env_text.emplace_back("TSAN_OPTIONS=handle_segv=0:handle_abort=0:allow_user_segv_handler=1");
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = TB_LOG_CRASH_CHILD;
  std::string level = std::to_string(min_level);
  std::string mode_arg = mode;
  std::string module_arg = module;
  char* argv[] = {program.data(), mode_arg.data(), module_arg.data(), level.data(), nullptr};

  // The child's standard output (the locations line) is not the test's business.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ChildResult result;
  const int rc = ::posix_spawn(&result.pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << "spawn " << program;
  if (rc != 0) return result;
  while (::waitpid(result.pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

std::vector<std::string> Matching(const TempDir& dir, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (const std::string& name : dir.Names("PairDesk/logs")) {
    if (std::regex_match(name, re)) out.push_back(name);
  }
  return out;
}

TEST(CrashCapture, EachFatalEndLeavesAReportInThePanicFile) {
  struct Row {
    std::string mode;
    int signal;
    std::string first_line;  // a regular expression
  };
  std::vector<Row> rows = {
      {"segv", SIGSEGV, R"(fatal error: signal SIGSEGV \(segmentation fault\), fault address 0x10)"},
      {"abort", SIGABRT, R"(fatal error: signal SIGABRT \(aborted\))"},
      {"throw", SIGABRT, R"(fatal error: uncaught exception std::runtime_error: handoff state is corrupt)"},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers take stack overflows for themselves.
  rows.push_back({"overflow", SIGSEGV,
                  R"(fatal error: signal SIGSEGV \(segmentation fault\), fault address 0x[0-9a-f]+)"});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    TempDir dir;
    const ChildResult child = RunChild(dir, row.mode, "crashmod", 1, /*debug_marker=*/true);
    ASSERT_TRUE(WIFSIGNALED(child.status)) << "status " << child.status;
    EXPECT_EQ(WTERMSIG(child.status), row.signal);

    const auto panic_files = Matching(dir, R"(\d{4}-\d\d-\d\d_crashmod_panic_001\.log)");
    ASSERT_EQ(panic_files.size(), 1U);
    const std::string report = ReadFile(dir.path() / "PairDesk" / "logs" / panic_files[0]);
    EXPECT_NE(report.find("written through std::cerr\n"), std::string::npos) << report;
    EXPECT_NE(report.find("written through stderr\n"), std::string::npos) << report;
    std::smatch m;
    const std::regex shape(row.first_line + "\ntask 1, thread " + std::to_string(child.pid) +
                           "\nstack trace:\n(.+\n)+");
    EXPECT_TRUE(std::regex_search(report, m, shape)) << report;
    // Frames carry symbol names (the child exports its symbols); the crashing function is among them.
    const std::string function = row.mode == "segv"       ? "CrashBySegv"
                                 : row.mode == "throw"    ? "CrashByThrow"
                                 : row.mode == "overflow" ? "CrashByOverflow"
                                                          : "main";
    if (row.mode != "abort") {
      EXPECT_NE(report.find(function), std::string::npos) << report;
    }
    // Written once, not once per handler.
    EXPECT_EQ(report.find("fatal error:"), report.rfind("fatal error:")) << report;

    // The log file was written before the crash.
    const auto log_files = Matching(dir, R"(\d{4}-\d\d-\d\d_crashmod_001\.log)");
    ASSERT_EQ(log_files.size(), 1U);
    EXPECT_NE(ReadFile(dir.path() / "PairDesk" / "logs" / log_files[0]).find("warning entry w"),
              std::string::npos);
  }
}

TEST(CrashCapture, StartupLineFollowsTheBannerAndTheMinimumLevelApplies) {
  TempDir dir;
  const ChildResult child = RunChild(dir, "exit", "launcher", 3, /*debug_marker=*/true);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0);
  const auto log_files = Matching(dir, R"(\d{4}-\d\d-\d\d_launcher_001\.log)");
  ASSERT_EQ(log_files.size(), 1U);
  const auto lines = ReadLines(dir.path() / "PairDesk" / "logs" / log_files[0]);
  ASSERT_EQ(lines.size(), 3U);
  const std::string pid = std::to_string(child.pid);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +)" + pid +
                           R"( +\d+ +\d+ I \[Log\] log_files\.cpp:\d+ .*/PairDesk/logs/)" + log_files[0])))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(R"(.* )" + pid + " +" + pid + R"( +1 D \[Log\] logger\.cpp:\d+ Process\()" + pid +
                           R"(\):tb_log_crash_child, ParentProcess\()" + std::to_string(::getpid()) +
                           R"(\):tb_log_test)")))
      << lines[1];
  EXPECT_TRUE(
      std::regex_match(lines[2], std::regex(R"(.* W \[lancher\] crash_child\.cpp:\d+ warning entry w)")))
      << lines[2];
  // Nothing crashed: the panic file holds only what the program itself wrote to standard error.
  const auto panic_files = Matching(dir, R"(\d{4}-\d\d-\d\d_launcher_panic_001\.log)");
  ASSERT_EQ(panic_files.size(), 1U);
  EXPECT_EQ(ReadFile(dir.path() / "PairDesk" / "logs" / panic_files[0]),
            "written through std::cerr\nwritten through stderr\n");
}

TEST(CrashCapture, WithoutTheDebugMarkerOnlyThePanicFileIsMadeAndStillCatchesACrash) {
  TempDir dir;
  const ChildResult child = RunChild(dir, "segv", "quiet", 0, /*debug_marker=*/false);
  ASSERT_TRUE(WIFSIGNALED(child.status));
  const std::vector<std::string> names = dir.Names("PairDesk/logs");
  ASSERT_EQ(names.size(), 1U);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{4}-\d\d-\d\d_quiet_panic_001\.log)"))) << names[0];
  EXPECT_NE(ReadFile(dir.path() / "PairDesk" / "logs" / names[0]).find("fatal error: signal SIGSEGV"),
            std::string::npos);
}

}  // namespace
}  // namespace tb::log
