#include "tools/host_sim/launcher_run.h"

#include <fcntl.h>
#include <sys/resource.h>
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

// Forks and executes `path` with a stack limit, standard output to `out_path` and `dir` as working
// folder. Returns the child's pid once the child has executed the program (so every later sample of
// its status is the launcher's own, not the forked copy of this process), or -1.
pid_t Spawn(const std::string& path, char* const argv[], char* const envp[], const std::string& out_path,
            const std::string& dir, const LaunchOptions& options) {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0) return -1;
  if (options.stack_limit_bytes) {
    stack.rlim_cur = static_cast<rlim_t>(*options.stack_limit_bytes);
    if (stack.rlim_max != RLIM_INFINITY && stack.rlim_max < stack.rlim_cur) stack.rlim_cur = stack.rlim_max;
  }
  // Closed on exec: the read below sees the end of the pipe once the program runs, or the errno of
  // a step that failed.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: only async-signal-safe calls until exec.
    int err = 0;
    if (::setrlimit(RLIMIT_STACK, &stack) != 0) err = errno;
    const int out = err == 0 ? ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (err == 0 && (out < 0 || ::dup2(out, STDOUT_FILENO) < 0)) err = errno;
    if (err == 0 && ::chdir(dir.c_str()) != 0) err = errno;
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
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("APPDATA=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("APPDATA=" + run.app_data);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = launcher;
  std::string arg1 = link;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  // Standard output (the executable folder line) goes to a file in the folder, not into test output.
  const std::string out_path = (fs::path(pattern) / "stdout.txt").string();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = Spawn(launcher, argv, envp.data(), out_path, pattern, options);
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
  for (const auto& [what, secret] : SecretsOfLink(link)) {
    if (run.log.find(secret) != std::string::npos) run.leaked_secrets.push_back(what + " in the log");
    if (run.panic.find(secret) != std::string::npos)
      run.leaked_secrets.push_back(what + " in the panic file");
  }
  return run;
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
