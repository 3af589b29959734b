// The session against a scripted peer that writes and reads exact frame bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"
#include "framework/mux/testing/fake_carrier.h"
#include "framework/mux/testing/manual_clock.h"
#include "framework/mux/testing/scripted_peer.h"
#include "framework/mux/testing/session_fixture.h"
#include "framework/mux/testing/session_test_peer.h"

namespace tb::mux {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::Bytes;
using testing::FakeCarrier;
using testing::FrameBytes;
using testing::Hex;
using testing::kMustHappen;
using testing::kMustNotHappen;
using testing::QuietConfig;
using testing::ReadOnce;
using testing::Ready;
using testing::Text;
using testing::WriteText;

constexpr const char* kClosedPipe = "io: read/write on closed pipe";

internal::SessionCore& Core(MuxSession& s) { return MuxSessionTestPeer::Core(s); }

// What every queued chunk costs the budget on top of its buffer.
constexpr auto kBook = static_cast<int32_t>(internal::kChunkBookkeeping);

// Polls a condition that another thread makes true; false if it stays false for kMustHappen.
template <typename F>
bool Eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + kMustHappen;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class MuxSessionTest : public testing::SessionFixture {};

// ---- Stream ids ----

TEST_F(MuxSessionTest, ClientIdsAreOddFromThree) {
  Start();
  OpenStream(3);
  OpenStream(5);
  OpenStream(7);
}

TEST_F(MuxSessionTest, AcceptingSideIdsAreEvenFromTwo) {
  Start(QuietConfig(), Role::kServer);
  OpenStream(2);
  OpenStream(4);
}

TEST_F(MuxSessionTest, IdsExhaustAfterTheLargest) {
  struct Row {
    Role role;
    uint32_t counter;
    uint32_t last_id;
  };
  for (const Row& row :
       {Row{Role::kClient, 0xFFFFFFFD, 0xFFFFFFFF}, Row{Role::kServer, 0xFFFFFFFC, 0xFFFFFFFE}}) {
    SCOPED_TRACE(row.last_id);
    Start(QuietConfig(), row.role);
    Core(*session_).SetIdCounterForTesting(row.counter);
    auto last = OpenStream(row.last_id);
    ASSERT_NE(last, nullptr);
    for (int i = 0; i < 2; ++i) {  // this and every later open
      auto more = session_->OpenOutgoingStream();
      EXPECT_EQ(more.status().text(), "stream id overflows, should start a new connection");
    }
    // The failed opens sent nothing: the next frame is this write.
    ASSERT_TRUE(WriteText(*last, "x").status.ok());
    auto frame = peer_->ReadFrame();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame.value().header, (FrameHeader{1, kCmdData, 1, row.last_id}));
    TearDown();
  }
}

// ---- Writing ----

TEST_F(MuxSessionTest, WriteLeavesInFramesOfAtMostTheFrameSize) {
  Start();
  auto stream = OpenStream(3);
  Bytes data(70000);
  std::iota(data.begin(), data.end(), uint8_t{0});  // a repeating pattern shows misplaced bytes

  IoResult r = stream->Write(data);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.n, 70000u);
  Bytes received;
  for (uint16_t want : {32768, 32768, 4464}) {
    auto frame = peer_->ReadFrame();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame.value().header, (FrameHeader{1, kCmdData, want, 3}));
    received.insert(received.end(), frame.value().payload.begin(), frame.value().payload.end());
  }
  EXPECT_EQ(received, data);

  // An empty write sends nothing: the next frame the peer sees is the following write.
  IoResult empty = stream->Write({});
  EXPECT_TRUE(empty.status.ok());
  EXPECT_EQ(empty.n, 0u);
  ASSERT_TRUE(WriteText(*stream, "after").status.ok());
  auto frame = peer_->ReadFrame();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(Text(frame.value().payload), "after");
}

TEST_F(MuxSessionTest, SmallerConfiguredFrameSizeSplitsAccordingly) {
  MuxConfig c = QuietConfig();
  c.max_frame_size = 1000;
  Start(c);
  auto stream = OpenStream(3);
  ASSERT_EQ(WriteText(*stream, std::string(2500, 'q')).n, 2500u);
  for (uint16_t want : {1000, 1000, 500}) {
    auto frame = peer_->ReadFrame();
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame.value().header.length, want);
  }
}

// ---- Reading ----

TEST_F(MuxSessionTest, ReadsNeverMixFramesAndResumeAPartlyReadOne) {
  Start();
  auto stream = OpenStream(3);
  std::string first(100, 'a');
  for (int i = 0; i < 100; ++i) first[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, first).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "0123456789").ok());

  std::string got;
  for (size_t want : {30, 30, 30, 10}) {
    auto r = ReadOnce(*stream, 30);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.bytes.size(), want);
    got += r.bytes;
  }
  EXPECT_EQ(got, first);
  EXPECT_EQ(ReadOnce(*stream, 30).bytes, "0123456789");
  // An empty buffer returns at once, even with nothing buffered.
  EXPECT_EQ(stream->Read({}).n, 0u);
}

TEST_F(MuxSessionTest, ZeroLengthDataReadsNothingAndChangesNothing) {
  Start();
  auto stream = OpenStream(3);
  // A reader that got an empty chunk would return 0 bytes; one that read payload would swallow the
  // next header.
  ASSERT_TRUE(peer_->Send(Hex("01 02 0000 03000000")).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "abc").ok());
  auto r = ReadOnce(*stream);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.bytes, "abc");
}

TEST_F(MuxSessionTest, DataForUnknownIdIsDroppedWithoutSpendingBudget) {
  MuxConfig c = QuietConfig();
  c.max_receive_buffer = 100;
  c.max_stream_buffer = 100;
  Start(c);
  auto stream = OpenStream(3);
  // Together well over the budget: had they been counted, the loop would stop before "ok".
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 99, std::string(300, 'x')).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 4, std::string(300, 'y')).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "ok").ok());
  auto read = Async([&] { return ReadOnce(*stream); });
  ASSERT_TRUE(Ready(read));
  EXPECT_EQ(read.get().bytes, "ok");
  EXPECT_EQ(Core(*session_).BudgetForTesting(), 100);
}

