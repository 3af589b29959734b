// Receive buffers for data frames, recycled. Internal to the session.
//
// Every received CmdData payload gets a buffer of its own that lives until a reader has consumed it,
// usually on another thread. Allocating and freeing tens of kilobytes per frame across threads makes
// the allocator hand memory back to the system and fault it in again on the next frame, which showed
// up as a quarter of the receive path's time. Large buffers are therefore kept for reuse, in power-of-
// two size classes (so at most half of a buffer is unused) and only a few per class (so an idle
// session holds little memory).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"

namespace tb::mux::internal {

struct ChunkBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

class ChunkPool {
 public:
  // A buffer of at least `size` bytes, contents unspecified.
  ChunkBuffer Get(size_t size) TB_EXCLUDES(mu_);
  // Returns a buffer obtained from Get; kept when its class has room, freed otherwise.
  void Put(ChunkBuffer buffer) TB_EXCLUDES(mu_);

 private:
  static constexpr size_t kSmallest = 4096;  // smaller buffers come from the allocator's own caches
  static constexpr size_t kClasses = 5;      // 4 KiB ... 64 KiB, enough for any 16-bit length
  static constexpr size_t kKeptPerClass = 8;
  static int ClassOf(size_t capacity);  // -1 when not pooled

  Mutex mu_;
  std::array<std::vector<std::unique_ptr<uint8_t[]>>, kClasses> free_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::mux::internal
