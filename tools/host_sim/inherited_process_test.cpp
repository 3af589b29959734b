// End to end: the launcher started with a process around it that a parent may hand over, standard
// descriptors closed, standard output a pipe that nobody reads, tight resource limits, another user.
// Whatever it inherits, a run ends by itself with status 0 within its bound.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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
  if (::geteuid() == 0) {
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
    const passwd* nobody = ::getpwnam("nobody");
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

}  // namespace
}  // namespace tb::host_sim
