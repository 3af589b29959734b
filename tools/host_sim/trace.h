// The simulator's trace: one readable line per event, from any thread, in the order they happen.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tb::host_sim {

class Trace {
 public:
  // Writes to `out` (not owned; stdout by default). Lines start with the milliseconds since the
  // trace was made, so delays are visible.
  explicit Trace(std::FILE* out = stdout);
  Trace(const Trace&) = delete;  // one sink, shared by pointer
  Trace& operator=(const Trace&) = delete;

  // Writes one line (a line feed is added) and flushes it. Any thread.
  void Line(std::string_view text);

 private:
  std::mutex out_lock_;  // keeps lines whole when threads write at once
  std::FILE* const out_;
  const long long start_ms_;
};

// Text with control characters and non-ASCII bytes escaped, in double quotes: "a\nb" -> "\"a\\nb\"".
std::string Quote(std::string_view text);

}  // namespace tb::host_sim
