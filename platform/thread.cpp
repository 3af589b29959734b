#include "platform/thread.h"

#include <atomic>
#include <cstdlib>

#include "platform/testing/thread_faults.h"

namespace tb::platform {
namespace {

// The fault switch: starts counted while a FailThreadStartsFrom lives, and the first that fails.
// 0 means off. Relaxed is enough: a test turns it on before the step it runs and off after joining.
std::atomic<int64_t> g_fail_from{0};
std::atomic<int64_t> g_starts{0};

}  // namespace

namespace internal {

bool ThreadStartShouldFail() {
  const int64_t from = g_fail_from.load(std::memory_order_relaxed);
  if (from == 0) return false;
  return g_starts.fetch_add(1, std::memory_order_relaxed) + 1 >= from;
}

}  // namespace internal

namespace testing {

FailThreadStartsFrom::FailThreadStartsFrom(int64_t n) {
  if (n < 1 || g_fail_from.load() != 0) std::abort();
  g_starts.store(0);
  g_fail_from.store(n);
}

FailThreadStartsFrom::~FailThreadStartsFrom() { g_fail_from.store(0); }

int64_t FailThreadStartsFrom::starts() const { return g_starts.load(); }

}  // namespace testing
}  // namespace tb::platform
