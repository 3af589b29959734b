// Helpers shared by the log module's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tb::log::testing {

// A local time, as the test's time zone (TZ, set by the test binary) sees it.
inline std::chrono::system_clock::time_point LocalTimePoint(int year, int month, int day, int hour,
                                                            int minute, int second, int microsecond = 0) {
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // A negative value lets mktime work out from the time zone whether daylight saving applies; 0
  // would shift summer times by the saving.
  parts.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts)) + std::chrono::microseconds(microsecond);
}

// A clock that the test sets; shared by the test and the consumer threads.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start) : now_(start.time_since_epoch().count()) {}
  void Set(std::chrono::system_clock::time_point t) { now_.store(t.time_since_epoch().count()); }
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }

 private:
  // Ticks in the clock's own unit, so the round trip through Set and Now loses nothing and a
  // reader on another thread never sees a half-written time.
  std::atomic<std::chrono::system_clock::rep> now_;
};

// A fresh folder per test, removed afterwards.
class TempDir {
 public:
  // Needs a running test, since the path is built from its name; a second instance in the same
  // test would get the same path and empty it.
  TempDir() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() / ("tb_log_" + std::to_string(platform::ProcessId()) +
                                                      "_" + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor,
    // which would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  void Touch(const std::string& name, const std::string& content = "") const {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before Touch returns.
    std::ofstream(path_ / name) << content;
  }

  // Names of the entries in the folder (or a subfolder), sorted.
  std::vector<std::string> Names(const std::filesystem::path& sub = {}) const {
    std::vector<std::string> names;
    const std::filesystem::path dir = sub.empty() ? path_ : path_ / sub;
    if (!std::filesystem::exists(dir)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no specified order.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::filesystem::path path_;
};

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char chunk[4096];
  // The last, short read sets the fail state but still delivers bytes: 5000 bytes arrive as 4096,
  // then 904 through gcount, and a third read ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
    text.append(chunk, static_cast<size_t>(in.gcount()));
  return text;
}

inline std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // "a\nb" and "a\nb\n" both give two lines; a file that cannot be opened gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tb::log::testing
