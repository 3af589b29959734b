#include "platform/thread.h"

#include <atomic>
#include <cstdlib>

#include "platform/testing/thread_faults.h"

namespace tb::platform {
namespace {

// The fault switch: the first start that fails, 0 when off, and the starts counted. Only the thread
// that turned it on is counted (t_counted), so that threads of a test's peer, started meanwhile on
// their own threads, neither shift the count nor fail.
std::atomic<int64_t> g_fail_from{0};
std::atomic<int64_t> g_starts{0};
thread_local bool t_counted = false;

}  // namespace

namespace internal {

bool ThreadStartShouldFail() {
  if (!t_counted) return false;
  const int64_t from = g_fail_from.load(std::memory_order_relaxed);
  return g_starts.fetch_add(1, std::memory_order_relaxed) + 1 >= from;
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

}  // namespace testing
}  // namespace tb::platform