TEST_F(MuxSessionTest, WindowUpdateConsumesEightBytesWhateverItsLength) {
  Start();
  auto stream = OpenStream(3);
  for (const char* length : {"0000", "0800", "ffff"}) {
    // The 8 payload bytes would parse as a header with version 2: a reader that skipped them, or
    // that read `length` bytes, would fail or lose the data frame that follows.
    for (const char* id : {"03000000", "63000000"}) {  // known and unknown stream
      ASSERT_TRUE(peer_->Send(Hex(std::string("01 04 ") + length + id + "02 09 0000 03000000")).ok());
    }
    ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, length).ok());
    auto r = ReadOnce(*stream);
    EXPECT_EQ(r.error, "") << length;
    EXPECT_EQ(r.bytes, length);
  }
}

// ---- Opening by the peer ----

TEST_F(MuxSessionTest, DuplicateOpenCreatesNothing) {
  Start();
  ASSERT_TRUE(peer_->Send(Hex("01 00 0000 02000000  01 00 0000 02000000  01 00 0000 04000000")).ok());
  for (uint32_t want : {2u, 4u}) {
    auto accepted = Accept();
    ASSERT_TRUE(accepted.ok()) << accepted.status().text();
    EXPECT_EQ(accepted.value()->id(), want);
  }
}

TEST_F(MuxSessionTest, IdReopenedAfterOwnCloseIsANewStream) {
  Start();
  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 2).ok());
  auto first = Accept();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value()->Close().ok());
  auto finish = peer_->ReadFrame();
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(finish.value().header, (FrameHeader{1, kCmdFinish, 0, 2}));

  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 2).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 2, "again").ok());
  auto second = Accept();
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value(), first.value());
  EXPECT_EQ(ReadOnce(*second.value()).bytes, "again");
}

TEST_F(MuxSessionTest, FullBacklogStopsTheReceiveLoopUntilAnAccept) {
  Start();
  auto stream = OpenStream(3);
  Bytes opens;
  for (uint32_t i = 0; i < kAcceptBacklog + 1; ++i) {
    Bytes f = FrameBytes(kCmdOpen, 2 + 2 * i);
    opens.insert(opens.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(peer_->Send(opens).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "late").ok());

  // The 1,025th open waits for room in the backlog, so the data behind it is not read yet.
  auto read = Async([&] { return ReadOnce(*stream); });
  EXPECT_FALSE(Ready(read, kMustNotHappen));

  // Local opens go on meanwhile: waiting for room holds nothing they need.
  auto local = Async([&] { return session_->OpenOutgoingStream(); });
  ASSERT_TRUE(Ready(local)) << "a local open waited behind the peer's full backlog";
  auto opened = local.get();
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  EXPECT_EQ(opened.value()->id(), 5u);

  auto accepted = Accept();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value()->id(), 2u);
  ASSERT_TRUE(Ready(read));
  EXPECT_EQ(read.get().bytes, "late");
  for (uint32_t i = 1; i < kAcceptBacklog + 1; ++i) {  // oldest first, none lost
    auto next = Accept();
    ASSERT_TRUE(next.ok());
    ASSERT_EQ(next.value()->id(), 2 + 2 * i);
  }
}

// A deadline ends only the wait: the session keeps receiving, a stream the peer opens later is still
// accepted, and a stream already waiting is returned even when the deadline has passed.
TEST_F(MuxSessionTest, AcceptDeadlineEndsOnlyTheWait) {
  Start();
  auto timed_out =
      Async([&] { return session_->AcceptIncomingStream(std::chrono::steady_clock::now() + 50ms); });
  ASSERT_TRUE(Ready(timed_out));
  Status s = timed_out.get().status();
  EXPECT_TRUE(s.IsTimeout()) << s.text();
  EXPECT_EQ(s.text(), "timeout");
  EXPECT_FALSE(session_->IsClosed());

  // Opened while a call waits with a deadline far ahead: that call returns it.
  auto waiting =
      Async([&] { return session_->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen); });
  EXPECT_FALSE(Ready(waiting, kMustNotHappen));
  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 2).ok());
  ASSERT_TRUE(Ready(waiting));
  auto second = waiting.get();
  ASSERT_TRUE(second.ok()) << second.status().text();
  EXPECT_EQ(second.value()->id(), 2u);

  // Opened before a call whose deadline is already over: the waiting stream wins. Frames are handled
  // in order, so once the data behind the open is read, the open is in the backlog.
  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 4).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 2, "after the open").ok());
  EXPECT_EQ(ReadOnce(*second.value()).bytes, "after the open");
  auto late = session_->AcceptIncomingStream(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(late.ok()) << late.status().text();
  EXPECT_EQ(late.value()->id(), 4u);

  // A closed session answers as it does without a deadline.
  ASSERT_TRUE(session_->CloseSession().ok());
  auto closed =
      Async([&] { return session_->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen); });
  ASSERT_TRUE(Ready(closed, kMustNotHappen * 10));
  EXPECT_EQ(closed.get().status().text(), kClosedPipe);
}

TEST_F(MuxSessionTest, ReadDeadlineEndsOnlyTheWait) {
  Start();
  auto stream = OpenStream(3);
  stream->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto timed_out = ReadOnce(*stream);
  EXPECT_EQ(timed_out.error, "timeout");

  // A deadline moved while a read waits applies to that read. Data then still arrives in order.
  stream->SetReadDeadline(std::chrono::steady_clock::now() + 1h);
  auto waiting = Async([&] {
    EXPECT_EQ(ReadOnce(*stream).bytes, "x");
    return ReadOnce(*stream);
  });
  EXPECT_FALSE(Ready(waiting, kMustNotHappen));
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "x").ok());
  EXPECT_FALSE(Ready(waiting, kMustNotHappen));
  stream->SetReadDeadline(std::chrono::steady_clock::now() + 20ms);
  ASSERT_TRUE(Ready(waiting));
  EXPECT_EQ(waiting.get().error, "timeout");
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "late").ok());
  stream->SetReadDeadline(std::nullopt);
  EXPECT_EQ(ReadOnce(*stream).bytes, "late");

  // Buffered data is returned even once the deadline has passed.
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "kept").ok());
  ASSERT_TRUE(Eventually(
      [&] { return Core(*session_).BudgetForTesting() < testing::QuietConfig().max_receive_buffer; }));
  stream->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ReadOnce(*stream).bytes, "kept");
}

