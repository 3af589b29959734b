// Well-known per-user locations of the product and the path test that the log uses.
//
// The locations are worked out once, by InitLocations() at the very start of main, and never change
// afterwards; the accessors may then be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb::global {

// Where the program keeps its files.
struct Locations {
  std::string app_data_dir;  // $APPDATA joined with "PairDesk" (see ComputeLocations without APPDATA)
  std::string logs_dir;      // app_data_dir joined with "logs"
  std::string debug_dir;     // logs_dir joined with "debug": its presence switches the log on
};

// Joins the non-empty parts with `separator` and cleans the result by text alone: doubled separators
// collapse, "." parts vanish and ".." parts remove the part before them. With '\\' as the separator,
// '/' is a separator too and a drive ("C:") or UNC prefix is kept. An empty result is ".".
std::string JoinPath(const std::vector<std::string_view>& parts, char separator);

// The environment variables that the locations follow. Missing and empty values are alike.
struct LocationEnvironment {
  std::optional<std::string> app_data;        // APPDATA
  std::optional<std::string> xdg_state_home;  // XDG_STATE_HOME
  std::optional<std::string> home;            // HOME
};

// The locations for the given environment; `separator` is the system's ('\\' on Windows, '/' on
// POSIX systems). The application-data folder is APPDATA joined with "PairDesk" whenever APPDATA is
// set. Without it:
//   - Windows: the folders are relative to the working folder (PairDesk, PairDesk\logs, ...);
//   - POSIX: the user's state folder of the XDG base directories, $XDG_STATE_HOME/PairDesk, or
//     $HOME/.local/state/PairDesk when XDG_STATE_HOME is unset, empty or relative (such a value is
//     to be ignored); relative to the working folder only when HOME is unusable as well. A launcher
//     started by xdg-open has no APPDATA, and its working folder is whatever the desktop gave it.
Locations ComputeLocations(const LocationEnvironment& env, char separator);

// Works out the locations from the environment and writes the executable's folder to standard output
// ("global -> executable dir:%s\n", or the error line when the executable cannot be found). Call once,
// first thing in main, before any other thread starts.
void InitLocations();

// REQUIRES: InitLocations() has run.
const Locations& GetLocations();

// True when the file system can report on the path; false on any failure, a missing path included.
bool PathExists(const std::string& path);

// True when the debug marker folder (or a file of that name) exists.
bool IsDebug();

}  // namespace tb::global
