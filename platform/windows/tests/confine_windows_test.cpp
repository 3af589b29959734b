// Confinement on Windows, in a child program (a confined test process could start no more children):
// every measure is reported, applied or refused with the system's reason, the program runs on, and
// once the job holds it, starting a program fails.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <string>

#include "platform/windows/tests/test_util.h"

namespace tb::platform {
namespace {

// Wine's ntdll has an export that Windows's lacks.
bool RunsUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsConfineTest, ChildReportsEveryMeasureAndStartsNoProgram) {
  testing::TempFolder folder;
  const std::string out = folder.path() + "\\confine.txt";
  ASSERT_EQ(testing::RunChild({"confine", out}, testing::StdHandles::kNone), 0);
  const std::string text = testing::ReadWholeFile(out);
  std::printf("%s", text.c_str());
  for (const char* measure : {"image load policy: ", "extension points disabled: ", "strict handle checks: ",
                              "job without child processes: "}) {
    EXPECT_NE(text.find(measure), std::string::npos) << measure << "missing from: " << text;
  }
  if (text.find("job without child processes: applied") == std::string::npos) {
    // Where the system refuses the job, the run goes on and starting a program still works.
    EXPECT_NE(text.find("started=yes"), std::string::npos) << text;
    GTEST_SKIP() << "this system refused the job object";
  }
  if (RunsUnderWine()) {
    // Seen with Wine 8: every call succeeds, the job reports no limit and the grandchild starts.
    GTEST_SKIP() << "Wine accepts the job's process limit but neither keeps nor enforces it";
  }
  EXPECT_NE(text.find("process_limit=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("started=no"), std::string::npos) << text;
  EXPECT_EQ(testing::ReadWholeFile(out + ".grandchild"), "") << "the grandchild ran";
}

}  // namespace
}  // namespace tb::platform