// A read whose deadline passes while a frame has only partly arrived loses nothing: the frame is
// finished when the rest comes, and no byte is lost or handed to the wrong stream.
TEST_F(MuxSessionTest, AReadDeadlineInsideAFrameLosesNothing) {
  struct Row {
    const char* name;
    uint32_t frame_stream;  // the stream the half-sent frame belongs to
    size_t sent;            // bytes of the frame sent before the deadline
  };
  const Row rows[] = {
      {"own frame, inside the payload", 3, 13},
      {"own frame, inside the header", 3, 5},
      {"another stream's frame, inside the payload", 5, 13},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    auto three = OpenStream(3);
    auto five = OpenStream(5);
    // A whole frame for stream 3 ahead of the part.
    Bytes frame = FrameBytes(kCmdData, row.frame_stream, "0123456789");
    Bytes first = FrameBytes(kCmdData, 3, "a");
    first.insert(first.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(row.sent));
    ASSERT_TRUE(peer_->Send(first).ok());
    EXPECT_EQ(ReadOnce(*three).bytes, "a");
    three->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    EXPECT_EQ(ReadOnce(*three).error, "timeout");
    three->SetReadDeadline(std::chrono::steady_clock::now() + kMustHappen);

    ASSERT_TRUE(peer_->Send(std::span<const uint8_t>(frame).subspan(row.sent)).ok());
    ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "next").ok());
    if (row.frame_stream == 5) {
      EXPECT_EQ(ReadOnce(*five).bytes, "0123456789");
    } else {
      EXPECT_EQ(ReadOnce(*three).bytes, "0123456789");
    }
    EXPECT_EQ(ReadOnce(*three).bytes, "next");
    TearDown();
  }
}

// ---- Finishing and closing streams ----

TEST_F(MuxSessionTest, PeerFinishDrainsThenEofAndWritesStillGo) {
  Start();
  auto stream = OpenStream(3);
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "abc").ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdFinish, 3).ok());
  EXPECT_EQ(ReadOnce(*stream).bytes, "abc");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ReadOnce(*stream).error, "EOF");

  ASSERT_TRUE(WriteText(*stream, "reply").status.ok());
  auto frame = peer_->ReadFrame();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(frame.value().header, (FrameHeader{1, kCmdData, 5, 3}));
  EXPECT_EQ(Text(frame.value().payload), "reply");
}

TEST_F(MuxSessionTest, OwnCloseSendsFinishOnceAndReturnsBufferedBytesToBudget) {
  Start();
  auto stream = OpenStream(3);
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, std::string(1000, 'b')).ok());
  ASSERT_EQ(ReadOnce(*stream, 10).bytes.size(), 10u);  // the frame has arrived; 990 bytes stay

  ASSERT_TRUE(stream->Close().ok());
  EXPECT_EQ(Core(*session_).BudgetForTesting(), 4194304);
  auto frame = peer_->ReadFrame();
  ASSERT_TRUE(frame.ok());
  EXPECT_EQ(Bytes(FrameBytes(frame.value().header.command, frame.value().header.stream_id)),
            Hex("01 01 0000 03000000"));

  EXPECT_EQ(ReadOnce(*stream).error, "EOF");
  EXPECT_EQ(WriteText(*stream, "x").status.text(), kClosedPipe);
  EXPECT_EQ(stream->Close().text(), kClosedPipe);

  // Out of the table: its data is dropped without spending budget. The second close sent nothing:
  // the next frame is the open of stream 5.
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "dropped").ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 2).ok());
  ASSERT_TRUE(Accept().ok());
  EXPECT_EQ(Core(*session_).BudgetForTesting(), 4194304);
  OpenStream(5);
}

TEST_F(MuxSessionTest, CloseWakesAWaitingReadWithClosedPipe) {
  // A read that waits from the start, and one that comes right after a frame it read.
  for (bool reads_itself : {false, true}) {
    SCOPED_TRACE(reads_itself ? "after a frame" : "from the start");
    Start();
    auto stream = OpenStream(3);
    if (reads_itself) {
      ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "a").ok());
      ASSERT_EQ(ReadOnce(*stream).bytes, "a");
    }
    auto read = Async([&] { return ReadOnce(*stream); });
    EXPECT_FALSE(Ready(read, 50ms));  // usually waiting by now; either way the answer is the same
    ASSERT_TRUE(stream->Close().ok());
    // Well before the read's own deadline (kMustHappen).
    ASSERT_TRUE(Ready(read, kMustHappen / 4));
    const std::string error = read.get().error;
    // A read that started after the close sees the end of the stream instead.
    EXPECT_TRUE(error == kClosedPipe || error == "EOF") << error;
    TearDown();
  }
}

// ---- Budget ----

