/*
 * Joins and cleans paths by text, and derives the program's folders from environment variables.
 * InitLocations reads the environment through platform, hands it to ComputeLocations, which
 * touches no system state, and assigns the result to one process-wide object. GetLocations and
 * IsDebug read that object without a lock, so InitLocations has to run before them. All three
 * folders go through JoinPath, which drops empty parts and passes the rest to Clean.
 */
#include "common/global/global.h"

#include "platform/fs.h"
#include "platform/process.h"

namespace tb::global {
namespace {

// Written once by InitLocations, read-only afterwards. Never destroyed: the log's consumer thread
// reads it and may still run while the process exits.
Locations& StoredLocations() {
  static auto* const locations = new Locations();
  return *locations;
}

bool IsSeparator(char c, char separator) { return c == separator || (separator == '\\' && c == '/'); }

// Length of a Windows volume prefix: "C:" or "\\server\share".
size_t VolumeLength(std::string_view path, char separator) {
  if (separator != '\\') return 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && IsSeparator(path[0], separator) && IsSeparator(path[1], separator) &&
      !IsSeparator(path[2], separator) && path[2] != '.') {
    // Server name, then share name.
    size_t i = 3;
    while (i < path.size() && !IsSeparator(path[i], separator)) ++i;
    // Without a share name there is no volume, and Clean then treats the path as plain rooted:
    // \\server becomes \server.
    if (i + 1 >= path.size() || IsSeparator(path[i + 1], separator)) return 0;
    ++i;
    while (i < path.size() && !IsSeparator(path[i], separator)) ++i;
    return i;
  }
  return 0;
}

// Copies the parts after the volume into out one by one; a ".." cuts out back to its last
// separator. For /a//b/../../../c, out goes /a, /a/b, /a, /, stays / at the third "..", and ends
// as /c.
std::string Clean(std::string_view path, char separator) {
  size_t vol_len = VolumeLength(path, separator);
  std::string volume(path.substr(0, vol_len));
  for (char& c : volume) {
    if (IsSeparator(c, separator)) c = separator;
  }
  path.remove_prefix(vol_len);
  // A drive alone gets a dot, its current folder; a bare \\server\share stays as it is.
  if (path.empty()) return vol_len > 2 ? volume : volume + ".";

  const bool rooted = IsSeparator(path[0], separator);
  std::string out;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back(separator);
    dotdot = 1;
  }
  const size_t n = path.size();
  auto at_end = [&](size_t i) { return i == n || IsSeparator(path[i], separator); };
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    // A dot counts only when it is the whole part, so .config falls through to the last branch.
    if (IsSeparator(path[r], separator) || (path[r] == '.' && at_end(r + 1))) {
      ++r;  // an empty or "." part
    } else if (path[r] == '.' && r + 1 < n && path[r + 1] == '.' && at_end(r + 2)) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != separator) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(separator);
        out += "..";
        // Moves the limit past the kept "..", so that a later ".." cannot cancel it.
        dotdot = out.size();
      }
    } else {
      // A rooted out already starts with a separator; without the limit of 1 it would get a
      // second.
      if (out.size() > (rooted ? 1U : 0U)) out.push_back(separator);
      while (r < n && !IsSeparator(path[r], separator)) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out.push_back('.');
  return volume + out;
}

}  // namespace

std::string JoinPath(const std::vector<std::string_view>& parts, char separator) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back(separator);
    joined += part;
  }
  if (joined.empty()) return "";
  return Clean(joined, separator);
}

Locations ComputeLocations(const LocationEnvironment& env, char separator) {
  auto usable = [](const std::optional<std::string>& v) { return v.has_value() && !v->empty(); };
  auto absolute = [&](const std::optional<std::string>& v) { return usable(v) && v->front() == '/'; };
  std::string base;
  if (usable(env.app_data)) {
    base = *env.app_data;
  } else if (separator == '/' && absolute(env.xdg_state_home)) {
    base = *env.xdg_state_home;
  } else if (separator == '/' && absolute(env.home)) {
    base = JoinPath({*env.home, ".local", "state"}, separator);
  }
  Locations loc;
  // When no variable qualified, base is empty and JoinPath skips it, which leaves the relative
  // folder PairDesk.
  loc.app_data_dir = JoinPath({base, "PairDesk"}, separator);
  loc.logs_dir = JoinPath({loc.app_data_dir, "logs"}, separator);
  loc.debug_dir = JoinPath({loc.logs_dir, "debug"}, separator);
  return loc;
}

void InitLocations() {
  LocationEnvironment env;
  env.app_data = platform::GetEnv("APPDATA");
  if constexpr (platform::kPathSeparator == '/') {
    env.xdg_state_home = platform::GetEnv("XDG_STATE_HOME");
    env.home = platform::GetEnv("HOME");
  }
  StoredLocations() = ComputeLocations(env, platform::kPathSeparator);
  Result<std::string> exe = platform::ExecutablePath();
  if (exe.ok()) {
    std::string dir = exe.value();
    // The cut keeps the separator, so /app yields / and not an empty path; elsewhere Clean drops
    // it, and /usr/bin/app gives /usr/bin.
    size_t cut = dir.find_last_of(platform::kPathSeparator == '\\' ? "\\/" : "/");
    dir = cut == std::string::npos
              ? "."
              : JoinPath({std::string_view(dir).substr(0, cut + 1)}, platform::kPathSeparator);
    platform::WriteStdout("global -> executable dir:" + dir + "\n");
  } else {
    platform::WriteStdout("global -> Get executable dir err:" + exe.status().text() + "\n");
  }
}

const Locations& GetLocations() { return StoredLocations(); }

bool PathExists(const std::string& path) { return platform::PathExists(path); }

// Asks the file system on each call, so the marker may appear or vanish while the program runs.
bool IsDebug() { return PathExists(StoredLocations().debug_dir); }

}  // namespace tb::global
