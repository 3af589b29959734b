// Many streams and many threads over one carrier; meant to run clean under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "framework/mux/mux.h"
#include "framework/mux/testing/session_fixture.h"
#include "platform/testing/socket_pair.h"

namespace tb::mux {
namespace {

using namespace std::chrono_literals;
using testing::Async;
using testing::ReadOnce;
using testing::Ready;
using testing::WriteText;

constexpr const char* kClosedPipe = "io: read/write on closed pipe";

struct SessionPair {
  std::shared_ptr<MuxSession> client;
  std::shared_ptr<MuxSession> server;
};

SessionPair MakeSessions(const MuxConfig& config) {
  auto pair = platform::testing::MakeSocketPair();
  EXPECT_TRUE(pair.ok());
  if (!pair.ok()) return {};
  auto client = NewClientSession(std::shared_ptr<ByteStream>(std::move(pair.value().first)), &config);
  auto server = NewServerSession(std::shared_ptr<ByteStream>(std::move(pair.value().second)), &config);
  EXPECT_TRUE(client.ok() && server.ok());
  if (!client.ok() || !server.ok()) return {};
  return {client.value(), server.value()};
}

MuxConfig BusyKeepAlive() {
  // Keep-alive frames interleave with the data; the timeout is far enough for a loaded machine.
  MuxConfig c = DefaultConfig();
  c.keep_alive_interval = 5ms;
  c.keep_alive_timeout = 10s;
  return c;
}

// Bounds every read and write of a stream kMustHappen from now, so that a faulty session fails the
// test ("timeout") instead of hanging a thread that the test then joins.
std::shared_ptr<MuxStream> Bounded(std::shared_ptr<MuxStream> stream) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kMustHappen;
  stream->SetReadDeadline(deadline);
  stream->SetWriteDeadline(deadline);
  return stream;
}

std::chrono::steady_clock::time_point AcceptDeadline() {
  return std::chrono::steady_clock::now() + testing::kMustHappen;
}

// The bytes that the end with this seed sends: easy to check without coordination.
uint8_t Pattern(uint32_t seed, size_t i) {
  return static_cast<uint8_t>(i * 131 + (i >> 9) + size_t{seed} * 7);
}

// Writes `total` pattern bytes in pieces of random size, some above the frame size.
bool WritePattern(MuxStream& s, uint32_t seed, size_t total) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> piece;
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min<size_t>(total - sent, std::uniform_int_distribution<size_t>(1, 70000)(rng));
    piece.resize(n);
    for (size_t i = 0; i < n; ++i) piece[i] = Pattern(seed, sent + i);
    IoResult r = s.Write(piece);
    if (!r.status.ok() || r.n != n) return false;
    sent += n;
  }
  return true;
}

// Reads exactly `total` bytes and checks them against the pattern.
bool ReadPattern(MuxStream& s, uint32_t seed, size_t total) {
  std::vector<uint8_t> buf(40000);
  for (size_t got = 0; got < total;) {
    IoResult r = s.Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), total - got)));
    if (!r.status.ok() || r.n == 0) return false;
    for (size_t i = 0; i < r.n; ++i) {
      if (buf[i] != Pattern(seed, got + i)) return false;
    }
    got += r.n;
  }
  return true;
}

