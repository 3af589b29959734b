#include "tools/host_sim/launcher_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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

std::string DecodeBase64Url(std::string_view text) {
  std::string out;
  uint32_t bits = 0;
  int have = 0;
  for (char c : text) {
    int v = -1;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    if (c >= '0' && c <= '9') v = c - '0' + 52;
    if (c == '-' || c == '+') v = 62;
    if (c == '_' || c == '/') v = 63;
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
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
  nlohmann::json context = nlohmann::json::parse(DecodeBase64Url(state), nullptr, /*allow_exceptions=*/false);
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

// The high-water mark of a running process's resident memory, from /proc/<pid>/status; 0 when it
// cannot be read (the process has ended). Unlike wait4's ru_maxrss, it is the launcher's own figure:
// ru_maxrss also takes in the memory of the test process that spawned it (the child shares or copies
// the parent's memory until exec), which hides growth of a few MiB.
namespace {
long ReadPeakRssKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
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
  envp.reserve(env_text.size() + 1);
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

  // posix_spawn returns once the child has executed the launcher, so every sample below is the
  // launcher's own memory. The high-water mark only grows: the last sample is the peak up to then.
  int status = 0;
  long sampled_peak_kib = 0;
  for (;;) {
    sampled_peak_kib = std::max(sampled_peak_kib, ReadPeakRssKib(pid));
    rusage usage{};
    pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      run.exited = WIFEXITED(status);
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      run.peak_rss_kib = sampled_peak_kib > 0 ? sampled_peak_kib : usage.ru_maxrss;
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
  for (const auto& [what, secret] : SecretsOfLink(link)) {
    if (run.log.find(secret) != std::string::npos) run.leaked_secrets.push_back(what + " in the log");
    if (run.panic.find(secret) != std::string::npos)
      run.leaked_secrets.push_back(what + " in the panic file");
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