TEST_F(MuxSessionTest, ExhaustedBudgetStopsCarrierReadsUntilARead) {
  Start();
  auto stream = OpenStream(3);
  // 128 frames of 32,768 bytes use up the 4,194,304-byte budget (each is charged its buffer and the
  // bookkeeping); the open behind them must wait until a read makes the budget positive again.
  constexpr int32_t kExhausted = 4194304 - 128 * (32768 + kBook);
  auto sender = Async([&] {
    std::string chunk(32768, 'd');
    for (int i = 0; i < 128; ++i) {
      if (!peer_->SendFrame(kCmdData, 3, chunk).ok()) return false;
    }
    return peer_->SendFrame(kCmdOpen, 2).ok();
  });
  ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == kExhausted; }));
  ASSERT_TRUE(Ready(sender));
  EXPECT_TRUE(sender.get());

  auto accept = Async([&] { return Accept(); });
  EXPECT_FALSE(Ready(accept, kMustNotHappen));
  ASSERT_EQ(ReadOnce(*stream).bytes.size(), 32768u);
  ASSERT_TRUE(Ready(accept));
  auto accepted = accept.get();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted.value()->id(), 2u);

  size_t rest = 0;
  constexpr size_t kRest = size_t{127} * 32768;
  while (rest < kRest) rest += ReadOnce(*stream).bytes.size();
  EXPECT_EQ(rest, kRest);
  EXPECT_EQ(Core(*session_).BudgetForTesting(), 4194304);
}

TEST_F(MuxSessionTest, BudgetIsTestedOnlyBeforeAHeader) {
  MuxConfig c = QuietConfig();
  c.max_receive_buffer = 100;
  c.max_stream_buffer = 100;
  Start(c);
  auto stream = OpenStream(3);
  // Read whole and charged 1,000 + 64: -964.
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, std::string(1000, 'z')).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdOpen, 2).ok());
  ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == -964; }));

  auto accept = Async([&] { return Accept(); });
  ASSERT_EQ(ReadOnce(*stream, 964).bytes.size(), 964u);  // budget back to 0: still paused
  EXPECT_FALSE(Ready(accept, kMustNotHappen));
  ASSERT_EQ(ReadOnce(*stream, 1).bytes.size(), 1u);
  ASSERT_TRUE(Ready(accept));
  EXPECT_TRUE(accept.get().ok());
}

TEST_F(MuxSessionTest, BudgetIsChargedWhatEachChunkHolds) {
  // Each frame costs its payload plus the bookkeeping, so tiny frames stop the carrier reads after a
  // few, not after budget-many frames.
  struct Row {
    size_t payload;
    int32_t charge;
  };
  for (const Row& row : {Row{1, 1 + kBook}, Row{4097, 4097 + kBook}, Row{32768, 32768 + kBook}}) {
    SCOPED_TRACE(row.payload);
    constexpr int kFits = 20;  // frames whose charges use up the budget exactly
    constexpr int kSent = 30;
    MuxConfig c = QuietConfig();
    c.max_receive_buffer = int64_t{kFits} * row.charge;
    c.max_stream_buffer = c.max_receive_buffer;
    Start(c);
    auto stream = OpenStream(3);
    auto sender = Async([&] {
      const std::string payload(row.payload, 't');
      for (int i = 0; i < kSent; ++i) {
        if (!peer_->SendFrame(kCmdData, 3, payload).ok()) return false;
      }
      return peer_->SendFrame(kCmdOpen, 2).ok();
    });
    // Counting payload bytes alone, the loop would have gone on past these 20 frames (to all 30 and
    // the open for the small payloads) and left another figure.
    ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == 0; }));
    auto accept = Async([&] { return Accept(); });
    EXPECT_FALSE(Ready(accept, kMustNotHappen));

    // Each chunk used up gives back its whole charge; one read returns one chunk at most.
    size_t received = 0;
    for (int i = 0; i < kSent; ++i) {
      auto read = ReadOnce(*stream, row.payload + 1);
      ASSERT_EQ(read.bytes.size(), row.payload);
      received += read.bytes.size();
    }
    EXPECT_EQ(received, kSent * row.payload);
    ASSERT_TRUE(Ready(sender));
    EXPECT_TRUE(sender.get());
    ASSERT_TRUE(Ready(accept));
    EXPECT_TRUE(accept.get().ok());
    EXPECT_EQ(Core(*session_).BudgetForTesting(), c.max_receive_buffer);
    TearDown();
  }
}

TEST_F(MuxSessionTest, PartlyReadChunkGivesBackItsWholeChargeWhenUsedUpOrDropped) {
  MuxConfig c = QuietConfig();
  Start(c);
  auto read_out = OpenStream(3);
  auto closed = OpenStream(5);
  const int32_t full = Core(*session_).BudgetForTesting();
  constexpr int32_t kCharge = 5000 + kBook;
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, std::string(5000, 'r')).ok());
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 5, std::string(5000, 'c')).ok());
  ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == full - 2 * kCharge; }));

  ASSERT_EQ(ReadOnce(*read_out, 3000).bytes.size(), 3000u);  // the copied bytes only
  ASSERT_EQ(ReadOnce(*closed, 1000).bytes.size(), 1000u);
  EXPECT_EQ(Core(*session_).BudgetForTesting(), full - 2 * kCharge + 4000);
  ASSERT_EQ(ReadOnce(*read_out).bytes.size(), 2000u);  // used up: the rest of its charge
  EXPECT_EQ(Core(*session_).BudgetForTesting(), full - kCharge + 1000);
  ASSERT_TRUE(closed->Close().ok());  // dropped: the rest of its charge
  EXPECT_EQ(Core(*session_).BudgetForTesting(), full);
}

// ---- Protocol failures ----

