// Process services on Windows: the wide environment, the wide command line, ids and names from the
// Toolhelp snapshot, and a parent that has ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.h"
#include "platform/windows/tests/test_util.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

using testing::ExecutableFolder;
using testing::ReadWholeFile;
using testing::RunChild;
using testing::StdHandles;
using testing::TempFolder;

TEST(WindowsProcessTest, EnvironmentIsReadWide) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"TB_TEST_VALUE", L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming"));
  EXPECT_EQ(GetEnv("TB_TEST_VALUE"), std::optional<std::string>("C:\\Users\\J\u00fcrgen\\AppData\\Roaming"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"TB_TEST_VALUE", L""));
  EXPECT_EQ(GetEnv("TB_TEST_VALUE"), std::optional<std::string>(""));
  ASSERT_TRUE(SetEnvironmentVariableW(L"TB_TEST_VALUE", nullptr));
  EXPECT_EQ(GetEnv("TB_TEST_VALUE"), std::nullopt);
}

TEST(WindowsProcessTest, OwnIdsAndName) {
  EXPECT_EQ(ProcessId(), static_cast<int64_t>(GetCurrentProcessId()));
  Result<std::string> name = ProcessName(ProcessId());
  ASSERT_TRUE(name.ok()) << name.status().text();
  EXPECT_EQ(name.value(), "tb_platform_windows_test.exe");

  const uint32_t main_thread = CurrentThreadId();
  EXPECT_EQ(main_thread, GetCurrentThreadId());
  uint32_t other = 0;
  std::thread([&other] { other = CurrentThreadId(); }).join();
  EXPECT_NE(other, main_thread);

  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{0x1'0000'0000}}) {
    EXPECT_FALSE(ProcessName(bad).ok()) << bad;
  }
}

// The child reads its arguments from the wide command line (the narrow argv would lose the letters
// outside the ANSI code page) and names this process as its parent.
TEST(WindowsProcessTest, ChildSeesUtf8ArgumentsAndItsParent) {
  TempFolder temp;
  const std::string out = temp.path() + "\\args.txt";
  const std::vector<std::string> args = {
      "args",       out, "tetherbridge:authcode?state=e30&code=\u00e9\u65e5", "with space", "quote\"inside",
      "trailing\\", ""};
  ASSERT_EQ(RunChild(args, StdHandles::kDefault), 0);
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  expected += "parent=" + std::to_string(ProcessId()) + ":tb_platform_windows_test.exe\n";
  EXPECT_EQ(ReadWholeFile(out), expected);
}

// A program whose creator has ended still names it by id, but no longer by name: the id may since
// have gone to another process.
TEST(WindowsProcessTest, EndedParentKeepsItsIdButNotItsName) {
  TempFolder temp;
  const std::string out = temp.path() + "\\parent.txt";
  ASSERT_EQ(RunChild({"orphan", out}, StdHandles::kDefault), 0);
  std::string seen;
  // The grandchild writes once its parent is gone; both lines in one write.
  for (int i = 0; i < 600 && seen.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = ReadWholeFile(out);
  }
  ASSERT_TRUE(seen.starts_with("told=")) << seen;
  const std::string told = seen.substr(5, seen.find('\n') - 5);
  EXPECT_NE(told, "-1");
  EXPECT_EQ(seen, "told=" + told + "\nparent=" + told + ":unknown\n");
}

// After HardenProcess a library named without a folder is no longer taken from beside the exe (where a
// per-user install lets the user plant one), while the system's own still load. The planted library
// is a copy of the child program: an image the loader accepts, found only in the exe's folder.
TEST(WindowsProcessTest, HardenedProcessLoadsNoLibraryFromItsOwnFolder) {
  const std::wstring name = L"tb_planted_probe.dll";
  const std::wstring folder = Widen(ExecutableFolder());
  const std::wstring planted = folder + L"\\" + name;
  ASSERT_TRUE(CopyFileW((folder + L"\\tb_windows_child.exe").c_str(), planted.c_str(), FALSE))
      << GetLastError();
  struct Remove {
    std::wstring path;
    ~Remove() { DeleteFileW(path.c_str()); }
  } remove{planted};
  // The probe is loadable from there, so its absence below is the search order's doing.
  HMODULE from_own_folder = LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(from_own_folder, nullptr) << GetLastError();
  ASSERT_TRUE(FreeLibrary(from_own_folder));

  ASSERT_TRUE(HardenProcess().ok());
  HMODULE planted_module = LoadLibraryW(name.c_str());
  EXPECT_EQ(planted_module, nullptr) << "the planted library was loaded";
  if (planted_module != nullptr) FreeLibrary(planted_module);
  HMODULE system_module = LoadLibraryW(L"version.dll");
  EXPECT_NE(system_module, nullptr) << GetLastError();
  if (system_module != nullptr) FreeLibrary(system_module);
}

}  // namespace
}  // namespace tb::platform
