/*
 * Rounds requests of 4096 bytes or more up to a power of two and serves them from a free list per
 * size, under a mutex, allocating when the list has nothing to give.
 */
#include "framework/mux/chunk_pool.h"

#include <bit>
#include <utility>

namespace tb::mux::internal {

int ChunkPool::ClassOf(size_t capacity) {
  if (capacity < kSmallest || !std::has_single_bit(capacity)) return -1;
  // 8192 gives 13 - 12 = class 1; 131072 gives 5, one past the last class, so it is not pooled.
  const int k = std::countr_zero(capacity) - std::countr_zero(kSmallest);
  return k < static_cast<int>(kClasses) ? k : -1;
}

ChunkBuffer ChunkPool::Get(size_t size) {
  if (size < kSmallest) return {std::make_unique_for_overwrite<uint8_t[]>(size), size};
  const size_t capacity = std::bit_ceil(size);
  const int k = ClassOf(capacity);
  if (k >= 0) {
    MutexLock lock(mu_);
    auto& kept = free_[static_cast<size_t>(k)];
    if (!kept.empty()) {
      // Last in, first out: the buffer most recently put back leaves first.
      ChunkBuffer buffer{std::move(kept.back()), capacity};
      kept.pop_back();
      return buffer;
    }
  }
  return {std::make_unique_for_overwrite<uint8_t[]>(capacity), capacity};
}

void ChunkPool::Put(ChunkBuffer buffer) {
  const int k = ClassOf(buffer.capacity);
  if (k < 0 || !buffer.bytes) return;
  MutexLock lock(mu_);
  auto& kept = free_[static_cast<size_t>(k)];
  if (kept.size() < kKeptPerClass) kept.push_back(std::move(buffer.bytes));
  // Otherwise freed here, as the buffer goes out of scope.
}

}  // namespace tb::mux::internal
