#include "tools/host_sim/launcher_run.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"

namespace tb::host_sim::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long v = std::strtol(hex.c_str(), &end, 16);
      if (hex.size() == 2 && end == hex.c_str() + 2) {
        out += static_cast<char>(v);
        i += 2;
        continue;
      }
    }
    out += text[i] == '+' ? ' ' : text[i];
  }
  return out;
}

// The first value of `key` in the link's query, still percent-encoded.
std::string QueryValue(const std::string& link, const std::string& key) {
  const size_t q = link.find('?');
  if (q == std::string::npos) return "";
  std::istringstream pairs(link.substr(q + 1));
  for (std::string pair; std::getline(pairs, pair, '&');) {
    if (pair.starts_with(key + "=")) return pair.substr(key.size() + 1);
  }
  return "";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SecretsOfLink(const std::string& link) {
  std::vector<std::pair<std::string, std::string>> secrets;
  const std::string state = PercentDecode(QueryValue(link, "state"));
  // The launcher's own decoder: a state it cannot decode gives it no token that it could leak.
  const std::optional<std::string> json = DecodeBase64Url(state);
  nlohmann::json context = nlohmann::json::parse(json.value_or(""), nullptr, /*allow_exceptions=*/false);
  if (context.is_object()) {
    for (const auto& [key, value] : context.items()) {
      if (value.is_string() && (key == "token" || key == "Token")) secrets.emplace_back("token", value);
    }
  }
  secrets.emplace_back("code", PercentDecode(QueryValue(link, "code")));
  secrets.emplace_back("state", state);
  std::erase_if(secrets, [](const auto& s) { return s.second.size() < 6; });
  return secrets;
}

// What /proc/<pid>/status says of a running process: the high-water mark of its resident memory
// (VmHWM) and its thread count; zeros when it cannot be read (the process has ended). Unlike
// wait4's ru_maxrss, VmHWM is the launcher's own figure: ru_maxrss also takes in the memory of the
// test process that forked it, which hides growth of a few MiB.
namespace {
struct ProcStatus {
  long peak_rss_kib = 0;
  int threads = 0;
};

ProcStatus ReadProcStatus(pid_t pid) {
  ProcStatus out;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) out.peak_rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:"))
      out.threads = static_cast<int>(std::strtol(line.c_str() + 8, nullptr, 10));
  }
  return out;
}

// How many threads of the process besides its main thread have no "NoNewPrivs:\t1" in their status.
// The main thread is left out: it runs unconfined until it has read its link.
int CountThreadsWithoutNoNewPrivs(pid_t pid) {
  int count = 0;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    if (task.path().filename() == std::to_string(pid)) continue;
    std::ifstream status(task.path() / "status");
    bool confined = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("NoNewPrivs:")) confined = std::strtol(line.c_str() + 11, nullptr, 10) == 1;
    }
    if (status.eof() && !confined) ++count;  // a thread that ended while read is not counted
  }
  return count;
}

