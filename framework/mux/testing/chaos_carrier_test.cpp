#include "framework/mux/testing/chaos_carrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

namespace tb::mux::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Reads until `n` bytes came or a read fails.
std::vector<uint8_t> ReadBytes(ByteStream& end, size_t n) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(n);
  while (got.size() < n) {
    IoResult r = end.Read(std::span<uint8_t>(buf.data(), n - got.size()));
    if (!r.status.ok()) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
  }
  return got;
}

// The fault the chaos test is built to catch: after a write that timed out, the next write's bytes
// follow the rest of the timed-out one, and the recording shows the write after the failure.
TEST(ChaosCarrier, ATimedOutWriteSendsItsRestAheadOfTheNextWrite) {
  ChaosFaults faults;
  faults.timeout_percent = 100;
  faults.stall_percent = 0;
  auto pair = ChaosCarrierPair::Make(7, faults);
  auto a = pair->end(0);
  auto b = pair->end(1);
  const std::vector<uint8_t> first = Bytes(100, 0);
  const std::vector<uint8_t> second = Bytes(50, 200);

  // The deadline counts from `start`, so that the time between the two readings of the clock cannot
  // make the timeout look early.
  const Clock::time_point start = Clock::now();
  a->SetWriteDeadline(start + 5ms);
  IoResult cut = a->Write(first);
  EXPECT_GE(Clock::now() - start, 5ms) << "a timeout comes at the deadline, not before";
  EXPECT_EQ(cut.status.text(), "i/o timeout");
  EXPECT_TRUE(cut.status.IsTimeout());
  EXPECT_LT(cut.n, first.size());
  a->SetWriteDeadline(std::nullopt);
  ASSERT_TRUE(a->Write(second).status.ok());

  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadBytes(*b, expected.size()), expected);
  const ChaosWriteRecord rec = pair->record(0);
  EXPECT_EQ(rec.write_calls, 2u);
  EXPECT_EQ(rec.writes_after_failure, 1u);
  EXPECT_EQ(rec.reported_until_failure, cut.n);
  EXPECT_EQ(rec.wire_bytes, expected.size());
}

// Split, stalled writes and random-sized reads still carry every byte in order, and with the faults
// off a write whose deadline has passed goes out whole.
TEST(ChaosCarrier, PiecesArriveWholeAndInOrder) {
  ChaosFaults faults;
  faults.split_percent = 100;
  faults.stall_percent = 50;
  faults.max_stall = 200us;
  faults.timeout_percent = 0;
  auto pair = ChaosCarrierPair::Make(11, faults);
  auto a = pair->end(0);
  auto b = pair->end(1);
  std::vector<uint8_t> all;
  auto reader = std::async(std::launch::async, [&] { return ReadBytes(*b, 20 * 300 + 10); });
  for (int k = 0; k < 20; ++k) {
    const std::vector<uint8_t> chunk = Bytes(300, static_cast<uint8_t>(k));
    all.insert(all.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(a->Write(chunk).status.ok());
  }
  pair->SetFaults(false);
  a->SetWriteDeadline(Clock::now() - 1s);
  const std::vector<uint8_t> last = Bytes(10, 99);
  ASSERT_TRUE(a->Write(last).status.ok());
  all.insert(all.end(), last.begin(), last.end());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reader.get(), all);
  const ChaosWriteRecord rec = pair->record(0);
  EXPECT_FALSE(rec.first_failure.has_value());
  EXPECT_EQ(rec.wire_bytes, all.size());
  EXPECT_EQ(rec.reported_until_failure, all.size());
  EXPECT_EQ(rec.overlapping_writes, 0u);
}

// Read deadlines end a waiting read without losing bytes; a close wakes a blocked read, the other end
// drains and then sees "EOF", and writes fail from then on.
TEST(ChaosCarrier, DeadlinesAndClose) {
  auto pair = ChaosCarrierPair::Make(3, ChaosFaults{});
  auto a = pair->end(0);
  auto b = pair->end(1);
  uint8_t byte = 0;
  b->SetReadDeadline(Clock::now() + 10ms);
  IoResult timed_out = b->Read(std::span<uint8_t>(&byte, 1));
  EXPECT_EQ(timed_out.status.text(), "i/o timeout");
  EXPECT_TRUE(timed_out.status.IsTimeout());
  b->SetReadDeadline(std::nullopt);

  const std::vector<uint8_t> data = Bytes(3, 1);
  ASSERT_TRUE(a->Write(data).status.ok());
  auto blocked = std::async(std::launch::async, [&] {
    uint8_t mine = 0;
    return a->Read(std::span<uint8_t>(&mine, 1)).status.text();
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(a->Close().ok());
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready) << "the close did not wake the read";
  EXPECT_EQ(blocked.get(), "use of closed network connection");
  EXPECT_EQ(ReadBytes(*b, 3), data);
  EXPECT_TRUE(b->Read(std::span<uint8_t>(&byte, 1)).status.IsEof());
  EXPECT_EQ(b->Write(data).status.text(), "use of closed network connection");
  EXPECT_EQ(a->Close().text(), "use of closed network connection");
}

}  // namespace
}  // namespace tb::mux::testing
