// The result rule on its own, without a host: which handler each result runs, whatever the order of
// calls, replies and results, and what happens when parking is full.
#include "framework/rpc/client/result_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tb::rpc::client::internal {
namespace {

using namespace std::chrono_literals;

// The handler runs started, as "<handler label>:<message id>", in start order.
class Started {
 public:
  static std::function<void(ResultRun)> Starter() {
    return [](const ResultRun& run) { run(); };
  }
  OnMessageResultFunc Handler(char label) {
    return [this, label](const std::string&, uint8_t, int64_t msg_id, int64_t) {
      std::lock_guard lock(mu_);
      runs_.push_back(std::string(1, label) + ":" + std::to_string(msg_id));
    };
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::vector<std::string> runs_;
};

WebsocketMessage Result(int64_t msg_id, std::string device_id = "") {
  WebsocketMessage m;
  m.DeviceId = std::move(device_id);
  m.ServiceId = 28;
  m.MsgId = msg_id;
  m.Result = 1;
  return m;
}

// One step of a script: a call begins; a result arrives; the call ends filing a handler (labelled)
// under an id; the call fails; the call is dropped without ending.
struct Step {
  enum Kind { kBegin, kResult, kEnd, kFail, kDrop } kind;
  int64_t id = 0;
  char label = 'a';
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> runs;  // expected, in order
  std::vector<int64_t> filed;     // handlers still filed afterwards
};

TEST(ResultTable, WhichHandlerEachResultRuns) {
  using enum Step::Kind;
  const Case cases[] = {
      {"result after the reply", {{kBegin}, {kEnd, 7}, {kResult, 7}}, {"a:7"}, {}},
      {"result before the reply", {{kBegin}, {kResult, 7}, {kEnd, 7}}, {"a:7"}, {}},
      {"result for another id", {{kBegin}, {kEnd, 7}, {kResult, 8}}, {}, {7}},
      {"another id before the reply", {{kBegin}, {kResult, 8}, {kEnd, 7}}, {}, {7}},
      {"result twice", {{kBegin}, {kEnd, 7}, {kResult, 7}, {kResult, 7}}, {"a:7"}, {}},
      {"result twice before the reply", {{kBegin}, {kResult, 7}, {kResult, 7}, {kEnd, 7}}, {"a:7"}, {}},
      {"the call failing files nothing", {{kBegin}, {kResult, 7}, {kFail}, {kResult, 7}}, {}, {}},
      {"a call dropped unended fails", {{kBegin}, {kDrop}, {kBegin}, {kEnd, 7}, {kResult, 7}}, {"a:7"}, {}},
      {"a failed call still hands parked results to earlier handlers",
       {{kBegin}, {kEnd, 5, 'a'}, {kBegin}, {kResult, 5}, {kFail}},
       {"a:5"},
       {}},
      {"a reused id replaces the earlier handler",
       {{kBegin}, {kEnd, 7, 'a'}, {kBegin}, {kEnd, 7, 'b'}, {kResult, 7}},
       {"b:7"},
       {}},
      {"parked results are taken in arrival order",
       {{kBegin}, {kEnd, 8, 'a'}, {kBegin}, {kResult, 7}, {kResult, 8}, {kEnd, 7, 'b'}},
       {"b:7", "a:8"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started started;
    ResultTable table(Started::Starter());
    std::optional<ResultTable::Call> call;
    for (const Step& step : c.steps) {
      switch (step.kind) {
        case kBegin:
          call.emplace(table);
          break;
        case kResult:
          table.TakeResult(Result(step.id));
          break;
        case kEnd:
          call->End(step.id, started.Handler(step.label));
          call.reset();
          break;
        case kFail:
          call->Fail();
          call.reset();
          break;
        case kDrop:
          call.reset();
          break;
      }
    }
    EXPECT_EQ(started.runs(), c.runs);
    EXPECT_EQ(table.FiledIds(), c.filed);
  }
}

// The handler gets the result message's own fields.
TEST(ResultTable, TheHandlerGetsTheResultMessagesFields) {
  std::vector<std::string> seen;
  ResultTable table([](const ResultRun& run) { run(); });
  {
    ResultTable::Call call(table);
    call.End(7, [&seen](const std::string& device, uint8_t service, int64_t id, int64_t result) {
      seen.push_back(device + " " + std::to_string(service) + " " + std::to_string(id) + " " +
                     std::to_string(result));
    });
  }
  WebsocketMessage m = Result(7, "dev-9");
  m.ServiceId = 29;
  m.Result = -3;
  table.TakeResult(m);
  EXPECT_EQ(seen, std::vector<std::string>{"dev-9 29 7 -3"});
}

// Parking is bounded in bytes; a result that finds it full waits for the result lock, as every result
// would with no parking, and is then delivered: none is dropped. A repeat of a parked id needs no room.
TEST(ResultTable, WithParkingFullAResultWaitsForTheLockAndIsDelivered) {
  Started started;
  ResultTable table(Started::Starter());
  std::optional<ResultTable::Call> call(std::in_place, table);
  constexpr int kFit = static_cast<int>(kParkedResultsBudget / kParkedResultCharge);
  auto parked = std::async(std::launch::async, [&] {
    for (int i = 0; i < kFit; ++i) table.TakeResult(Result(1000 + i));  // none of these blocks
    table.TakeResult(Result(1000));                                     // a repeat: no room needed
  });
  if (parked.wait_for(20s) != std::future_status::ready) {
    call.reset();  // lets the waiting result through, so that the test ends
    FAIL() << "a result within the parking bound waited for the result lock";
  }

  auto real = std::async(std::launch::async, [&] { table.TakeResult(Result(7)); });
  auto large = std::async(std::launch::async, [&] { table.TakeResult(Result(8, std::string(100000, 'd'))); });
  EXPECT_EQ(real.wait_for(100ms), std::future_status::timeout) << "parked past the bound";
  EXPECT_EQ(large.wait_for(1ms), std::future_status::timeout) << "a device id larger than the bound parked";

  call->End(7, started.Handler('a'));
  call.reset();
  ASSERT_EQ(real.wait_for(20s), std::future_status::ready) << "the waiting result never got the lock";
  ASSERT_EQ(large.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(started.runs(), std::vector<std::string>{"a:7"});
}

// Empty parking takes one result whatever its size, so a host's one honest result never waits behind
// its own reply; only a result that finds others parked is held to the byte budget.
TEST(ResultTable, EmptyParkingTakesOneResultOfAnySize) {
  Started started;
  ResultTable table(Started::Starter());
  std::future<void> first;
  std::future<void> second;
  // Declared after the futures, so that a failed assertion lets go of the lock before they are waited.
  std::optional<ResultTable::Call> call(std::in_place, table);
  const std::string over_budget(kParkedResultsBudget + 1, 'd');
  first = std::async(std::launch::async, [&] { table.TakeResult(Result(7, over_budget)); });
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready)
      << "a lone result too large for the budget waited";
  second = std::async(std::launch::async, [&] { table.TakeResult(Result(8, over_budget)); });
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout) << "a second result past the budget parked";

  call->End(7, started.Handler('a'));
  call.reset();
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready) << "the waiting result never got the lock";
  EXPECT_EQ(started.runs(), std::vector<std::string>{"a:7"});
}

}  // namespace
}  // namespace tb::rpc::client::internal
