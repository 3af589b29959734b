// Process names on Linux where /proc does not give the executable: the kernel's short name instead.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"

namespace tb::platform {
namespace {

// A process that has ended but is not yet reaped has no executable left to name (/proc/<id>/exe
// cannot be read), yet its short name (/proc/<id>/comm) stays: that is the name given. A child that
// renames itself and ends shows which of the two was read.
TEST(ProcessNameTest, AnEndedUnreapedChildIsNamedByItsShortName) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)::prctl(PR_SET_NAME, "tb-short-name");
    ::_exit(0);
  }
  siginfo_t info{};
  // Waits for the end without reaping it, so that /proc still holds the child.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  const Result<std::string> name = ProcessName(child);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const Result<std::string> reaped = ProcessName(child);
  ASSERT_TRUE(name.ok()) << name.status().text();
  EXPECT_EQ(name.value(), "tb-short-name");
  EXPECT_EQ(reaped.status().text(), "no such process");
}

}  // namespace
}  // namespace tb::platform
