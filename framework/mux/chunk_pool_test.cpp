/*
 * Checks the capacities that Get hands out around the 4096 threshold and between powers of two,
 * and that a buffer given back through Put is what the next Get of that size returns.
 */
#include "framework/mux/chunk_pool.h"

#include <gtest/gtest.h>

namespace tb::mux::internal {
namespace {

TEST(ChunkPool, BuffersAreLargeEnoughAndLargeOnesAreReused) {
  ChunkPool pool;
  struct Row {
    size_t size;
    size_t capacity;
  };
  for (const Row& row : {Row{1, 1}, Row{4095, 4095}, Row{4096, 4096}, Row{4097, 8192}, Row{32768, 32768},
                         Row{40000, 65536}, Row{65535, 65536}}) {
    ChunkBuffer b = pool.Get(row.size);
    ASSERT_NE(b.bytes, nullptr);
    EXPECT_EQ(b.capacity, row.capacity) << row.size;
    b.bytes[row.size - 1] = 1;  // the whole requested size is usable (ASan checks)
    const uint8_t* address = b.bytes.get();
    pool.Put(std::move(b));
    ChunkBuffer again = pool.Get(row.size);
    // Smaller buffers are never pooled, so their address may or may not repeat.
    if (row.size >= 4096) {
      EXPECT_EQ(again.bytes.get(), address) << row.size;  // recycled, same class
    }
    pool.Put(std::move(again));
  }
}

}  // namespace
}  // namespace tb::mux::internal
