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
  std::string stdout_text;               // what it wrote to standard output (LaunchOptions::Stdout::kFile)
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
  // What the child's standard output is. kFile: a file in the APPDATA folder (today's behaviour, read
  // back into LauncherRun::stdout_text); kPipeNoReader: a pipe whose read end is closed before the
  // child starts; kPipeFull: a pipe that nobody reads, filled up to its capacity before the child starts.
  enum class Stdout { kFile, kPipeNoReader, kPipeFull };
  Stdout stdout_as = Stdout::kFile;
  // Descriptors 0, 1 and 2 all closed in the child before it executes the launcher (overrides stdout_as).
  bool close_standard_descriptors = false;
  // Some of descriptors 0, 1 and 2 closed in the child before it executes the launcher, e.g. {1, 2}:
  // standard input left open, so the first descriptors the launcher opens become 1 and 2 (closing 1
  // overrides stdout_as). Other numbers: the run is not started.
  std::vector<int> closed_descriptors;
  // Limits set (soft and hard) in the child before it executes the launcher, e.g. {RLIMIT_NOFILE, 5}.
  struct Limit {
    int resource;
    uint64_t value;
  };
  std::vector<Limit> limits;
  // When set, the child switches to this user (and the user's group) before executing the launcher,
  // and the APPDATA folder is made theirs; only a root test process can do it. For RLIMIT_NPROC,
  // which does not bind root.
  std::optional<std::string> run_as_user;
  // Variables set in the child's environment besides APPDATA (replacing the test process's own of
  // the same name), e.g. {"OPENSSL_CONF", "/path"}.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Starts `launcher` with the single argument `link`, waits at most `bound` (then kills it) and reads
// the log and panic files below the APPDATA folder (all of them, an earlier run's too when the folder
// is reused). Every run is searched for the link's secrets. A run that cannot be set up as `options`
// ask (a pipe that cannot be made, an unknown user, a limit the child cannot set) is not started.
LauncherRun RunLauncher(const std::string& launcher, const std::string& link, std::chrono::milliseconds bound,
                        const LaunchOptions& options = {});

// True when a user other than the file's owner could execute `path`: the file and every folder above
// it grant execute to others. A checkout in a folder closed to others (mktemp -d makes one) cannot
// run the launcher as another user, so tests that need one skip there.
bool OthersCanExecute(const std::string& path);

// One line for the test output: "exit 0 in 1.23 s, peak 7.9 MiB, 5 threads" (or the signal, or
// "killed at the bound").
std::string Summary(const LauncherRun& run);

// True when `log` holds a line with this level letter, tag and content, e.g.
// "... 1 D [RpcClient] client.cpp:120 OpenStream Id:3".
bool HasLogLine(const std::string& log, char level, const std::string& tag, const std::string& content);

// How many lines of `log` contain `text`.
int CountLines(const std::string& log, const std::string& text);

}  // namespace tb::host_sim::testing
