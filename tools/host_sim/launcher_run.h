// Test helper: runs the launcher binary as a child process, the way the operating system would, with
// its own APPDATA folder (holding the debug marker, so the log is on), and collects what it left.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tb::host_sim::testing {

struct LauncherRun {
  bool started = false;
  bool exited = false;   // false: ended by a signal, or killed at the time bound
  int exit_status = -1;  // when exited
  int signal = 0;        // the signal that ended it (SIGKILL when killed at the bound), else 0
  bool killed_at_bound = false;
  std::chrono::milliseconds elapsed{0};
  std::string log;                       // the module's log file(s), concatenated
  std::string panic;                     // the panic file(s): whatever reached standard error
  std::vector<std::string> panic_files;  // names of the panic files in the logs folder, sorted
  std::string app_data;                  // the APPDATA folder used
  long peak_rss_kib = 0;                 // the launcher's peak resident memory (VmHWM sampled while it runs)
  int peak_threads = 0;                  // the most threads it had at one sample (every 5 ms)
  // The most threads besides the main one, at one sample, whose /proc status shows no "NoNewPrivs:
  // 1": threads that run outside the confinement, which the main thread applies (no new privileges
  // first) before it starts any thread.
  int peak_unconfined_threads = 0;
  // The link's secrets (token, authorization code, the state that carries the token) that turned
  // up in the log or the panic file, each as "<what> in <file kind>". Empty for a sound run.
  std::vector<std::string> leaked_secrets;
};

// The secrets a hand-off link carries, by name: "token" (from the state's Context), "code" and
// "state". Texts shorter than 6 characters are left out: they would match by chance.
std::vector<std::pair<std::string, std::string>> SecretsOfLink(const std::string& link);

struct LaunchOptions {
  // The limit on the main thread's stack (RLIMIT_STACK, set in the child before it executes the
  // launcher); none: the test process's own. 2 MiB is what a Windows program's main thread gets, so
  // recursion that a Linux run survives on its default 8 MiB shows up here too.
  std::optional<uint64_t> stack_limit_bytes;
  // An APPDATA folder that an earlier run used, to run in beside what that run left; empty: a fresh
  // folder.
  std::string app_data;
  // Whether the debug marker folder is made, which switches the launcher's log on. Off: the folder
  // is left as it is (an earlier run's marker stays).
  bool log_on = true;
};

// Starts `launcher` with the single argument `link`, waits at most `bound` (then kills it) and reads
// the log and panic files below the APPDATA folder (all of them, an earlier run's too when the folder
// is reused). Every run is searched for the link's secrets.
LauncherRun RunLauncher(const std::string& launcher, const std::string& link, std::chrono::milliseconds bound,
                        const LaunchOptions& options = {});

// One line for the test output: "exit 0 in 1.23 s, peak 7.9 MiB, 5 threads" (or the signal, or
// "killed at the bound").
std::string Summary(const LauncherRun& run);

// True when `log` holds a line with this level letter, tag and content, e.g.
// "... 1 D [RpcClient] client.cpp:120 OpenStream Id:3".
bool HasLogLine(const std::string& log, char level, const std::string& tag, const std::string& content);

// How many lines of `log` contain `text`.
int CountLines(const std::string& log, const std::string& text);

}  // namespace tb::host_sim::testing
