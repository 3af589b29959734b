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
  std::string app_data_dir;  // $APPDATA joined with "PairDesk"
  std::string logs_dir;      // app_data_dir joined with "logs"
  std::string debug_dir;     // logs_dir joined with "debug": its presence switches the log on
};

// Joins the non-empty parts with `separator` and cleans the result by text alone: doubled separators
// collapse, "." parts vanish and ".." parts remove the part before them. With '\\' as the separator,
// '/' is a separator too and a drive ("C:") or UNC prefix is kept. An empty result is ".".
std::string JoinPath(const std::vector<std::string_view>& parts, char separator);

// The locations for a given APPDATA value (missing or empty gives paths relative to the working
// folder).
Locations ComputeLocations(const std::optional<std::string>& app_data, char separator);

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