TEST_F(MuxSessionTest, BadHeaderFailsAcceptAndReadersAndStopsReading) {
  struct Row {
    const char* name;
    const char* header;
  };
  const Row rows[] = {
      {"version 2", "02 00 0000 02000000"},
      {"version 0", "00 02 0100 03000000"},
      {"command 5", "01 05 0000 03000000"},
      {"command 255", "01 ff 0000 00000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Start();
    auto stream = OpenStream(3);
    auto accept = Async([&] { return Accept(); });
    auto read = Async([&] { return ReadOnce(*stream); });
    Bytes script = Hex(row.header);
    for (const Bytes& f : {FrameBytes(kCmdOpen, 2), FrameBytes(kCmdData, 3, "lost")}) {
      script.insert(script.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(peer_->Send(script).ok());
    ASSERT_TRUE(Ready(accept));
    ASSERT_TRUE(Ready(read));
    EXPECT_EQ(accept.get().status().text(), "invalid protocol");
    EXPECT_EQ(read.get().error, "invalid protocol");
    // Nothing after the bad header was read: no stream 2, no data on stream 3. The failure is
    // already recorded, so both answer at once; the deadlines only keep a fault from hanging here.
    EXPECT_EQ(
        session_->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustNotHappen).status().text(),
        "invalid protocol");
    stream->SetReadDeadline(std::chrono::steady_clock::now() + kMustNotHappen);
    EXPECT_EQ(ReadOnce(*stream).error, "invalid protocol");
    TearDown();
  }
}

// ---- The end of the carrier ----

// The carrier hands out its bytes a few at a time, so headers and payloads also arrive split.
TEST(MuxSessionCarrierEnd, TextDependsOnWhereTheCarrierEnds) {
  struct Row {
    const char* name;
    Bytes script;
    Status end;
    std::string want;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Row> rows = {
      {"before any frame", {}, Status::Eof(), "EOF"},
      {"between frames", cat({FrameBytes(kCmdData, 9, "xyz"), FrameBytes(kCmdNoop, 0)}), Status::Eof(),
       "EOF"},
      {"inside a header", Hex("01 02 05"), Status::Eof(), "unexpected EOF"},
      {"after a data header", Hex("01 02 0a00 09000000"), Status::Eof(), "EOF"},
      {"inside a data payload", Hex("01 02 0a00 09000000 61626364"), Status::Eof(), "unexpected EOF"},
      {"after a window update header", Hex("01 04 0000 09000000"), Status::Eof(), "EOF"},
      {"inside a window update", Hex("01 04 0000 09000000 010203"), Status::Eof(), "unexpected EOF"},
      {"carrier error between frames", FrameBytes(kCmdNoop, 0), Status::Error("tls: bad record MAC"),
       "tls: bad record MAC"},
      {"carrier error inside a header", Hex("01 02"), Status::Error("read tcp: connection reset by peer"),
       "read tcp: connection reset by peer"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto carrier = std::make_shared<FakeCarrier>(row.script, row.end);
    MuxConfig c = QuietConfig();
    auto session = NewClientSession(carrier, &c);
    ASSERT_TRUE(session.ok());
    auto stream = session.value()->OpenOutgoingStream();  // reads are held until released below
    ASSERT_TRUE(stream.ok());
    auto accept = Async([&] {
      return session.value()->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen);
    });
    auto read = Async([&] { return ReadOnce(*stream.value()); });
    carrier->ReleaseReads();
    ASSERT_TRUE(Ready(accept));
    ASSERT_TRUE(Ready(read));
    EXPECT_EQ(accept.get().status().text(), row.want);
    EXPECT_EQ(read.get().error, row.want);
    EXPECT_EQ(session.value()->OpenOutgoingStream().status().text(), row.want);
    // A failure alone does not close the session or the carrier.
    EXPECT_FALSE(session.value()->IsClosed());
    EXPECT_TRUE(session.value()->CloseSession().ok());
  }
}

TEST(MuxSessionCarrierWrite, FailureReachesTheWriteLaterWritesAndOpensButNotAccept) {
  auto carrier = std::make_shared<FakeCarrier>(FrameBytes(kCmdOpen, 2), Status::Eof());
  MuxConfig c = QuietConfig();
  auto session = NewClientSession(carrier, &c);
  ASSERT_TRUE(session.ok());
  auto stream = session.value()->OpenOutgoingStream();
  ASSERT_TRUE(stream.ok());
  auto accept = Async(
      [&] { return session.value()->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen); });

  carrier->FailWrites(Status::Error("write tcp: broken pipe"));
  IoResult first = WriteText(*stream.value(), "abc");
  EXPECT_EQ(first.n, 0u);
  EXPECT_EQ(first.status.text(), "write tcp: broken pipe");
  const size_t calls = carrier->write_calls();
  EXPECT_EQ(WriteText(*stream.value(), "def").status.text(), "write tcp: broken pipe");
  EXPECT_EQ(session.value()->OpenOutgoingStream().status().text(), "write tcp: broken pipe");
  EXPECT_EQ(stream.value()->Close().text(), "write tcp: broken pipe");
  EXPECT_EQ(carrier->write_calls(), calls);  // the writer stopped at the first failure

  EXPECT_FALSE(Ready(accept, kMustNotHappen));
  carrier->ReleaseReads();  // the peer's open arrives
  ASSERT_TRUE(Ready(accept));
  auto accepted = accept.get();
  ASSERT_TRUE(accepted.ok()) << accepted.status().text();
  EXPECT_EQ(accepted.value()->id(), 2u);
}

// A session whose reading ended still sends CmdOpen. A protocol failure leaves the carrier taking
// frames, so the stream opens; after a carrier read failure the peer can never answer on it, so the
// open reports that failure.
TEST(MuxSessionOpen, AfterTheReadingEndedOnlyACarrierReadFailureFailsIt) {
  struct Row {
    const char* name;
    Bytes script;
    Status end;
    std::string reading_ended;  // what an accept then gets
    std::string open;           // "" when the stream opens
  };
  const Row rows[] = {
      {"protocol failure", Hex("01 05 0000 00000000"), Status::Eof(), "invalid protocol", ""},
      {"carrier read failure",
       {},
       Status::Error("tls: bad record MAC"),
       "tls: bad record MAC",
       "tls: bad record MAC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto carrier = std::make_shared<FakeCarrier>(row.script, row.end);
    MuxConfig c = QuietConfig();
    auto session = NewClientSession(carrier, &c);
    ASSERT_TRUE(session.ok());
    carrier->ReleaseReads();
    EXPECT_EQ(
        session.value()->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen).status().text(),
        row.reading_ended);

    auto opened = session.value()->OpenOutgoingStream();
    EXPECT_EQ(opened.status().text(), row.open);
    ASSERT_FALSE(carrier->written().empty());
    EXPECT_EQ(carrier->written().back(), FrameBytes(kCmdOpen, 3));
    if (opened.ok()) {
      EXPECT_EQ(opened.value()->id(), 3u);
      ASSERT_TRUE(WriteText(*opened.value(), "x").status.ok());
      EXPECT_EQ(carrier->written().back(), FrameBytes(kCmdData, 3, "x"));
    }
    EXPECT_FALSE(session.value()->IsClosed());
  }
}

// ---- Send order ----

TEST(MuxSessionSendOrder, FewerDataFramesGoFirstAndFramesAreWholeWrites) {
  auto carrier = std::make_shared<FakeCarrier>(Bytes{}, Status::Eof());
  MuxConfig c = QuietConfig();
  auto made = NewClientSession(carrier, &c);
  ASSERT_TRUE(made.ok());
  MuxSession& session = *made.value();
  auto a = session.OpenOutgoingStream().value();  // 3
  auto b = session.OpenOutgoingStream().value();  // 5
  auto d = session.OpenOutgoingStream().value();  // 7
  ASSERT_TRUE(WriteText(*a, "a0").status.ok());   // a has now sent one data frame

  carrier->HoldWrites(true);
  auto d0 = Async([&] { return WriteText(*d, "d0"); });
  ASSERT_TRUE(carrier->WaitForWriteCalls(5));            // the writer is stuck in d0's carrier write
  auto a1 = Async([&] { return WriteText(*a, "a1"); });  // priority 1
  ASSERT_TRUE(Eventually([&] { return Core(session).QueuedFramesForTesting() == 1; }));
  auto b0 = Async([&] { return WriteText(*b, "b0"); });  // priority 0
  ASSERT_TRUE(Eventually([&] { return Core(session).QueuedFramesForTesting() == 2; }));
  auto open = Async([&] { return session.OpenOutgoingStream(); });  // control frame, priority 0
  ASSERT_TRUE(Eventually([&] { return Core(session).QueuedFramesForTesting() == 3; }));
  carrier->HoldWrites(false);
  for (auto* f : {&d0, &a1, &b0}) {
    ASSERT_TRUE(Ready(*f));
    EXPECT_TRUE(f->get().status.ok());
  }
  ASSERT_TRUE(Ready(open));
  EXPECT_TRUE(open.get().ok());

  const auto frames = carrier->written();
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[4], FrameBytes(kCmdData, 7, "d0"));
  // Priority 0 before priority 1; among equals, first come first served.
  EXPECT_EQ(frames[5], FrameBytes(kCmdData, 5, "b0"));
  EXPECT_EQ(frames[6], FrameBytes(kCmdOpen, 9));
  EXPECT_EQ(frames[7], FrameBytes(kCmdData, 3, "a1"));
}

// ---- Write deadlines ----

// A peer that stops reading blocks the carrier. A sender that waits for the carrier while another
// holds it stops waiting at its deadline, and since nothing of its frame was written, the carrier
// stays usable.
TEST(MuxSessionWriteDeadline, WaitingForAHeldCarrierEndsAtTheDeadlineAndLeavesItUsable) {
  auto carrier = std::make_shared<FakeCarrier>(Bytes{}, Status::Eof());
  MuxConfig c = QuietConfig();
  auto made = NewClientSession(carrier, &c);
  ASSERT_TRUE(made.ok());
  MuxSession& session = *made.value();
  auto a = session.OpenOutgoingStream().value();  // 3
  auto b = session.OpenOutgoingStream().value();  // 5
  carrier->HoldWrites(true);

  const size_t calls = carrier->write_calls();
  auto held = Async([&] { return WriteText(*a, "a0"); });  // no deadline: holds the carrier
  ASSERT_TRUE(carrier->WaitForWriteCalls(calls + 1));
  b->SetWriteDeadline(std::chrono::steady_clock::now() + 200ms);
  auto waiting = Async([&] { return WriteText(*b, "b0"); });
  ASSERT_TRUE(Ready(waiting));
  IoResult r = waiting.get();
  EXPECT_EQ(r.status.text(), "timeout");
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(Core(session).QueuedFramesForTesting(), 0u) << "a timed-out sender stayed in line";
  auto close = Async([&] { return b->Close(); });  // its CmdFinish is bound by the deadline too
  ASSERT_TRUE(Ready(close));
  EXPECT_EQ(close.get().text(), "timeout");
  EXPECT_EQ(b->Close().text(), kClosedPipe);
  EXPECT_EQ(carrier->write_calls(), calls + 1) << "a sender wrote while another held the carrier";

  carrier->HoldWrites(false);
  ASSERT_TRUE(Ready(held));
  EXPECT_TRUE(held.get().status.ok());
  EXPECT_TRUE(WriteText(*a, "a1").status.ok()) << "a frame that never reached the carrier poisoned it";
  const auto frames = carrier->written();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2], FrameBytes(kCmdData, 3, "a0"));
  EXPECT_EQ(frames[3], FrameBytes(kCmdData, 3, "a1"));
}

