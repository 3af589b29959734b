// Confinement, seen from inside a confined child process: what it may still do and what it may not,
// on the thread that confined itself and on a thread started afterwards.
#include "platform/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tb::platform {
namespace {

namespace fs = std::filesystem;

// The kernel's Landlock ABI version, 0 without Landlock.
int KernelLandlockAbi() {
  // A null attribute, size 0 and this flag make the call return the version instead of a new
  // ruleset descriptor, so there is nothing to close.
  const long abi = ::syscall(444 /* landlock_create_ruleset */, nullptr, 0, 1U /* report the version */);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// 0 when the call worked, else its errno.
int Errno(bool worked) { return worked ? 0 : errno; }

// A listening TCP socket on the loopback, at a port of the system's choosing.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Leaves sin_port at 0 so that the system picks a free port, then reads the choice back with
  // getsockname. If a step fails, port stays 0, which SetUp asserts against.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd); }
  // A copy would close the same descriptor a second time in its destructor.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Needs no accept on the other side: the kernel completes the handshake for a listening socket
// while its backlog has room.
int ConnectTcp(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Errno runs before close, which could overwrite errno.
  const int err = Errno(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  ::close(fd);
  return err;
}

// Binds to port 0, so a failure cannot come from a port that is already in use.
int BindTcp() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int err = Errno(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  ::close(fd);
  return err;
}

// Each byte counted by len belongs to an abstract name, so len must stop right after the name
// rather than cover the whole struct. With the 20-character name "tb-confine-test-1234" it is 2
// for the family, 1 for the leading zero and 20, so 23. The name must fit in sun_path behind that
// zero byte.
sockaddr_un AbstractAddress(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] == 0: the abstract namespace
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

int ConnectAbstract(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un a = AbstractAddress(name, len);
  const int err = Errno(::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0);
  ::close(fd);
  return err;
}

// Tests the open alone and writes nothing. The mode matters only when flags contain O_CREAT.
int OpenFile(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  const int err = Errno(fd >= 0);
  if (fd >= 0) ::close(fd);
  return err;
}

// Without O_CREAT the file must already exist, so this tests writing apart from creating.
int AppendTo(const fs::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) return errno;
  const int err = Errno(::write(fd, "line\n", 5) == 5);
  ::close(fd);
  return err;
}

// Cuts the file to one byte through an open descriptor rather than with O_TRUNC, so a refusal can
// come from either the open or the ftruncate; both are returned as an errno.
int TruncateOpened(const fs::path& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
  if (fd < 0) return errno;
  const int err = Errno(::ftruncate(fd, 1) == 0);
  ::close(fd);
  return err;
}

// posix_spawn returns its error instead of setting errno, hence no Errno here. A child that starts
// but does not exit with 0 counts as refused, with EACCES standing for that case.
int Spawn(const char* program) {
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = 0;
  if (const int err = ::posix_spawn(&pid, program, nullptr, nullptr, argv, environ); err != 0) return err;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // glibc reports a failed exec as exit status 127 when it cannot pass the error back.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EACCES;
}

// getaddrinfo has its own error codes, which are not errno values, so any failure is mapped to one
// fixed errno. The lookup depends on files and sockets that the confinement must leave usable.
int LookUpLocalhost() {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo("localhost", "80", &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  return rc == 0 ? 0 : EHOSTUNREACH;
}

// One thing a confined process tries, and whether it must work.
struct Attempt {
  // Becomes part of a result line and its key, so it must be unique within the list and contain
  // neither '=' nor a line break.
  std::string name;
  std::function<int()> run;  // 0 when it worked, else the errno
  bool works;
  bool changes_files = false;  // true: leaves the fixture changed when it works
};

// Forks a child that confines itself to `needs`, then makes every attempt on its own thread and on a
// thread it starts afterwards. Returns, per "<attempt> on <thread>", the errno (0: it worked), and
// the report's text under "report".
std::map<std::string, std::string> RunConfined(const ConfinementNeeds& needs,
                                               const std::vector<Attempt>& attempts) {
  int out[2];
  if (::pipe(out) != 0) return {};
  // Confinement cannot be undone, so a child takes it on and the test process stays free for later
  // tests. The child starts with just the forking thread, as ConfineProcess requires, and with its
  // own copy of the state the attempts capture.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string lines = "report=" + ConfineProcess(needs).Text() + "\n";
    auto try_all = [&](const char* thread) {
      for (const Attempt& a : attempts)
        lines += a.name + " on " + thread + "=" + std::to_string(a.run()) + "\n";
    };
    try_all("the confining thread");
    // Starts after the first pass has ended and is joined before the write, so the two threads
    // never touch lines or the captured counter at the same time.
    std::thread later([&] { try_all("a later thread"); });
    later.join();
    // The results go out in one piece; a short write turns into exit status 1, which the parent
    // reports. _exit then skips the fixture's cleanup and the flushing of stdio buffers copied
    // from the parent.
    const bool written = ::write(out[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // read returns 0 only once no write end is open, which is why the parent closed its own first.
  // Draining the pipe before waitpid also keeps a child with more output than the pipe holds from
  // blocking forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::map<std::string, std::string> results;
  size_t at = 0;
  // Splits at the first '=', so the report's text may contain more of them. "bind a TCP port on a
  // later thread=13" gives the key "bind a TCP port on a later thread" and the value "13".
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const size_t eq = line.find('=');
    results[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return results;
}

// Any non-zero errno counts as a refusal; which one is not checked. An absent result ends the
// comparison at once, so a child that died early cannot pass as one that was refused.
void ExpectAttempts(const std::map<std::string, std::string>& results, const std::vector<Attempt>& attempts) {
  for (const char* thread : {"the confining thread", "a later thread"}) {
    for (const Attempt& a : attempts) {
      const auto found = results.find(a.name + " on " + thread);
      ASSERT_NE(found, results.end()) << a.name << " on " << thread << ": no result";
      const int err = std::atoi(found->second.c_str());
      if (a.works) {
        EXPECT_EQ(err, 0) << a.name << " on " << thread << ": "
                          << std::error_code(err, std::generic_category()).message();
      } else {
        EXPECT_NE(err, 0) << a.name << " on " << thread << " worked";
      }
    }
  }
}

// The listeners and the abstract socket belong to the test process, so to the confined child they
// lie outside its domain.
class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    abi_ = KernelLandlockAbi();
    // A skip leaves SetUp here and the test body does not run, but TearDown still does, with root_
    // empty and abstract_fd_ at -1.
    if (abi_ == 0) GTEST_SKIP() << "the kernel has no Landlock";
    std::printf("kernel Landlock ABI %d\n", abi_);
    // mkdtemp replaces the six X characters in place, so root_ is taken from pattern only after
    // the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "tb-confine-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
    std::ofstream(logs_ / "day_001.log") << "banner\n";
    std::ofstream(root_ / "outside.txt") << "readable\n";
    // The process id keeps test runs going on at the same time from claiming the same abstract
    // name.
    abstract_name_ = "tb-confine-test-" + std::to_string(::getpid());
    abstract_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t len = 0;
    sockaddr_un a = AbstractAddress(abstract_name_, len);
    ASSERT_EQ(::bind(abstract_fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    ASSERT_EQ(::listen(abstract_fd_, 8), 0);
    ASSERT_NE(allowed_.port, 0);
    ASSERT_NE(other_.port, 0);
  }
  void TearDown() override {
    if (abstract_fd_ >= 0) ::close(abstract_fd_);
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  int abi_ = 0;
  fs::path root_;
  fs::path logs_;
  Listener allowed_;
  Listener other_;
  std::string abstract_name_;
  int abstract_fd_ = -1;
};

TEST_F(ConfineTest, OnlyTheLogsFolderAndTheHostPortStayOpen) {
  const fs::path logs = logs_;
  const fs::path root = root_;
  // Taken before the fork: getpid inside an attempt would name the child itself, which is always
  // within its own domain.
  const pid_t parent = ::getpid();
  const uint16_t allowed = allowed_.port;
  const uint16_t other = other_.port;
  const std::string abstract = abstract_name_;
  // A new name per call makes O_CREAT really create a file. The unconfined pass uses new_1; the
  // child inherits the count, so its first thread tries new_2 and new_3 and its later thread new_4
  // and new_5.
  int counter = 0;
  auto fresh = [&counter](const fs::path& dir) {
    return dir / ("new_" + std::to_string(++counter) + ".log");
  };
  // Conditions on abi_ follow what the kernel can restrict: on ABI 3 a connection to the other
  // port must still work, on ABI 4 it must fail. Signal 0 delivers nothing and checks only the
  // permission to signal.
  const std::vector<Attempt> attempts = {
      {"append to a log file", [=] { return AppendTo(logs / "day_001.log"); }, true},
      {"create a log file", [&, logs] { return OpenFile(fresh(logs), O_WRONLY | O_CREAT | O_APPEND); }, true},
      {"cut a log file back", [=] { return TruncateOpened(logs / "day_001.log"); }, true},
      {"read a file beside the logs folder", [=] { return OpenFile(root / "outside.txt", O_RDONLY); }, true},
      {"look up localhost", [] { return LookUpLocalhost(); }, true},
      {"connect to the allowed port", [=] { return ConnectTcp(allowed); }, true},
      {"create a file beside the logs folder",
       [&, root] { return OpenFile(fresh(root), O_WRONLY | O_CREAT | O_APPEND); }, false},
      {"write to a file beside the logs folder", [=] { return AppendTo(root / "outside.txt"); }, false},
      {"remove a file beside the logs folder",
       [=] { return Errno(::unlink((root / "outside.txt").c_str()) == 0); }, false, true},
      {"remove a log file", [=] { return Errno(::unlink((logs / "day_001.log").c_str()) == 0); }, false,
       true},
      {"make a folder in the logs folder", [=] { return Errno(::mkdir((logs / "sub").c_str(), 0755) == 0); },
       false, true},
      {"rename a log file",
       [=] { return Errno(::rename((logs / "day_001.log").c_str(), (logs / "renamed.log").c_str()) == 0); },
       false, true},
      {"start a program", [] { return Spawn("/bin/true"); }, false},
      {"connect to another port", [=] { return ConnectTcp(other); }, abi_ < 4},
      {"bind a TCP port", [] { return BindTcp(); }, abi_ < 4},
      {"signal a process outside", [=] { return Errno(::kill(parent, 0) == 0); }, abi_ < 6},
      {"connect to an abstract socket outside", [=] { return ConnectAbstract(abstract); }, abi_ < 6},
  };
  // Unconfined, each refused attempt works: a refusal below is the confinement's.
  for (const Attempt& a : attempts) {
    // Attempts that remove or rename files are left out, since their success here would take away
    // what the child needs. The others may leave an extra file or line, which no later check looks
    // at.
    if (!a.works && !a.changes_files) {
      EXPECT_EQ(a.run(), 0) << a.name << " fails even without confinement";
    }
  }
  const auto results = RunConfined({.writable_dir = logs_.string(), .tcp_port = allowed_.port}, attempts);
  std::printf("confined: %s\n", results.contains("report") ? results.at("report").c_str() : "(none)");
  // Older kernels lack some of the measures, so only from ABI 6 must the report be free of
  // refusals.
  if (abi_ >= 6) {
    EXPECT_EQ(results.at("report").find("not applied"), std::string::npos) << results.at("report");
  }
  ExpectAttempts(results, attempts);
  EXPECT_TRUE(fs::exists(root_ / "outside.txt"));
}

TEST_F(ConfineTest, NoFolderAndNoUsablePortLeaveNothingOpen) {
  const fs::path logs = logs_;
  const uint16_t allowed = allowed_.port;
  struct Row {
    const char* name;
    ConfinementNeeds needs;
  };
  // The second row's port has the allowed port in its low 16 bits: with 40000 it is 105536, and
  // narrowing that to uint16_t gives 40000 again. Such a value must be rejected by range before it
  // is narrowed, or the connection would be let through.
  const std::vector<Row> rows = {
      {"no folder, port 0", {.writable_dir = "", .tcp_port = 0}},
      {"missing folder, port beyond 65535",
       {.writable_dir = (root_ / "missing").string(), .tcp_port = 65536 + allowed}},
      {"no folder, negative port", {.writable_dir = "", .tcp_port = -static_cast<int64_t>(allowed)}},
  };
  // The lookup must work even with nothing granted, because reading stays allowed.
  const std::vector<Attempt> attempts = {
      {"append to a log file", [=] { return AppendTo(logs / "day_001.log"); }, false},
      {"connect to the host's port", [=] { return ConnectTcp(allowed); }, abi_ < 4},
      {"look up localhost", [] { return LookUpLocalhost(); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own child, so no row inherits the limits of the one before.
    const auto results = RunConfined(row.needs, attempts);
    ASSERT_TRUE(results.contains("report"));
    EXPECT_NE(results.at("report").find("no writes anywhere"), std::string::npos) << results.at("report");
    if (abi_ >= 4) {
      EXPECT_NE(results.at("report").find("landlock tcp: no connect"), std::string::npos);
    }
    ExpectAttempts(results, attempts);
  }
}

}  // namespace
}  // namespace tb::platform
