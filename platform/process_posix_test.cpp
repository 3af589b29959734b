// The process on POSIX: what it inherits (closed standard descriptors, SIGPIPE and SIGXFSZ at their
// default, standard output a pipe that is full or has no reader), and process names where /proc does
// not give the executable (the kernel's short name instead).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/process.h"

namespace tb::platform {
namespace {

// Every case that can kill or block a process runs in a child of its own; its exit code says which
// check failed.
class HardenProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

bool IsNullDevice(int fd) {
  struct stat got {};
  struct stat null {};
  return ::fstat(fd, &got) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(got.st_mode) &&
         got.st_rdev == null.st_rdev;
}

bool Contains(const std::vector<int>& set, int fd) {
  return std::find(set.begin(), set.end(), fd) != set.end();
}

// The children's bodies: each ends the child with 0 when every check held, else with the number of
// the check that failed.
[[noreturn]] void CloseThenHarden(const std::vector<int>& closed) {
  // A pipe stands for what the parent left open: it must still be there afterwards.
  int kept[2];
  if (::pipe(kept) != 0) std::_Exit(10);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(Contains(closed, fd) ? kept[0] : kept[1], fd) < 0) std::_Exit(11);
    if (Contains(closed, fd)) ::close(fd);
  }
  if (!HardenProcess().ok()) std::_Exit(12);
  for (int fd = 0; fd <= 2; ++fd) {
    if (Contains(closed, fd) != IsNullDevice(fd)) std::_Exit(20 + fd);
  }
  if (::open("/dev/null", O_RDONLY) <= 2) std::_Exit(30);
  std::_Exit(0);
}

[[noreturn]] void WriteToBrokenPipeAndPastFileSize(const std::string& path) {
  if (!HardenProcess().ok()) std::_Exit(10);
  int ends[2];
  if (::pipe(ends) != 0) std::_Exit(11);
  ::close(ends[0]);
  if (::write(ends[1], "x", 1) != -1 || errno != EPIPE) std::_Exit(12);
  const rlimit small{16, 16};
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) std::_Exit(13);
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (file < 0) std::_Exit(14);
  const std::string text(64, 'x');
  if (::write(file, text.data(), text.size()) != 16) std::_Exit(15);  // up to the limit
  if (::write(file, text.data(), text.size()) != -1 || errno != EFBIG) std::_Exit(16);
  std::_Exit(0);
}

[[noreturn]] void WriteStdoutWithoutReader() {
  if (!HardenProcess().ok()) std::_Exit(10);
  int ends[2];
  if (::pipe(ends) != 0 || ::dup2(ends[1], STDOUT_FILENO) < 0) std::_Exit(11);
  ::close(ends[0]);
  WriteStdout("nobody reads this\n");
  WriteStdout(std::string(size_t{3} * PIPE_BUF, 'y'));
  std::_Exit(0);
}

// Closed standard descriptors are opened on the null device, so the next file opened takes a number
// above 2; those left open are left alone.
TEST_F(HardenProcessTest, ClosedStandardDescriptorsBecomeTheNullDevice) {
  const std::vector<std::vector<int>> closed_sets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}, {}};
  for (const std::vector<int>& closed : closed_sets) {
    std::string name = "closed:";
    for (int fd : closed) name += " " + std::to_string(fd);
    SCOPED_TRACE(name);
    EXPECT_EXIT(CloseThenHarden(closed), ::testing::ExitedWithCode(0), "");
  }
}

// A write to a pipe without reader and one past RLIMIT_FSIZE fail with an error value; neither kills
// the process.
TEST_F(HardenProcessTest, PipeWithoutReaderAndFileSizeLimitFailWritesInsteadOfKilling) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("tb-fsize-" + std::to_string(::getpid()))).string();
  EXPECT_EXIT(WriteToBrokenPipeAndPastFileSize(path), ::testing::ExitedWithCode(0), "");
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Standard output pointed at one end of a pipe for the test's length, then given back.
class StdoutOnPipe {
 public:
  StdoutOnPipe() {
    saved_ = ::dup(STDOUT_FILENO);
    int ends[2];
    if (saved_ < 0 || ::pipe2(ends, O_CLOEXEC) != 0) return;
    read_end_ = ends[0];
    write_end_ = ends[1];
    ok_ = ::dup2(write_end_, STDOUT_FILENO) >= 0;
  }
  ~StdoutOnPipe() {
    Restore();
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  StdoutOnPipe(const StdoutOnPipe&) = delete;
  StdoutOnPipe& operator=(const StdoutOnPipe&) = delete;

  bool ok() const { return ok_; }
  // Fills the pipe to the byte without blocking, then hands the write end back in blocking mode, as
  // a parent shares it.
  bool Fill() {
    const int flags = ::fcntl(write_end_, F_GETFL);
    if (flags < 0 || ::fcntl(write_end_, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    while (::write(write_end_, "f", 1) == 1) ++filled_;
    return ::fcntl(write_end_, F_SETFL, flags) == 0;
  }
  size_t filled() const { return filled_; }
  // Everything in the pipe now, without waiting.
  std::string Drain() {
    std::string out;
    const int flags = ::fcntl(read_end_, F_GETFL);
    (void)::fcntl(read_end_, F_SETFL, flags | O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    (void)::fcntl(read_end_, F_SETFL, flags);
    return out;
  }
  void CloseReader() {
    ::close(read_end_);
    read_end_ = -1;
  }
  void Restore() {
    if (saved_ >= 0) {
      (void)::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }

 private:
  int saved_ = -1;
  int read_end_ = -1;
  int write_end_ = -1;
  bool ok_ = false;
  size_t filled_ = 0;
};

// A full pipe that nobody reads: the text is dropped (nothing of it reaches the pipe) and the call
// returns. Once the reader makes room, the next text goes out whole. Whether the call returns at all
// is what is checked; how fast is not (the wait for it is far above the bound).
TEST(WriteStdoutTest, FullPipeDropsTheTextAndRecoversWhenThereIsRoom) {
  ASSERT_TRUE(HardenProcess().ok());  // a write that does block ends with EPIPE below, not SIGPIPE
  StdoutOnPipe out;
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out.Fill());
  auto write = std::async(std::launch::async, [] { WriteStdout("dropped line\n"); });
  const bool returned = write.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) out.CloseReader();  // frees the stuck write (EPIPE), so the test can end
  write.wait();
  std::string first;
  std::string second;
  if (returned) {
    first = out.Drain();  // the pipe is empty now: a reader came back
    WriteStdout("next line\n");
    second = out.Drain();
  }
  out.Restore();  // before any failure is printed
  EXPECT_TRUE(returned) << "WriteStdout blocked on a full pipe";
  EXPECT_EQ(first, std::string(out.filled(), 'f'));
  EXPECT_EQ(second, "next line\n");
}

// A pipe without reader: the call returns and the process lives on.
TEST_F(HardenProcessTest, WriteStdoutToPipeWithoutReaderReturns) {
  EXPECT_EXIT(WriteStdoutWithoutReader(), ::testing::ExitedWithCode(0), "");
}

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