// What the child gets, all worked out before the fork: after it, the child of a threaded process
// may only make async-signal-safe calls, so nothing there allocates or looks anything up.
struct ChildSetup {
  rlimit stack{};
  std::vector<std::pair<int, rlimit>> limits;
  int stdout_fd = -1;                     // a pipe's write end to become descriptor 1; -1: open `out_path`
  bool close[3] = {false, false, false};  // standard descriptors closed just before exec
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The child's standard output when it is a pipe: the write end goes to the child; the read end is
// closed before the fork (kPipeNoReader) or kept open, unread, until the run is over (kPipeFull).
struct StdoutPipe {
  int read_end = -1;
  int write_end = -1;
  StdoutPipe() = default;
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;
  ~StdoutPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

bool MakeStdoutPipe(LaunchOptions::Stdout kind, StdoutPipe& pipe) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe.read_end = ends[0];
  pipe.write_end = ends[1];
  if (kind == LaunchOptions::Stdout::kPipeNoReader) {
    ::close(pipe.read_end);
    pipe.read_end = -1;
    return true;
  }
  // Filled without blocking; then the description goes back to blocking, as a parent would hand
  // over its pipe: the launcher must not depend on O_NONBLOCK being set for it.
  const int flags = ::fcntl(pipe.write_end, F_GETFL);
  if (flags < 0 || ::fcntl(pipe.write_end, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string block(4096, 'x');
  for (;;) {
    const ssize_t n = ::write(pipe.write_end, block.data(), block.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Whatever fits in less than a block: the pipe is then full to the byte.
  while (::write(pipe.write_end, "x", 1) == 1) {
  }
  return ::fcntl(pipe.write_end, F_SETFL, flags) == 0;
}

// Makes the APPDATA folder (and everything in it) the user's, so a launcher running as them can
// write its log there.
bool GiveToUser(const fs::path& dir, uid_t uid, gid_t gid) {
  if (::chown(dir.c_str(), uid, gid) != 0) return false;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (::lchown(it->path().c_str(), uid, gid) != 0) return false;
  }
  return !ec;
}

// Forks and executes `path` with the setup's limits, standard output and user, and `dir` as working
// folder. Returns the child's pid once the child has executed the program (so every later sample of
// its status is the launcher's own, not the forked copy of this process), or -1.
pid_t Spawn(const std::string& path, char* const argv[], char* const envp[], const std::string& out_path,
            const std::string& dir, const ChildSetup& setup) {
  // Closed on exec: the read below sees the end of the pipe once the program runs, or the errno of
  // a step that failed. It is kept above descriptor 2 so closing the standard descriptors spares it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  for (int& end : report) {
    if (end > STDERR_FILENO) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(end);
    end = moved;
  }
  if (report[0] < 0 || report[1] < 0) {
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: only async-signal-safe calls until exec.
    int err = 0;
    // As a desktop or a shell starts it: every signal at its default and none blocked, whatever
    // this test process ignores (the TLS code here ignores SIGPIPE, which exec would hand on).
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has this one thread
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) err = errno;
    if (err == 0 && ::setrlimit(RLIMIT_STACK, &setup.stack) != 0) err = errno;
    // Nothing of this test process's own but descriptors 0-2 reaches the launcher (a test's
    // descriptor limit counts from there); the report pipe is close-on-exec already.
    if (err == 0 && ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) err = errno;
    if (err == 0 && setup.close[STDOUT_FILENO]) {
      // Nothing to set up: the descriptor is closed last, just before exec.
    } else if (err == 0 && setup.stdout_fd >= 0) {
      if (::dup2(setup.stdout_fd, STDOUT_FILENO) < 0) err = errno;
    } else if (err == 0) {
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) err = errno;
      if (out > STDERR_FILENO) ::close(out);
    }
    if (err == 0 && ::chdir(dir.c_str()) != 0) err = errno;
    if (err == 0 && setup.switch_user) {
      if (::setgroups(1, &setup.gid) != 0 || ::setgid(setup.gid) != 0 || ::setuid(setup.uid) != 0)
        err = errno;
    }
    for (const auto& [resource, limit] : setup.limits) {
      if (err == 0 && ::setrlimit(static_cast<__rlimit_resource_t>(resource), &limit) != 0) err = errno;
    }
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (err == 0 && setup.close[fd]) ::close(fd);
    }
    if (err == 0) {
      ::execve(path.c_str(), argv, envp);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return -1;
  }
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n != 0) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}
}  // namespace

