// Crash capture in a real GUI-subsystem child, started with no standard handles at all (as the shell
// starts the launcher) and with the default ones: every standard-error path lands in the panic file,
// in binary, and each fatal ending leaves its report there.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/windows/tests/test_util.h"

namespace tb::platform {
namespace {

using testing::ReadWholeFile;
using testing::RunChild;
using testing::StdHandles;
using testing::TempFolder;

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

constexpr const char* kWrites =
    "through the stderr stream\n"
    "through std::cerr\n"
    "through descriptor 2\n"
    "through the standard-error handle\n";

TEST(WindowsCrashCaptureTest, EveryPathAndEveryEndingLandsInThePanicFile) {
  struct Row {
    const char* ending;
    int64_t exit_code;
    const char* first_report_line;  // regular expression; empty for no report
    bool frames_expected;           // a thread whose stack overflowed may have none left to walk
  };
  const Row rows[] = {
      {"exit", 0, "", false},
      {"access", static_cast<int64_t>(0xC0000005),
       "fatal error: exception 0xc0000005 \\(EXCEPTION_ACCESS_VIOLATION\\), address 0x[0-9a-f]+ "
       "tb_windows_child\\.exe\\+0x[0-9a-f]+, fault address 0x0",
       true},
      {"throw", 3, "fatal error: uncaught exception std::runtime_error: handoff state is corrupt", true},
      {"abort", 3, "fatal error: signal SIGABRT \\(aborted\\)", true},
      {"overflow", static_cast<int64_t>(0xC00000FD),
       "fatal error: exception 0xc00000fd \\(EXCEPTION_STACK_OVERFLOW\\), address 0x[0-9a-f]+ "
       "tb_windows_child\\.exe\\+0x[0-9a-f]+",
       false},
  };
  for (StdHandles handles : {StdHandles::kNone, StdHandles::kDefault}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.ending) +
                   (handles == StdHandles::kNone ? ", no standard handles" : ", default handles"));
      TempFolder temp;
      const std::string panic = temp.path() + "\\2024-04-01_m\u00f6d_panic_001.log";
      const int64_t exit_code = RunChild({"stderr", panic, row.ending}, handles);
      if (std::string_view(row.ending) == "overflow" && RunningUnderWine()) {
        // Wine ends a thread whose stack is used up in its own way after the report: only the
        // report is checked there.
        EXPECT_NE(exit_code, -1);
      } else {
        EXPECT_EQ(exit_code, row.exit_code);
      }
      EXPECT_EQ(ReadWholeFile(panic + ".error"), "");
      const std::string content = ReadWholeFile(panic);
      EXPECT_EQ(content.find('\r'), std::string::npos) << "carriage return added:\n" << content;
      ASSERT_EQ(content.substr(0, std::string(kWrites).size()), kWrites) << content;
      const std::string report = content.substr(std::string(kWrites).size());
      if (row.first_report_line[0] == '\0') {
        EXPECT_EQ(report, "");
        continue;
      }
      // Each frame: its address, then the module and the offset in it ("?" where no module holds it).
      const std::regex shape(
          std::string(row.first_report_line) +
          "\ntask 7, thread [0-9]+\nstack trace:\n(  0x[0-9a-f]+ ([^\n+]+\\+0x[0-9a-f]+|\\?)\n)*");
      EXPECT_TRUE(std::regex_match(report, shape)) << report;
      if (row.frames_expected) {
        EXPECT_NE(report.find("stack trace:\n  0x"), std::string::npos) << report;
      }
    }
  }
}

// When the standard-error handle cannot be set, crash capture stays off, and then nothing may reach the
// panic file: descriptor 2 and the stderr stream go back to what they were (a process started without
// standard handles has no descriptor 2 again).
TEST(WindowsCrashCaptureTest, RefusedStdHandleLeavesThePanicFileAlone) {
  for (StdHandles handles : {StdHandles::kNone, StdHandles::kDefault}) {
    SCOPED_TRACE(handles == StdHandles::kNone ? "no standard handles" : "default handles");
    TempFolder temp;
    const std::string panic = temp.path() + "\\2024-04-01_m\u00f6d_panic_001.log";
    const std::string out = temp.path() + "\\out.txt";
    ASSERT_EQ(RunChild({"stderr-refused", panic, out}, handles), 0);
    const std::string seen = ReadWholeFile(out);
    if (handles == StdHandles::kNone) {
      EXPECT_EQ(seen, "refused=yes\nbefore=none\nafter=none\n");
    } else {  // whether a GUI child inherits a standard error depends on the parent's
      EXPECT_TRUE(seen == "refused=yes\nbefore=none\nafter=none\n" ||
                  seen == "refused=yes\nbefore=open\nafter=open\n")
          << seen;
    }
    EXPECT_EQ(ReadWholeFile(panic), "");
  }
}

}  // namespace
}  // namespace tb::platform
