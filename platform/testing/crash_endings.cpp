#include "platform/testing/crash_endings.h"

#include <cstdint>
#include <stdexcept>

namespace tb::platform::testing {
namespace {

// Never set: it only keeps the compiler from proving the recursion endless.
volatile bool g_bottom_reached = false;

}  // namespace

void CrashBySegv(uintptr_t address) {
  volatile uintptr_t where = address;           // volatile: the compiler cannot prove the store faults
  *reinterpret_cast<volatile int*>(where) = 1;  // NOLINT(performance-no-int-to-ptr)
}

void CrashByThrow() { throw std::runtime_error("handoff state is corrupt"); }

// Each level keeps its frame alive past the call below it, so that no level can be folded away.
int CrashByOverflow(const volatile char* previous, int depth) {
  if (g_bottom_reached) return depth;
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth & 0x7f);
  frame[sizeof frame - 1] = previous != nullptr ? previous[0] : char{0};
  return CrashByOverflow(frame, depth + 1) + frame[1];
}

}  // namespace tb::platform::testing
