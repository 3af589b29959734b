// The dial's search through the addresses a name resolves to, which both platforms share: in order,
// the first that connects wins, a timeout ends the search, and otherwise the last failure is reported.
#include "platform/tls_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tb::platform {
namespace {

// A node of a name lookup's list, as getaddrinfo links them; `outcome` is what connecting to it does.
struct FakeAddress {
  enum Outcome { kConnects, kRefuses, kTimesOut } outcome;
  const FakeAddress* ai_next = nullptr;
};

TEST(ConnectToFirstTest, TriesEachAddressInOrderUntilOneConnects) {
  using enum FakeAddress::Outcome;
  struct Row {
    const char* name;
    std::vector<FakeAddress::Outcome> addresses;
    std::vector<size_t> tried;  // indexes of the addresses connect_one was called with, in order
    std::string result;         // "socket <index>" or the failure's text
  };
  const Row rows[] = {
      {"the first connects: no other is tried", {kConnects, kConnects}, {0}, "socket 0"},
      {"the first refuses: the next is tried", {kRefuses, kConnects}, {0, 1}, "socket 1"},
      {"two refuse, the third connects", {kRefuses, kRefuses, kConnects}, {0, 1, 2}, "socket 2"},
      {"every address refuses: the last failure", {kRefuses, kRefuses}, {0, 1}, "refused 1"},
      {"a timeout ends the search", {kTimesOut, kConnects}, {0}, "timed out 0"},
      {"a timeout after a refusal", {kRefuses, kTimesOut, kConnects}, {0, 1}, "timed out 1"},
      {"no address at all", {}, {}, "dial tcp: lookup example.test: no addresses"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<FakeAddress> list;
    list.reserve(row.addresses.size());
    for (FakeAddress::Outcome outcome : row.addresses) list.push_back({outcome});
    for (size_t i = 0; i + 1 < list.size(); ++i) list[i].ai_next = &list[i + 1];

    std::vector<size_t> tried;
    Result<size_t> got =
        ConnectToFirst("example.test", list.empty() ? nullptr : list.data(), [&](const FakeAddress& ai) {
          const auto index = static_cast<size_t>(&ai - list.data());
          tried.push_back(index);
          switch (ai.outcome) {
            case kConnects:
              return Result<size_t>(index);
            case kRefuses:
              return Result<size_t>(Status::Error("refused " + std::to_string(index)));
            case kTimesOut:
              break;
          }
          return Result<size_t>(Status::Timeout("timed out " + std::to_string(index)));
        });
    EXPECT_EQ(tried, row.tried);
    EXPECT_EQ(got.ok() ? "socket " + std::to_string(got.value()) : got.status().text(), row.result);
    if (!got.ok()) {
      EXPECT_EQ(got.status().IsTimeout(), row.result.starts_with("timed out"));
    }
  }
}

}  // namespace
}  // namespace tb::platform