// A carrier write that runs out of time may have left part of its frame behind, and a TLS carrier
// that reports nothing written may still hold the record it built and send it ahead of the next
// write: either way the session writes nothing more. The sender gets "timeout", every other sender
// (waiting, or coming later, opens and closes included) the carrier's failure, and reading goes on.
TEST(MuxSessionWriteDeadline, ACarrierWriteThatRunsOutOfTimePoisonsTheCarrier) {
  for (size_t pass_bytes : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(pass_bytes);
    auto carrier = std::make_shared<FakeCarrier>(FrameBytes(kCmdOpen, 2), Status::Eof());
    MuxConfig c = QuietConfig();
    auto made = NewClientSession(carrier, &c);
    ASSERT_TRUE(made.ok());
    MuxSession& session = *made.value();
    auto a = session.OpenOutgoingStream().value();
    auto b = session.OpenOutgoingStream().value();
    auto accept =
        Async([&] { return session.AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen); });

    carrier->HoldWrites(true, pass_bytes);
    a->SetWriteDeadline(std::chrono::steady_clock::now() + 300ms);
    auto cut = Async([&] { return WriteText(*a, "abc"); });
    ASSERT_TRUE(carrier->WaitForWriteCalls(3));
    auto behind = Async([&] { return WriteText(*b, "queued"); });  // no deadline: waits for the carrier
    ASSERT_TRUE(Eventually([&] { return Core(session).QueuedFramesForTesting() == 1; }));
    ASSERT_TRUE(Ready(cut));
    EXPECT_EQ(cut.get().status.text(), "timeout");
    ASSERT_TRUE(Ready(behind));
    EXPECT_EQ(behind.get().status.text(), "i/o timeout");

    carrier->HoldWrites(false);
    a->SetWriteDeadline(std::nullopt);
    EXPECT_EQ(WriteText(*a, "def").status.text(), "i/o timeout");
    EXPECT_EQ(session.OpenOutgoingStream().status().text(), "i/o timeout");
    EXPECT_EQ(b->Close().text(), "i/o timeout");
    EXPECT_EQ(carrier->write_calls(), 3u) << "a frame followed one that ran out of time";
    const Bytes frame = FrameBytes(kCmdData, 3, "abc");
    EXPECT_EQ(carrier->written().back(), Bytes(frame.begin(), frame.begin() + static_cast<long>(pass_bytes)));

    carrier->ReleaseReads();
    ASSERT_TRUE(Ready(accept));
    auto accepted = accept.get();
    ASSERT_TRUE(accepted.ok()) << accepted.status().text();
    EXPECT_EQ(accepted.value()->id(), 2u);
  }
}

