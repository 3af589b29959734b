#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>

#include "base/mutex.h"
#include "platform/testing/thread_faults.h"
#include "platform/testing/thread_stacks.h"

namespace tb::platform {
namespace {

// The fault switch: the first start that fails, 0 when off, and the starts counted. Only the thread
// that turned it on is counted (t_counted), so that threads of a test's peer, started meanwhile on
// their own threads, neither shift the count nor fail.
std::atomic<int64_t> g_fail_from{0};
std::atomic<int64_t> g_starts{0};
thread_local bool t_counted = false;

// The stack measurement: on while a MeasureThreadStacks lives; the peaks by thread name.
std::atomic<bool> g_measuring{false};
struct StackPeaks {
  Mutex mu;
  std::map<std::string, size_t> by_name TB_GUARDED_BY(mu);
};
StackPeaks& Peaks() {
  static auto* const peaks = new StackPeaks();  // never destroyed: threads may record at exit
  return *peaks;
}

}  // namespace

namespace internal {

bool ThreadStartShouldFail() {
  if (!t_counted) return false;
  const int64_t from = g_fail_from.load(std::memory_order_relaxed);
  return g_starts.fetch_add(1, std::memory_order_relaxed) + 1 >= from;
}

void RunBody(const std::string& name, const std::function<void()>& body) {
  // One unbuffered write of a whole line; a failed write has nowhere else to go.
  auto report = [&name](const char* what) {
    const std::string line = "thread " + name + " ended by an exception: " + what + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  };
  try {
    body();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown");
  }
}

bool MeasuringStacks() { return g_measuring.load(std::memory_order_acquire); }

void RecordStackUse(const std::string& name, size_t bytes) {
  StackPeaks& peaks = Peaks();
  MutexLock lock(peaks.mu);
  size_t& peak = peaks.by_name[name];
  peak = std::max(peak, bytes);
}

}  // namespace internal

namespace testing {

FailThreadStartsFrom::FailThreadStartsFrom(int64_t n) {
  if (n < 1 || g_fail_from.load() != 0) std::abort();
  g_starts.store(0);
  g_fail_from.store(n);
  t_counted = true;
}

FailThreadStartsFrom::~FailThreadStartsFrom() {
  t_counted = false;
  g_fail_from.store(0);
}

int64_t FailThreadStartsFrom::starts() const { return g_starts.load(); }

MeasureThreadStacks::MeasureThreadStacks() {
  if (g_measuring.exchange(true)) std::abort();
  StackPeaks& peaks = Peaks();
  MutexLock lock(peaks.mu);
  peaks.by_name.clear();
}

MeasureThreadStacks::~MeasureThreadStacks() { g_measuring.store(false, std::memory_order_release); }

std::optional<size_t> MeasureThreadStacks::PeakOf(const std::string& name) const {
  StackPeaks& peaks = Peaks();
  MutexLock lock(peaks.mu);
  auto it = peaks.by_name.find(name);
  if (it == peaks.by_name.end()) return std::nullopt;
  return it->second;
}

}  // namespace testing
}  // namespace tb::platform
