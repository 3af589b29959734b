/*
 * Pins the byte layout of the frame header in both directions and the order in which two frame
 * priorities compare, wraparound included. Both tests are tables of literal expectations.
 */
#include "framework/mux/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/mux/testing/scripted_peer.h"

namespace tb::mux {
namespace {

using testing::Hex;

TEST(FrameHeader, LittleEndianFields) {
  struct Row {
    FrameHeader header;
    const char* hex;
  };
  // 4464 is 0x1170, so its length bytes read 70 11. Fields whose bytes all differ, as in the last
  // row, would expose a swapped order.
  const std::vector<Row> rows = {
      {{1, kCmdOpen, 0, 3}, "01 00 0000 03000000"},
      {{1, kCmdData, 4464, 3}, "01 02 7011 03000000"},
      {{1, kCmdNoop, 0, 0}, "01 03 0000 00000000"},
      {{2, kCmdWindowUpdate, 0xFFFF, 0xFFFFFFFF}, "02 04 ffff ffffffff"},
      {{1, kCmdFinish, 0x0102, 0x0A0B0C0D}, "01 01 0201 0d0c0b0a"},
  };
  for (const Row& row : rows) {
    std::vector<uint8_t> bytes(kHeaderSize);
    EncodeHeader(row.header, std::span<uint8_t, kHeaderSize>(bytes.data(), kHeaderSize));
    EXPECT_EQ(bytes, Hex(row.hex)) << row.hex;
    const std::vector<uint8_t> want = Hex(row.hex);
    EXPECT_EQ(DecodeHeader(std::span<const uint8_t, kHeaderSize>(want.data(), kHeaderSize)), row.header)
        << row.hex;
  }
}

TEST(FrameHeader, PriorityComparesByWrappingDifference) {
  struct Row {
    uint32_t a, b;
    bool a_first;
  };
  // The true rows are those where b - a, modulo 2^32, lies from 1 to 0x7FFFFFFF: for 0xFFFFFFFF
  // against 0 it is 1.
  const std::vector<Row> rows = {
      {0, 1, true},           {1, 0, false},
      {5, 5, false},          {0xFFFFFFFF, 0, true},  // the counter wrapped: 0 is newer than 2^32-1
      {0, 0xFFFFFFFF, false}, {0, 0x7FFFFFFF, true},
      {0, 0x80000000, false},  // half the ring away reads as older
  };
  for (const Row& row : rows) {
    EXPECT_EQ(PriorityBefore(row.a, row.b), row.a_first) << row.a << " vs " << row.b;
  }
}

}  // namespace
}  // namespace tb::mux
