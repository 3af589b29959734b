#include "tools/host_sim/launcher_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tb::host_sim::testing {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

LauncherRun RunLauncher(const std::string& launcher, const std::string& link,
                        std::chrono::milliseconds bound) {
  LauncherRun run;
  std::string pattern = (fs::temp_directory_path() / "tb-handoff-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return run;
  run.app_data = pattern;
  const fs::path logs = fs::path(pattern) / "PairDesk" / "logs";
  fs::create_directories(logs / "debug");

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("APPDATA=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("APPDATA=" + run.app_data);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = launcher;
  std::string arg1 = link;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  // Standard output (the executable folder line) goes to a file in the folder, not into test output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out_path = (fs::path(pattern) / "stdout.txt").string();
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addchdir_np(&actions, pattern.c_str());
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  int rc = ::posix_spawn(&pid, launcher.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  run.started = true;

  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      run.exited = WIFEXITED(status);
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() - start > bound) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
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
    (f.filename().string().find("_panic_") != std::string::npos ? run.panic : run.log) += ReadFile(f);
  }
  return run;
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
