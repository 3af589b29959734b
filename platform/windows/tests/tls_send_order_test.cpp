// The send order of the Windows TLS connection below the socket: the reader's answers to
// post-handshake messages go out ahead of the next record, in the order they were made, and a reader
// that queues one never waits for a writer blocked on the socket. (Wine's SChannel speaks TLS 1.2
// only, so no peer can make it answer a key update there.)
#include "platform/windows/tls_send_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "base/testing/gate.h"

namespace tb::platform {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The socket as the send order sees it: every send appends to `wire`, or fails from `fail_at` on
// (the n-th send, counted from 0).
struct FakeSocket {
  std::vector<std::string> wire;
  size_t sends = 0;
  size_t fail_at = SIZE_MAX;
  Status Send(std::span<const uint8_t> bytes) {
    if (sends++ >= fail_at) return Status::Error("send failed");
    wire.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Status::Ok();
  }
};

// One record out through the send order, as the connection's Write sends one.
Status SendRecord(TlsSendOrder& order, FakeSocket& socket, const std::string& record) {
  MutexLock write(order.write_mu());
  return order.SendNext([&]() -> Result<std::span<const uint8_t>> { return Bytes(record); },
                        [&](std::span<const uint8_t> bytes) { return socket.Send(bytes); });
}

bool QueueAnswer(TlsSendOrder& order, const std::string& answer) {
  MutexLock sspi(order.sspi_mu());
  return order.QueueAnswer(Bytes(answer));
}

// A step of a row: the reader queues an answer ("a:<bytes>") or the writer sends a record
// ("r:<bytes>"); `wire` is what the socket then holds, one entry a send.
TEST(TlsSendOrderTest, AnswersGoOutAheadOfTheNextRecordInTheOrderMade) {
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::string> wire;
  };
  const Row rows[] = {
      {"no answer: records alone", {"r:R1", "r:R2"}, {"R1", "R2"}},
      {"an answer before the first record", {"a:A1", "r:R1", "r:R2"}, {"A1", "R1", "R2"}},
      {"answers in the order made, in one send", {"a:A1", "a:A2", "r:R1"}, {"A1A2", "R1"}},
      {"an answer between records goes with the later one",
       {"r:R1", "a:A1", "r:R2", "a:A2", "a:A3", "r:R3"},
       {"R1", "A1", "R2", "A2A3", "R3"}},
      {"an answer with no record after it waits", {"r:R1", "a:A1"}, {"R1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsSendOrder order;
    FakeSocket socket;
    for (const std::string& step : row.steps) {
      if (step.starts_with("a:")) {
        ASSERT_TRUE(QueueAnswer(order, step.substr(2)));
      } else {
        ASSERT_TRUE(SendRecord(order, socket, step.substr(2)).ok());
      }
    }
    EXPECT_EQ(socket.wire, row.wire);
  }
}

// The first failure ends the step: a record whose answers could not be sent does not follow them,
// and a record that cannot be made sends nothing, not even the answers made before it.
TEST(TlsSendOrderTest, NothingIsSentAfterAFailure) {
  {
    SCOPED_TRACE("the answers' send fails");
    TlsSendOrder order;
    FakeSocket socket;
    socket.fail_at = 0;
    ASSERT_TRUE(QueueAnswer(order, "A1"));
    Status s = SendRecord(order, socket, "R1");
    EXPECT_EQ(s.text(), "send failed");
    EXPECT_TRUE(socket.wire.empty());
    EXPECT_EQ(socket.sends, 1u);
  }
  {
    SCOPED_TRACE("the record cannot be made");
    TlsSendOrder order;
    FakeSocket socket;
    ASSERT_TRUE(QueueAnswer(order, "A1"));
    MutexLock write(order.write_mu());
    Status s =
        order.SendNext([]() -> Result<std::span<const uint8_t>> { return Status::Error("encrypt failed"); },
                       [&](std::span<const uint8_t> bytes) { return socket.Send(bytes); });
    EXPECT_EQ(s.text(), "encrypt failed");
    EXPECT_EQ(socket.sends, 0u);
  }
}

// Once a send has failed, whichever part failed, the sending side is done: the answers owed and those
// the reader makes afterwards are dropped (nothing holds them), and a later record is neither made
// nor sent, even on a socket that takes bytes again; it gets the first failure.
TEST(TlsSendOrderTest, AfterAFailureAnswersAreDroppedAndNothingMoreIsSent) {
  struct Row {
    const char* name;
    size_t fail_at;   // the socket's failing send (FakeSocket::fail_at)
    bool seal_fails;  // the first record cannot be made
    std::string first_failure;
  };
  const Row rows[] = {
      {"the answers' send fails", 0, false, "send failed"},
      {"the record's send fails", 1, false, "send failed"},
      {"the record cannot be made", SIZE_MAX, true, "encrypt failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TlsSendOrder order;
    FakeSocket socket;
    socket.fail_at = row.fail_at;
    ASSERT_TRUE(QueueAnswer(order, "A1"));
    {
      MutexLock write(order.write_mu());
      const Status s = order.SendNext(
          [&]() -> Result<std::span<const uint8_t>> {
            if (row.seal_fails) return Status::Error("encrypt failed");
            return Bytes("R1");
          },
          [&](std::span<const uint8_t> bytes) { return socket.Send(bytes); });
      EXPECT_EQ(s.text(), row.first_failure);
    }
    EXPECT_EQ(order.failure().text(), row.first_failure);
    EXPECT_EQ(order.owed_bytes(), 0U) << "the answers owed outlived the failure";
    EXPECT_FALSE(QueueAnswer(order, "A2")) << "an answer was queued after the failure";
    EXPECT_EQ(order.owed_bytes(), 0U);
    const std::vector<std::string> wire_at_failure = socket.wire;
    socket.fail_at = SIZE_MAX;  // the socket would take bytes again
    int seals = 0;
    MutexLock write(order.write_mu());
    const Status later = order.SendNext(
        [&]() -> Result<std::span<const uint8_t>> {
          ++seals;
          return Bytes("R2");
        },
        [&](std::span<const uint8_t> bytes) { return socket.Send(bytes); });
    EXPECT_EQ(later.text(), row.first_failure);
    EXPECT_EQ(seals, 0) << "a record was made after the failure";
    EXPECT_EQ(socket.wire, wire_at_failure) << "bytes were sent after the failure";
  }
}

// The answers owed wait for the next record up to kMaxOwedAnswerBytes together: up to the bound they
// queue (and a record takes them all out, making room again); one byte past it drops the answer and
// fails the sending side, as a failed send would.
TEST(TlsSendOrderTest, TheAnswersOwedAreBounded) {
  const std::string chunk(1024, 'a');
  static_assert(kMaxOwedAnswerBytes % 1024 == 0);
  TlsSendOrder order;
  FakeSocket socket;
  for (size_t i = 0; i < kMaxOwedAnswerBytes / chunk.size(); ++i) ASSERT_TRUE(QueueAnswer(order, chunk)) << i;
  EXPECT_EQ(order.owed_bytes(), kMaxOwedAnswerBytes);
  ASSERT_TRUE(SendRecord(order, socket, "R1").ok());
  ASSERT_EQ(socket.wire.size(), 2U);
  EXPECT_EQ(socket.wire[0].size(), kMaxOwedAnswerBytes);
  EXPECT_EQ(order.owed_bytes(), 0U);

  for (size_t i = 0; i < kMaxOwedAnswerBytes / chunk.size(); ++i) ASSERT_TRUE(QueueAnswer(order, chunk)) << i;
  EXPECT_FALSE(QueueAnswer(order, "x")) << "an answer past the bound was queued";
  const std::string want = "tls: more than 16384 bytes of answers owed to the peer";
  EXPECT_EQ(order.failure().text(), want);
  EXPECT_EQ(order.owed_bytes(), 0U);
  EXPECT_EQ(SendRecord(order, socket, "R2").text(), want);
  EXPECT_EQ(socket.wire.size(), 2U) << "bytes were sent after the bound failed the sending side";
}

// A writer blocked on a full socket holds write_mu across its wait; the reader queues its answer
// meanwhile and goes on, and the answer goes out ahead of the writer's next record. Fails (after the
// bound; the writer is then released, so the test ends) if queueing took write_mu, or if the writer
// kept sspi_mu while it waited on the socket.
TEST(TlsSendOrderTest, AReaderNeverWaitsForABlockedWriter) {
  TlsSendOrder order;
  FakeSocket socket;  // used by the writer thread, then (once it is joined) by this one
  testing::Gate socket_full;
  const std::string r1 = "R1";
  auto writer = std::async(std::launch::async, [&] {
    MutexLock write(order.write_mu());
    return order.SendNext([&]() -> Result<std::span<const uint8_t>> { return Bytes(r1); },
                          [&](std::span<const uint8_t> bytes) {
                            socket_full.Wait();  // no room on the socket until the test says
                            return socket.Send(bytes);
                          });
  });
  ASSERT_TRUE(socket_full.WaitEntered(1));

  auto reader = std::async(std::launch::async, [&] { return QueueAnswer(order, "A1"); });
  const bool reader_went_on = reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  socket_full.Open();
  EXPECT_TRUE(reader.get());
  const Status sent = writer.get();
  EXPECT_TRUE(reader_went_on) << "the reader waited for the blocked writer";
  EXPECT_TRUE(sent.ok()) << sent.text();

  ASSERT_TRUE(SendRecord(order, socket, "R2").ok());
  EXPECT_EQ(socket.wire, (std::vector<std::string>{"R1", "A1", "R2"}));
}

}  // namespace
}  // namespace tb::platform
