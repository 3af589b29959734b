/*
 * Checks path cleaning and folder selection with tables of plain values, then the same choice
 * through the real environment and file system. The table tests call JoinPath and ComputeLocations
 * directly and run both separators on any system. The fixtures set environment variables first and
 * call InitLocations afterwards, since the locations change only there. Both the environment and
 * the stored locations are shared by the whole process, so these tests rely on running one after
 * another within it.
 */
#include "common/global/global.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tb::global {
namespace {

// Where the program reads APPDATA from: the C library's environment on POSIX, the process
// environment block on Windows.
void SetAppData(const std::filesystem::path& value) {
#ifdef _WIN32
  ASSERT_TRUE(SetEnvironmentVariableW(L"APPDATA", value.wstring().c_str()));
#else
  ::setenv("APPDATA", value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): no other thread runs
#endif
}

TEST(JoinPath, CleansByTextAlone) {
  struct Row {
    std::vector<std::string_view> parts;
    char sep;
    std::string want;
  };
  // The third row shows the steps combined: after the drive, the text grows to \Users\x\y, the
  // ".." removes y, and PairDesk is appended with all slashes turned into backslashes. In the
  // "../x/.." row the leading ".." has nothing to remove and is kept, x is cancelled, and the next
  // ".." is kept as well, giving ../../y. The last two rows differ: parts that cancel out give a
  // dot, while parts that are all empty give an empty string.
  const Row rows[] = {
      {{R"(C:\Users\user\AppData\Roaming)", "PairDesk", "logs"},
       '\\',
       R"(C:\Users\user\AppData\Roaming\PairDesk\logs)"},
      {{R"(C:\Users\user\AppData\Roaming\)", "PairDesk"}, '\\', R"(C:\Users\user\AppData\Roaming\PairDesk)"},
      {{"C:/Users//x/./y/..", "PairDesk"}, '\\', R"(C:\Users\x\PairDesk)"},
      {{R"(\\server\share\x)", "PairDesk"}, '\\', R"(\\server\share\x\PairDesk)"},
      {{"", "PairDesk"}, '\\', "PairDesk"},
      {{"/home/u/.config/", "PairDesk"}, '/', "/home/u/.config/PairDesk"},
      {{"/a//b/../../..", "c"}, '/', "/c"},
      {{"../x/..", "..", "y"}, '/', "../../y"},
      {{"a", "..", "."}, '/', "."},
      {{"", ""}, '/', ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(JoinPath(row.parts, row.sep), row.want) << row.want;
  }
}

TEST(ComputeLocations, FoldersFollowTheEnvironment) {
  const std::optional<std::string> unset;
  struct Row {
    const char* what;
    LocationEnvironment env;
    char sep;
    std::string want_app_data;
  };
  // The Windows row without APPDATA sets the other two variables on purpose, to show that they are
  // ignored with a backslash separator. A relative HOME such as "u" is refused like a missing one,
  // so the result is the bare PairDesk.
  const Row rows[] = {
      // APPDATA, where set, decides on every system.
      {"windows",
       {R"(C:\Users\user\AppData\Roaming)", unset, unset},
       '\\',
       R"(C:\Users\user\AppData\Roaming\PairDesk)"},
      {"posix, APPDATA and XDG set",
       {"/tmp/demo/AppData", "/home/u/state", "/home/u"},
       '/',
       "/tmp/demo/AppData/PairDesk"},
      // Without it, Windows stays below the working folder; a POSIX system takes the XDG state folder.
      {"windows, no APPDATA", {unset, R"(C:\state)", R"(C:\Users\u)"}, '\\', "PairDesk"},
      {"windows, empty APPDATA", {"", unset, unset}, '\\', "PairDesk"},
      {"posix, XDG_STATE_HOME", {unset, "/home/u/st//", "/home/u"}, '/', "/home/u/st/PairDesk"},
      {"posix, empty APPDATA, XDG_STATE_HOME", {"", "/var/st", "/home/u"}, '/', "/var/st/PairDesk"},
      {"posix, only HOME", {unset, unset, "/home/u/"}, '/', "/home/u/.local/state/PairDesk"},
      {"posix, empty XDG_STATE_HOME", {unset, "", "/home/u"}, '/', "/home/u/.local/state/PairDesk"},
      {"posix, relative XDG_STATE_HOME", {unset, "state", "/home/u"}, '/', "/home/u/.local/state/PairDesk"},
      {"posix, relative HOME", {unset, unset, "u"}, '/', "PairDesk"},
      {"posix, nothing", {unset, unset, unset}, '/', "PairDesk"},
  };
  for (const Row& row : rows) {
    Locations loc = ComputeLocations(row.env, row.sep);
    // The expected paths are put together by plain appending, not by JoinPath, so a mistake there
    // cannot hide itself.
    const std::string logs = std::string(row.want_app_data).append(1, row.sep).append("logs");
    EXPECT_EQ(loc.app_data_dir, row.want_app_data) << row.what;
    EXPECT_EQ(loc.logs_dir, logs) << row.what;
    EXPECT_EQ(loc.debug_dir, std::string(logs).append(1, row.sep).append("debug")) << row.what;
  }
}

// Gives each test its own folder tree as APPDATA and runs InitLocations on it, keeping what that
// call printed in stdout_. The logs folder exists from the start but the debug marker does not, so
// IsDebug begins as false.
class IsDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes that run at the same time out of each other's
    // folders.
    root_ = std::filesystem::temp_directory_path() /
            ("tb_global_test_" + std::to_string(platform::ProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "PairDesk" / "logs");
    // Has to come before InitLocations, which reads the variable once and stores the result.
    SetAppData(root_);
    ::testing::internal::CaptureStdout();
    InitLocations();
    stdout_ = ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::string stdout_;
};

TEST_F(IsDebugTest, MarkerFolderOrFileSwitchesOn) {
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. It also requires that the executable was found, as the error line begins differently.
  EXPECT_EQ(stdout_.rfind("global -> executable dir:", 0), 0U) << stdout_;
  EXPECT_EQ(GetLocations().logs_dir, (root_ / "PairDesk" / "logs").string());
  EXPECT_FALSE(IsDebug());
  // The temporary stream is closed at the end of the statement, leaving an empty file behind.
  std::ofstream(root_ / "PairDesk" / "logs" / "debug") << "";
  EXPECT_TRUE(IsDebug());
  // The file has to go first, because a folder of the same name cannot be created beside it.
  // InitLocations is not repeated: IsDebug looks at the disk anew.
  std::filesystem::remove(root_ / "PairDesk" / "logs" / "debug");
  std::filesystem::create_directory(root_ / "PairDesk" / "logs" / "debug");
  EXPECT_TRUE(IsDebug());
}

#ifndef _WIN32
// InitLocations reads the variables from the process's environment: without APPDATA an installed
// launcher keeps its files in the user's XDG state folder, never below its working folder.
class XdgLocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved in the order of kNames, which TearDown relies on to pair each value with its name.
    for (const char* name : kNames) saved_.emplace_back(platform::GetEnv(name));
  }
  void TearDown() override {
    // A variable that was unset before is removed again, not set to an empty value.
    for (size_t i = 0; i < std::size(kNames); ++i) Set(kNames[i], saved_[i]);
  }
  // NOLINTBEGIN(concurrency-mt-unsafe): no other thread runs
  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // NOLINTEND(concurrency-mt-unsafe)
  static std::string LogsAfterInit() {
    ::testing::internal::CaptureStdout();
    InitLocations();
    (void)::testing::internal::GetCapturedStdout();
    // Returned as a copy, since the next InitLocations overwrites the same stored object.
    return GetLocations().logs_dir;
  }