// ---- Closing the session ----

TEST_F(MuxSessionTest, CloseSessionSendsNothingClosesTheCarrierAndKeepsDataReadable) {
  Start();
  auto kept = OpenStream(3);
  auto waiting = OpenStream(5);
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "left").ok());
  ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == 4194304 - 4 - kBook; }));
  auto read = Async([&] { return ReadOnce(*waiting); });
  auto accept = Async([&] { return Accept(); });

  EXPECT_TRUE(session_->CloseSession().ok());
  EXPECT_TRUE(session_->IsClosed());
  auto after = peer_->ReadFrame();  // nothing was sent: the carrier just ends
  EXPECT_EQ(after.status().text(), "EOF");

  ASSERT_TRUE(Ready(accept));
  EXPECT_EQ(accept.get().status().text(), kClosedPipe);
  ASSERT_TRUE(Ready(read));
  const std::string waiting_error = read.get().error;
  EXPECT_TRUE(waiting_error == kClosedPipe || waiting_error == "EOF") << waiting_error;

  EXPECT_EQ(session_->CloseSession().text(), kClosedPipe);
  EXPECT_EQ(session_->OpenOutgoingStream().status().text(), kClosedPipe);
  EXPECT_EQ(Accept().status().text(), kClosedPipe);
  EXPECT_EQ(ReadOnce(*kept).bytes, "left");
  EXPECT_EQ(ReadOnce(*kept).error, "EOF");
  EXPECT_EQ(WriteText(*kept, "x").status.text(), kClosedPipe);
  EXPECT_EQ(kept->Close().text(), kClosedPipe);  // closed by the session: sends nothing
}

// ---- Keep-alive and liveness ----

// The program's schedule (ping every 10 s, check every 30 s) on a clock the test moves.
MuxConfig ManualKeepAlive(const std::shared_ptr<testing::ManualClock>& clock) {
  MuxConfig c = DefaultConfig();
  c.clock = clock;
  return c;
}

// Moves the clock by 10 s and returns what the peer then reads: a keep-alive frame (the session sends
// one at every 10 s tick, after the liveness check when both are due, so this also shows that the
// check let the session live), or the carrier's end ("EOF") when the check closed the session.
std::string TickAndRead(testing::ManualClock& clock, testing::ScriptedPeer& peer,
                        std::chrono::seconds step = 10s) {
  clock.Advance(step);
  auto frame = peer.ReadFrame();
  if (!frame.ok()) return frame.status().text();
  return frame.value().header == FrameHeader{1, kCmdNoop, 0, 0} ? "noop" : "another frame";
}

// A session closes at the first liveness tick (every 30 s) that finds no header read since the one
// before, or since the start, while the budget is positive.
TEST_F(MuxSessionTest, SilentPeerLosesTheSessionAtATimeoutTick) {
  struct Row {
    const char* name;
    std::vector<int> traffic;  // clock seconds at which the peer sends a keep-alive frame
    int closes_at;
  };
  const Row rows[] = {
      {"silent from the start", {}, 30},
      {"a frame at 29 s and none after", {29}, 60},
      {"frames at 10 s and 40 s", {10, 40}, 90},
      {"a frame in every period, then silence", {5, 35, 65, 95}, 150},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto clock = std::make_shared<testing::ManualClock>();
    Start(ManualKeepAlive(clock));
    auto stream = OpenStream(3);
    auto accept = Async([&] { return Accept(); });
    int closed_at = -1;
    int clock_at = 0;  // seconds
    for (int now = 0; now < 300 && closed_at < 0; now += 10) {
      for (int t : row.traffic) {
        if (t < now || t >= now + 10) continue;
        clock->Advance(std::chrono::seconds(t - clock_at));
        clock_at = t;
        // The keep-alive, then data that shows when the session has read past it.
        ASSERT_TRUE(peer_->SendFrame(kCmdNoop, 0).ok());
        ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, "x").ok());
        ASSERT_EQ(ReadOnce(*stream).bytes, "x");
      }
      const std::string seen = TickAndRead(*clock, *peer_, std::chrono::seconds(now + 10 - clock_at));
      clock_at = now + 10;
      if (seen == "EOF") {
        closed_at = now + 10;
      } else {
        ASSERT_EQ(seen, "noop") << "at " << now + 10 << " s";
      }
    }
    // A session that stayed open would keep the accept below waiting: close it to fail fast.
    if (closed_at != row.closes_at) (void)session_->CloseSession();
    ASSERT_EQ(closed_at, row.closes_at);
    EXPECT_TRUE(session_->IsClosed());
    ASSERT_TRUE(Ready(accept));
    EXPECT_EQ(accept.get().status().text(), kClosedPipe);
    TearDown();
  }
}

