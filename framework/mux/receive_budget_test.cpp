// The receive budget's rule: what a chunk costs, what comes back, and which refund has the receive
// loop to wake.
#include "framework/mux/receive_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace tb::mux::internal {
namespace {

constexpr auto kBook = static_cast<int32_t>(kChunkBookkeeping);

TEST(ReceiveBudget, AChunkCostsItsBytesAndItsBookkeepingUntilItLeavesItsQueue) {
  struct Step {
    enum { kCharge, kRefund } op;
    size_t bytes;
    size_t chunks_ended;  // refunds only
    int32_t available;    // after the step
    bool wake;            // what a refund returned
  };
  // 300 bytes, two chunks of 100: the second takes the budget below zero; reads give back their bytes,
  // a used-up chunk its bookkeeping too, and only the refund that makes it positive again wakes.
  const std::vector<Step> steps = {
      {Step::kCharge, 100, 0, 300 - 100 - kBook, false},
      {Step::kCharge, 100, 0, 300 - 200 - 2 * kBook, false},
      {Step::kRefund, 20, 0, 300 - 180 - 2 * kBook, false},  // a partial read: still 0 or less
      {Step::kRefund, 80, 1, 300 - 100 - kBook, true},       // the first chunk used up: positive
      {Step::kRefund, 0, 0, 300 - 100 - kBook, false},       // nothing given back
      {Step::kRefund, 100, 1, 300, false},                   // the second dropped: was positive
  };
  ReceiveBudget budget(300);
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    if (s.op == Step::kCharge) {
      budget.Charge(s.bytes);
    } else {
      EXPECT_EQ(budget.Refund(s.bytes, s.chunks_ended), s.wake);
    }
    EXPECT_EQ(budget.available(), s.available);
    EXPECT_EQ(budget.HasRoom(), s.available > 0);
  }
}

TEST(ReceiveBudget, ALargerConfiguredBufferIsClampedNotWrapped) {
  struct Row {
    int64_t configured;
    int32_t available;
  };
  for (const Row& row : {Row{1, 1}, Row{4194304, 4194304}, Row{2147483647, 2147483647},
                         Row{2147483648, 2147483647}, Row{std::numeric_limits<int64_t>::max(), 2147483647}}) {
    SCOPED_TRACE(row.configured);
    ReceiveBudget budget(row.configured);
    EXPECT_EQ(budget.available(), row.available);
    EXPECT_TRUE(budget.HasRoom());
  }
}

}  // namespace
}  // namespace tb::mux::internal
