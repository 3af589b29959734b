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

TEST(ComputeLocations, FoldersBelowAppData) {
  Locations win = ComputeLocations(R"(C:\Users\user\AppData\Roaming)", '\\');
  EXPECT_EQ(win.logs_dir, "C:\\Users\\user\\AppData\\Roaming\\PairDesk\\logs");
  EXPECT_EQ(win.debug_dir, "C:\\Users\\user\\AppData\\Roaming\\PairDesk\\logs\\debug");

  for (const std::optional<std::string>& missing :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    Locations rel = ComputeLocations(missing, '\\');
    EXPECT_EQ(rel.app_data_dir, "PairDesk");
    EXPECT_EQ(rel.logs_dir, "PairDesk\\logs");
    EXPECT_EQ(rel.debug_dir, "PairDesk\\logs\\debug");
  }
}

class IsDebugTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tb_global_test_" + std::to_string(platform::ProcessId()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "PairDesk" / "logs");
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
  EXPECT_EQ(stdout_.rfind("global -> executable dir:", 0), 0U) << stdout_;
  EXPECT_EQ(GetLocations().logs_dir, (root_ / "PairDesk" / "logs").string());
  EXPECT_FALSE(IsDebug());
  std::ofstream(root_ / "PairDesk" / "logs" / "debug") << "";
  EXPECT_TRUE(IsDebug());
  std::filesystem::remove(root_ / "PairDesk" / "logs" / "debug");
  std::filesystem::create_directory(root_ / "PairDesk" / "logs" / "debug");
  EXPECT_TRUE(IsDebug());
}

#ifndef _WIN32  // folder permissions that hide what is inside are a POSIX notion
TEST_F(IsDebugTest, UnqueryablePathDoesNotExist) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may query every path";
  std::filesystem::path locked = root_ / "locked";
  std::filesystem::create_directory(locked);
  std::filesystem::create_directory(locked / "inner");
  ::chmod(locked.c_str(), 0);
  EXPECT_FALSE(PathExists((locked / "inner").string()));
  ::chmod(locked.c_str(), 0755);
}
#endif

}  // namespace
}  // namespace tb::global