TEST_F(MuxSessionTest, KeepAliveFramesGoOutOnScheduleWhileAFrameIsPartlyRead) {
  auto clock = std::make_shared<testing::ManualClock>();
  Start(ManualKeepAlive(clock));
  auto stream = OpenStream(3);
  // The header and the first half of a payload: the loop waits inside the frame.
  Bytes frame = FrameBytes(kCmdData, 3, "0123456789");
  ASSERT_TRUE(peer_->Send(std::span<const uint8_t>(frame).first(13)).ok());
  clock->Advance(10s);
  auto noop = peer_->ReadFrame();
  ASSERT_TRUE(noop.ok()) << noop.status().text();
  EXPECT_EQ(noop.value().header, (FrameHeader{1, kCmdNoop, 0, 0}));
  // The rest arrives: nothing was lost by the tick.
  ASSERT_TRUE(peer_->Send(std::span<const uint8_t>(frame).subspan(13)).ok());
  EXPECT_EQ(ReadOnce(*stream).bytes, "0123456789");
}

// The peer stops reading until its own write has gone through: a writer here fills the carrier, and
// at the 10 s tick the keep-alive waits to be written too. The session must go on reading all the
// while (into a stream nobody reads yet), or both sides wait on each other until the next tick.
TEST_F(MuxSessionTest, AKeepAliveWaitingToBeWrittenNeverStopsReading) {
  auto clock = std::make_shared<testing::ManualClock>();
  Start(ManualKeepAlive(clock));
  auto stream = OpenStream(3);
  auto flood = Async([&] { return WriteText(*stream, std::string(16 << 20, 'f')); });  // fills the socket
  std::this_thread::sleep_for(100ms);
  clock->Advance(10s);
  std::this_thread::sleep_for(100ms);  // the keep-alive is due and waits to be written

  // 2 MiB, far more than the socket buffers hold, within the budget: it goes through only if the
  // session reads it.
  Bytes frames;
  for (int i = 0; i < 64; ++i) {
    const Bytes frame = FrameBytes(kCmdData, 3, std::string(32768, 'p'));
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  peer_->end().SetWriteDeadline(std::chrono::steady_clock::now() + 2s);
  EXPECT_EQ(peer_->end().Write(frames).status.text(), "") << "the session stopped reading";
  EXPECT_EQ(ReadOnce(*stream).bytes, std::string(32768, 'p'));
  EXPECT_FALSE(Ready(flood, 0ms)) << "the peer read nothing, so the flood cannot have been written";
  (void)session_->CloseSession();
  ASSERT_TRUE(Ready(flood));
}

// A peer that takes no bytes: the keep-alive that falls due waits on the carrier no longer than the
// next tick, and its cut write poisons the carrier (no frame follows it). The timer goes on, so the
// liveness check still runs and closes the silent session.
TEST(MuxSessionKeepAlive, OneThePeerDoesNotTakeIsCutByTheNextTickAndTheCheckStillRuns) {
  auto carrier = std::make_shared<FakeCarrier>(Bytes{}, Status::Eof());
  carrier->HoldWrites(true);  // the peer takes no bytes, and sends none
  MuxConfig c = DefaultConfig();
  c.keep_alive_interval = 200ms;
  c.keep_alive_timeout = 1s;  // pings due at 0.2 s (cut at 0.4 s), 0.4, 0.6, 0.8 s; the check at 1 s
  auto made = NewClientSession(carrier, &c);
  ASSERT_TRUE(made.ok());
  MuxSession& session = *made.value();
  ASSERT_TRUE(Eventually([&] { return session.IsClosed(); })) << "the liveness check never ran";
  EXPECT_EQ(carrier->write_calls(), 1u) << "a frame followed the keep-alive that ran out of time";
  EXPECT_EQ(carrier->written(), std::vector<Bytes>{Bytes{}});  // cut before a byte went out
  EXPECT_EQ(session.OpenOutgoingStream().status().text(), kClosedPipe);
}

TEST_F(MuxSessionTest, ExhaustedBudgetSparesTheSessionFromTheLivenessCheck) {
  auto clock = std::make_shared<testing::ManualClock>();
  MuxConfig c = ManualKeepAlive(clock);
  c.max_receive_buffer = 64;
  c.max_stream_buffer = 64;
  Start(c);
  auto stream = OpenStream(3);
  ASSERT_TRUE(peer_->SendFrame(kCmdData, 3, std::string(64, 'f')).ok());
  ASSERT_TRUE(Eventually([&] { return Core(*session_).BudgetForTesting() == -kBook; }));
  for (int tick = 1; tick <= 12; ++tick) {  // four silent timeout periods
    ASSERT_EQ(TickAndRead(*clock, *peer_), "noop") << "at " << tick * 10 << " s";
  }
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_EQ(ReadOnce(*stream).bytes.size(), 64u);
  // Reading again, and silent: the next check closes the session.
  std::string seen;
  for (int tick = 0; tick < 3 && seen != "EOF"; ++tick) seen = TickAndRead(*clock, *peer_);
  EXPECT_EQ(seen, "EOF");
  EXPECT_TRUE(session_->IsClosed());
}

TEST_F(MuxSessionTest, CarrierClosedElsewhereWindsTheSessionDown) {
  auto clock = std::make_shared<testing::ManualClock>();
  Start(ManualKeepAlive(clock));
  auto accept = Async([&] { return Accept(); });
  ASSERT_TRUE(carrier_->Close().ok());  // as the program's Disconnect does
  ASSERT_TRUE(Ready(accept));
  EXPECT_EQ(accept.get().status().text(), "use of closed network connection");
  EXPECT_FALSE(session_->IsClosed());  // a failure alone does not close it
  clock->Advance(30s);
  EXPECT_TRUE(Eventually([&] { return session_->IsClosed(); }));
}

}  // namespace
}  // namespace tb::mux