// Both sides open streams from many threads at once, accept them from several threads, and move
// data both ways on every stream with a reading and a writing thread per end.
TEST(MuxConcurrency, ManyStreamsBothWays) {
  SessionPair s = MakeSessions(BusyKeepAlive());
  ASSERT_TRUE(s.client && s.server);
  constexpr int kPerSide = 8;
  constexpr size_t kBytes = 200000;

  Mutex ends_mu;
  std::vector<std::shared_ptr<MuxStream>> ends;  // under ends_mu while the threads run
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (MuxSession* session : {s.client.get(), s.server.get()}) {
    for (int i = 0; i < kPerSide; ++i) {
      threads.emplace_back([&, session] {
        auto r = session->OpenOutgoingStream();
        if (!r.ok()) return void(++failures);
        MutexLock lock(ends_mu);
        ends.push_back(Bounded(r.value()));
      });
    }
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, session] {
        for (int k = 0; k < kPerSide / 2; ++k) {
          auto r = session->AcceptIncomingStream(AcceptDeadline());
          if (!r.ok()) return void(++failures);
          MutexLock lock(ends_mu);
          ends.push_back(Bounded(r.value()));
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  threads.clear();
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(ends.size(), 4u * kPerSide);

  // Every id appears exactly twice (its two ends); the opener's parity tells the side.
  std::multiset<uint32_t> ids;
  for (auto& e : ends) ids.insert(e->id());
  std::set<uint32_t> odd;
  std::set<uint32_t> even;
  for (uint32_t id : ids) {
    EXPECT_EQ(ids.count(id), 2u) << id;
    (id % 2 ? odd : even).insert(id);
  }
  EXPECT_EQ(odd, (std::set<uint32_t>{3, 5, 7, 9, 11, 13, 15, 17}));
  EXPECT_EQ(even, (std::set<uint32_t>{2, 4, 6, 8, 10, 12, 14, 16}));

  // Each end sends with its own seed and expects the other end's seed.
  std::map<uint32_t, std::vector<MuxStream*>> by_id;
  for (auto& e : ends) by_id[e->id()].push_back(e.get());
  for (auto& [id, pair] : by_id) {
    for (int side = 0; side < 2; ++side) {
      MuxStream* self = pair[side];
      const uint32_t send_seed = id * 2 + side;
      const uint32_t recv_seed = id * 2 + (1 - side);
      threads.emplace_back([&, self, send_seed] {
        if (!WritePattern(*self, send_seed, kBytes)) ++failures;
      });
      threads.emplace_back([&, self, recv_seed] {
        if (!ReadPattern(*self, recv_seed, kBytes)) ++failures;
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  for (auto& e : ends) EXPECT_TRUE(e->Close().ok());
  EXPECT_TRUE(s.client->CloseSession().ok());
}

// Open, talk and close streams over and over from several threads while the other side accepts.
TEST(MuxConcurrency, OpenTalkCloseChurn) {
  SessionPair s = MakeSessions(BusyKeepAlive());
  ASSERT_TRUE(s.client && s.server);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::atomic<int> failures{0};

  std::thread acceptor([&] {
    std::vector<std::thread> servers;
    for (int i = 0; i < kThreads * kRounds; ++i) {
      auto r = s.server->AcceptIncomingStream(AcceptDeadline());
      if (!r.ok()) {
        ++failures;
        break;
      }
      servers.emplace_back([&, stream = Bounded(r.value())] {
        auto got = ReadOnce(*stream);
        if (got.bytes != "ping " + std::to_string(stream->id())) ++failures;
        if (!WriteText(*stream, "pong").status.ok()) ++failures;
        if (ReadOnce(*stream).error != "EOF") ++failures;  // the client's finish
        if (!stream->Close().ok()) ++failures;
      });
    }
    for (auto& t : servers) t.join();
  });
  std::vector<std::thread> clients;
  clients.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto r = s.client->OpenOutgoingStream();
        if (!r.ok()) return void(++failures);
        auto stream = Bounded(r.value());
        if (!WriteText(*stream, "ping " + std::to_string(stream->id())).status.ok()) ++failures;
        if (ReadOnce(*stream).bytes != "pong") ++failures;
        if (!stream->Close().ok()) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  acceptor.join();
  EXPECT_EQ(failures.load(), 0);
}

// Closing the session releases every blocked operation: writers stuck behind a peer that stopped
// reading, waiting readers and a waiting accept.
TEST(MuxConcurrency, CloseSessionReleasesEveryWaiter) {
  // No keep-alive tick within the test: one that ran out of time in the blocked carrier would end the
  // writers first, with the carrier's timeout (ACarrierWriteThatRunsOutOfTimePoisonsTheCarrier).
  MuxConfig c = DefaultConfig();
  c.max_receive_buffer = 65536;  // the server stops reading its carrier after 64 KiB
  c.max_stream_buffer = 65536;
  SessionPair s = MakeSessions(c);
  ASSERT_TRUE(s.client && s.server);

  std::vector<std::shared_ptr<MuxStream>> streams;
  streams.reserve(6);
  for (int i = 0; i < 6; ++i) streams.push_back(s.client->OpenOutgoingStream().value());
  std::vector<std::future<std::string>> ops;
  for (auto& stream : streams) {
    ops.push_back(Async([stream] {
      std::string block(50000, 'w');
      for (;;) {
        IoResult r = WriteText(*stream, block);
        if (!r.status.ok()) return r.status.text();
      }
    }));
    ops.push_back(Async([stream] {
      stream->SetReadDeadline(std::chrono::steady_clock::now() + testing::kMustHappen);
      return ReadOnce(*stream).error;
    }));
  }
  ops.push_back(Async([&] { return s.client->AcceptIncomingStream(AcceptDeadline()).status().text(); }));
  for (auto& op : ops) EXPECT_FALSE(Ready(op, 20ms));  // all blocked

  EXPECT_TRUE(s.client->CloseSession().ok());
  for (auto& op : ops) {
    ASSERT_TRUE(Ready(op));
    EXPECT_EQ(op.get(), kClosedPipe);
  }
}

// A session destroyed while callers still hold its streams: they fail cleanly, and the memory is
// freed when the last stream goes (LeakSanitizer checks the cycle stream -> session -> stream).
TEST(MuxConcurrency, StreamsOutliveTheirSession) {
  SessionPair s = MakeSessions(BusyKeepAlive());
  ASSERT_TRUE(s.client && s.server);
  auto stream = Bounded(s.client->OpenOutgoingStream().value());
  auto accepted = s.server->AcceptIncomingStream(AcceptDeadline());
  ASSERT_TRUE(accepted.ok()) << accepted.status().text();
  auto peer = Bounded(std::move(accepted).value());
  ASSERT_TRUE(WriteText(*peer, "kept").status.ok());
  ASSERT_EQ(ReadOnce(*stream, 2).bytes, "ke");

  s.client.reset();
  EXPECT_EQ(ReadOnce(*stream).bytes, "pt");  // received data stays readable
  EXPECT_EQ(ReadOnce(*stream).error, "EOF");
  EXPECT_EQ(WriteText(*stream, "x").status.text(), kClosedPipe);
  EXPECT_EQ(stream->Close().text(), kClosedPipe);
  // The other side sees the carrier end.
  EXPECT_EQ(ReadOnce(*peer).error, "EOF");
  s.server.reset();
  stream.reset();
  peer.reset();
}

}  // namespace
}  // namespace tb::mux
