#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/posix/posix_error.h"
#include "platform/process.h"

namespace tb::platform {

Status HardenProcess() {
  Status first = Status::Ok();
  auto keep = [&first](Status s) {
    if (first.ok() && !s.ok()) first = std::move(s);
  };
  // A parent may start the program with some of descriptors 0-2 closed. The first file or socket
  // opened later would then take that number, and whatever is written to standard output or standard
  // error (the log, the crash report) would land in it: in the TLS connection, say. Each closed one is
  // opened on the null device first, lowest number first, so each open lands on the number it fills.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) {
      keep(PosixError("open /dev/null", errno));
      break;  // no descriptor can be had: the next ones would fail alike
    }
    if (opened != fd) {
      // Lower numbers are open by now, so this only happens if another thread closed one meanwhile.
      if (::dup2(opened, fd) < 0) keep(PosixError("dup2", errno));
      ::close(opened);
    }
  }
  // A write to a pipe without reader, or past RLIMIT_FSIZE, then fails with EPIPE or EFBIG like any
  // other failed write instead of killing the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  for (const int sig : {SIGPIPE, SIGXFSZ}) {
    if (::sigaction(sig, &ignore, nullptr) != 0) keep(PosixError("sigaction", errno));
  }
  return first;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing in the program sets variables
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return PosixError("readlink /proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size()) return Status::Error("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

int64_t ProcessId() { return getpid(); }

int64_t ParentProcessId() {
  pid_t p = getppid();
  return p > 0 ? p : -1;
}

Result<std::string> ProcessName(int64_t pid) {
  if (pid <= 0) return Status::Error("invalid process id");
  // The kernel's own record of the executable: the target of /proc/<pid>/exe (may be unreadable for
  // other users' processes), else the first word of the command line.
  std::string proc = "/proc/" + std::to_string(pid);
  std::string buf(4096, '\0');
  ssize_t n = readlink((proc + "/exe").c_str(), buf.data(), buf.size());
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    buf.resize(static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
    return buf.substr(buf.find_last_of('/') + 1);
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (comm && std::getline(comm, name) && !name.empty()) return name;
  return Status::Error("no such process");
}

// A process whose parent ends is handed to a reaper (init or a subreaper), which getppid then names:
// the id always names a running process that is, now, the parent.
Result<std::string> ParentProcessName() { return ProcessName(ParentProcessId()); }

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

}  // namespace tb::platform