LauncherRun RunLauncher(const std::string& launcher, const std::string& link, std::chrono::milliseconds bound,
                        const LaunchOptions& options) {
  LauncherRun run;
  std::string pattern = options.app_data;
  if (pattern.empty()) {
    pattern = (fs::temp_directory_path() / "tb-handoff-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return run;
  }
  run.app_data = pattern;
  const fs::path logs = fs::path(pattern) / "PairDesk" / "logs";
  fs::create_directories(options.log_on ? logs / "debug" : logs);

  std::vector<std::string> env_text;
  std::vector<std::pair<std::string, std::string>> variables = options.environment;
  variables.emplace_back("APPDATA", run.app_data);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(variables.begin(), variables.end(),
                                      [&](const auto& v) { return entry.starts_with(v.first + "="); });
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : variables) env_text.push_back(std::string(name).append("=").append(value));
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = launcher;
  std::string arg1 = link;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  // Standard output (the executable folder line) goes to a file in the folder, not into test output.
  const std::string out_path = (fs::path(pattern) / "stdout.txt").string();
  ChildSetup setup;
  if (::getrlimit(RLIMIT_STACK, &setup.stack) != 0) return run;
  if (options.stack_limit_bytes) {
    setup.stack.rlim_cur = static_cast<rlim_t>(*options.stack_limit_bytes);
    if (setup.stack.rlim_max != RLIM_INFINITY && setup.stack.rlim_max < setup.stack.rlim_cur)
      setup.stack.rlim_cur = setup.stack.rlim_max;
  }
  for (const LaunchOptions::Limit& limit : options.limits) {
    const auto value = static_cast<rlim_t>(limit.value);
    setup.limits.emplace_back(limit.resource, rlimit{value, value});
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) setup.close[fd] = options.close_standard_descriptors;
  for (const int fd : options.closed_descriptors) {
    if (fd < STDIN_FILENO || fd > STDERR_FILENO) return run;
    setup.close[fd] = true;
  }
  StdoutPipe stdout_pipe;
  if (!setup.close[STDOUT_FILENO] && options.stdout_as != LaunchOptions::Stdout::kFile) {
    if (!MakeStdoutPipe(options.stdout_as, stdout_pipe)) return run;
    setup.stdout_fd = stdout_pipe.write_end;
  }
  if (options.run_as_user) {
    // getpwnam_r takes locks and may load modules: only here, before the fork.
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(options.run_as_user->c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr)
      return run;
    setup.switch_user = true;
    setup.uid = entry.pw_uid;
    setup.gid = entry.pw_gid;
    if (!GiveToUser(pattern, setup.uid, setup.gid)) return run;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(launcher, argv, envp.data(), out_path, pattern, setup);
  // The child holds its own copy of the write end: a reader of the pipe sees its end when the child
  // ends. The read end of a full pipe stays open (unread) until the run is over.
  if (stdout_pipe.write_end >= 0) {
    ::close(stdout_pipe.write_end);
    stdout_pipe.write_end = -1;
  }
  if (pid < 0) return run;
  run.started = true;

  // The high-water mark only grows: the last sample is the peak up to then. The thread count is
  // sampled, so a burst shorter than the period can slip through; the floods that grow threads last
  // far longer.
  int status = 0;
  long sampled_peak_kib = 0;
  for (;;) {
    const ProcStatus now = ReadProcStatus(pid);
    sampled_peak_kib = std::max(sampled_peak_kib, now.peak_rss_kib);
    run.peak_threads = std::max(run.peak_threads, now.threads);
    run.peak_unconfined_threads = std::max(run.peak_unconfined_threads, CountThreadsWithoutNoNewPrivs(pid));
    rusage usage{};
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.exited = WIFEXITED(status);
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      run.peak_rss_kib = sampled_peak_kib > 0 ? sampled_peak_kib : usage.ru_maxrss;
      break;
    }
    if (std::chrono::steady_clock::now() - start > bound) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.signal = SIGKILL;
      run.killed_at_bound = true;
      run.peak_rss_kib = sampled_peak_kib;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);

  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(logs)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    const bool panic = f.filename().string().find("_panic_") != std::string::npos;
    (panic ? run.panic : run.log) += ReadFile(f);
    if (panic) run.panic_files.push_back(f.filename().string());
  }
  if (!setup.close[STDOUT_FILENO] && options.stdout_as == LaunchOptions::Stdout::kFile)
    run.stdout_text = ReadFile(out_path);
  for (const auto& [what, secret] : SecretsOfLink(link)) {
    if (run.log.find(secret) != std::string::npos) run.leaked_secrets.push_back(what + " in the log");
    if (run.panic.find(secret) != std::string::npos)
      run.leaked_secrets.push_back(what + " in the panic file");
  }
  return run;
}

bool OthersCanExecute(const std::string& path) {
  std::error_code ec;
  fs::path at = fs::absolute(path, ec);
  if (ec) return false;
  for (;;) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    if (at == at.root_path()) return true;
    at = at.parent_path();
  }
}

std::string Summary(const LauncherRun& run) {
  char text[160];
  const double seconds = static_cast<double>(run.elapsed.count()) / 1000.0;
  const double mib = static_cast<double>(run.peak_rss_kib) / 1024.0;
  if (!run.started) return "not started";
  if (run.killed_at_bound) {
    (void)std::snprintf(text, sizeof text, "killed at the bound after %.2f s, peak %.1f MiB, %d threads",
                        seconds, mib, run.peak_threads);
  } else if (run.signal != 0) {
    (void)std::snprintf(text, sizeof text, "ended by signal %d (%s) after %.2f s, peak %.1f MiB, %d threads",
                        run.signal, ::sigdescr_np(run.signal), seconds, mib, run.peak_threads);
  } else {
    (void)std::snprintf(text, sizeof text, "exit %d in %.2f s, peak %.1f MiB, %d threads", run.exit_status,
                        seconds, mib, run.peak_threads);
  }
  return text;
}

bool HasLogLine(const std::string& log, char level, const std::string& tag, const std::string& content) {
  // "<date> <time> <pid> <tid> <task> <level> [<tag>] <file>:<line> <content>"
  const std::string marker = std::string(" ") + level + " [" + tag + "] ";
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    size_t position_end = line.find(' ', at + marker.size());
    if (position_end != std::string::npos && line.substr(position_end + 1) == content) return true;
  }
  return false;
}

int CountLines(const std::string& log, const std::string& text) {
  std::istringstream lines(log);
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace tb::host_sim::testing