  static constexpr const char* kNames[] = {"APPDATA", "XDG_STATE_HOME", "HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// Starts with all three variables set and removes the strongest one each time, so each result
// shows the next source taking over: APPDATA, then XDG_STATE_HOME, then HOME.
TEST_F(XdgLocationsTest, EnvironmentChoosesTheFolder) {
  Set("HOME", "/home/someone");
  Set("XDG_STATE_HOME", "/srv/state");
  Set("APPDATA", "/tmp/AppData");
  EXPECT_EQ(LogsAfterInit(), "/tmp/AppData/PairDesk/logs");
  Set("APPDATA", std::nullopt);
  EXPECT_EQ(LogsAfterInit(), "/srv/state/PairDesk/logs");
  Set("XDG_STATE_HOME", std::nullopt);
  EXPECT_EQ(LogsAfterInit(), "/home/someone/.local/state/PairDesk/logs");
}

#endif

#ifndef _WIN32  // folder permissions that hide what is inside are a POSIX notion
TEST_F(IsDebugTest, UnqueryablePathDoesNotExist) {
  // Root passes permission checks, so the inner folder would be found and the expectation would
  // fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root may query every path";
  std::filesystem::path locked = root_ / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(locked / "inner");
  ::chmod(locked.c_str(), 0);
  // The inner folder exists, but a parent with mode 0 cannot be searched, so the query fails and
  // counts as false. EXPECT lets the test go on after a failure, so the mode is still restored and
  // TearDown can delete the tree.
  EXPECT_FALSE(PathExists((locked / "inner").string()));
  ::chmod(locked.c_str(), 0755);
}
#endif

}  // namespace
}  // namespace tb::global
