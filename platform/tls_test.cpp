// Real TLS over loopback sockets: the leaf hook, dial failures, the concurrency contract (one reader
// and one writer at once, Close from a third thread) and deadlines.
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "platform/tls_server.h"

namespace tb::platform {
namespace {

using std::chrono::milliseconds;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TlsCertificate NewCertificate(const CertificateOptions& options = {}) {
  auto cert = MakeCertificate(options);
  EXPECT_TRUE(cert.ok()) << cert.status().text();
  return cert.ok() ? std::move(cert).value() : TlsCertificate{};
}

std::unique_ptr<TlsListener> NewListener(const TlsServerOptions& options) {
  auto listener = TlsListener::Listen("127.0.0.1", 0, options);
  EXPECT_TRUE(listener.ok()) << listener.status().text();
  return listener.ok() ? std::move(listener).value() : nullptr;
}

// The outcome of one dial against a listener that accepts once.
struct DialOutcome {
  Result<std::shared_ptr<TlsConnection>> client = Status::Error("not dialled");
  Result<std::shared_ptr<TlsConnection>> server = Status::Error("not accepted");
};

DialOutcome DialOnce(TlsListener& listener, LeafCertificateCheck check) {
  auto accepted = std::async(std::launch::async, [&listener] { return listener.Accept(); });
  DialOutcome out;
  out.client = DialTls("localhost", listener.port(), {"localhost", std::move(check), milliseconds(10000)});
  out.server = accepted.get();
  return out;
}

// A connected pair whose client accepts any leaf.
struct Pair {
  std::unique_ptr<TlsListener> listener;
  std::shared_ptr<TlsConnection> client;
  std::shared_ptr<TlsConnection> server;
};

Pair ConnectedPair(TlsVersion version = TlsVersion::k1_3) {
  Pair p;
  p.listener = NewListener({NewCertificate(), {}, version});
  DialOutcome out = DialOnce(*p.listener, [](std::span<const uint8_t>) { return Status::Ok(); });
  EXPECT_TRUE(out.client.ok()) << out.client.status().text();
  EXPECT_TRUE(out.server.ok()) << out.server.status().text();
  if (out.client.ok()) p.client = out.client.value();
  if (out.server.ok()) p.server = out.server.value();
  return p;
}

std::string ReadSome(ByteStream& stream) {
  uint8_t buf[256];
  IoResult r = stream.Read(buf);
  EXPECT_TRUE(r.status.ok()) << r.status.text();
  return {reinterpret_cast<const char*>(buf), r.n};
}

// The hook sees exactly the leaf's DER bytes, whatever else the certificate or the chain is like:
// chain and host-name checks are off, so odd certificates are accepted when the hook accepts.
TEST(TlsDialTest, HookSeesTheLeafAndAloneDecides) {
  const TlsCertificate ca = NewCertificate({"Test CA"});
  struct Row {
    const char* name;
    TlsCertificate leaf;
    std::vector<TlsCertificate> chain;
    TlsVersion version;
  };
  const Row rows[] = {
      {"self-signed, TLS 1.3", NewCertificate(), {}, TlsVersion::k1_3},
      {"self-signed, TLS 1.2", NewCertificate(), {}, TlsVersion::k1_2},
      {"expired",
       NewCertificate({"localhost", nullptr, -std::chrono::hours(48), -std::chrono::hours(24)}),
       {},
       TlsVersion::k1_3},
      {"names another host", NewCertificate({"elsewhere.example"}), {}, TlsVersion::k1_3},
      {"signed by a CA that is sent too", NewCertificate({"localhost", &ca}), {ca}, TlsVersion::k1_3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto listener = NewListener({row.leaf, row.chain, row.version});
    ASSERT_NE(listener, nullptr);
    std::vector<std::vector<uint8_t>> seen;
    DialOutcome out = DialOnce(*listener, [&seen](std::span<const uint8_t> der) {
      seen.emplace_back(der.begin(), der.end());
      return Status::Ok();
    });
    ASSERT_TRUE(out.client.ok()) << out.client.status().text();
    ASSERT_TRUE(out.server.ok()) << out.server.status().text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], row.leaf.der);

    ASSERT_TRUE(out.client.value()->Write(Bytes("ping")).status.ok());
    EXPECT_EQ(ReadSome(*out.server.value()), "ping");
  }
}

// A refusal aborts the handshake: the dial fails with the hook's own text, and the server sees the
// bad-certificate alert, never an application byte.
TEST(TlsDialTest, RefusalAbortsWithBadCertificateAlert) {
  for (TlsVersion version : {TlsVersion::k1_2, TlsVersion::k1_3}) {
    SCOPED_TRACE(version == TlsVersion::k1_2 ? "TLS 1.2" : "TLS 1.3");
    auto listener = NewListener({NewCertificate(), {}, version});
    ASSERT_NE(listener, nullptr);
    DialOutcome out = DialOnce(
        *listener, [](std::span<const uint8_t>) { return Status::Error("not the pinned certificate"); });
    ASSERT_FALSE(out.client.ok());
    EXPECT_EQ(out.client.status().text(), "not the pinned certificate");
    ASSERT_FALSE(out.server.ok());
    EXPECT_NE(out.server.status().text().find("bad certificate"), std::string::npos)
        << out.server.status().text();
  }
}

TEST(TlsDialTest, DialFailures) {
  auto accept_all = [](std::span<const uint8_t>) { return Status::Ok(); };
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{70000}}) {
    auto r = DialTls("localhost", port, {"localhost", accept_all, milliseconds(1000)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), "dial tcp: address " + std::to_string(port) + ": invalid port");
  }

  // A port that nobody listens on: take a free one and close it again.
  uint16_t free_port = 0;
  {
    auto listener = NewListener({NewCertificate(), {}});
    ASSERT_NE(listener, nullptr);
    free_port = listener->port();
  }
  auto refused = DialTls("localhost", free_port, {"localhost", accept_all, milliseconds(1000)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(),
            "dial tcp 127.0.0.1:" + std::to_string(free_port) + ": connect: Connection refused");
}

// A server that takes the TCP connection but never speaks TLS: the dial gives up at its time limit.
TEST(TlsDialTest, SilentServerTimesOut) {
  auto listener = NewListener({NewCertificate(), {}});  // never accepted: the kernel completes the TCP dial
  ASSERT_NE(listener, nullptr);
  auto r = DialTls("localhost", listener->port(),
                   {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(),
            "tls dial localhost:" + std::to_string(listener->port()) + ": timed out after 300 ms");
}

// Pattern bytes so that a lost, duplicated or reordered byte shows.
uint8_t PatternByte(uint64_t index, uint8_t seed) {
  return static_cast<uint8_t>((index * 131 + seed) ^ (index >> 9));
}

void SendPattern(ByteStream& out, size_t total, uint8_t seed, unsigned rng_seed) {
  std::mt19937 rng(rng_seed);
  std::uniform_int_distribution<size_t> chunk(1, 40000);
  std::vector<uint8_t> buf;
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(chunk(rng), total - sent);
    buf.resize(n);
    for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i, seed);
    IoResult r = out.Write(buf);
    ASSERT_TRUE(r.status.ok()) << r.status.text();
    ASSERT_EQ(r.n, n);
    sent += n;
  }
}

// Returns how many bytes matched the pattern before the first mismatch, the end or an error.
size_t ReceivePattern(ByteStream& in, size_t total, uint8_t seed) {
  std::vector<uint8_t> buf(30000);
  size_t got = 0;
  while (got < total) {
    IoResult r = in.Read(buf);
    for (size_t i = 0; i < r.n; ++i) {
      if (buf[i] != PatternByte(got + i, seed)) return got + i;
    }
    got += r.n;
    if (!r.status.ok()) break;
  }
  return got;
}

// Each end reads on one thread while another thread writes the same connection: both directions
// carry their bytes intact (run under TSan, this is the race check of the locking design).
TEST(TlsConnectionTest, TrafficInBothDirectionsAtOnce) {
  for (TlsVersion version : {TlsVersion::k1_2, TlsVersion::k1_3}) {
    Pair p = ConnectedPair(version);
    ASSERT_TRUE(p.client && p.server);
    constexpr size_t kTotal = size_t{3} * 1024 * 1024;
    size_t client_got = 0;
    size_t server_got = 0;
    std::thread client_writer([&] { SendPattern(*p.client, kTotal, 1, 11); });
    std::thread server_writer([&] { SendPattern(*p.server, kTotal, 2, 22); });
    std::thread client_reader([&] { client_got = ReceivePattern(*p.client, kTotal, 2); });
    std::thread server_reader([&] { server_got = ReceivePattern(*p.server, kTotal, 1); });
    client_writer.join();
    server_writer.join();
    client_reader.join();
    server_reader.join();
    EXPECT_EQ(client_got, kTotal);
    EXPECT_EQ(server_got, kTotal);
  }
}

TEST(TlsConnectionTest, PeerCloseReadsAsEndOfStream) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  ASSERT_TRUE(p.server->Write(Bytes("last words")).status.ok());
  ASSERT_TRUE(p.server->Close().ok());
  EXPECT_EQ(ReadSome(*p.client), "last words");
  uint8_t buf[16];
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.status.IsEof()) << r.status.text();
}

// Close on a third thread releases a Read that waits for data and a Write that waits for room, and
// both ends then see the connection as gone.
TEST(TlsConnectionTest, CloseReleasesBlockedReadAndWrite) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::promise<IoResult> read_done;
  std::promise<IoResult> write_done;
  std::atomic<size_t> written{0};
  std::thread reader([&] {
    uint8_t buf[64];
    read_done.set_value(p.client->Read(buf));
  });
  std::thread writer([&] {
    // The server never reads, so this fills both socket buffers and then blocks.
    std::vector<uint8_t> chunk(1 << 16, 0x5a);
    for (;;) {
      IoResult r = p.client->Write(chunk);
      written += r.n;
      if (!r.status.ok()) {
        write_done.set_value(r);
        return;
      }
    }
  });
  // Wait until the writer has visibly stalled: the written count stops growing.
  size_t last = 0;
  for (int stable = 0; stable < 5;) {
    std::this_thread::sleep_for(milliseconds(50));
    size_t now = written.load();
    stable = (now == last && now > 0) ? stable + 1 : 0;
    last = now;
  }
  auto read_future = read_done.get_future();
  auto write_future = write_done.get_future();
  EXPECT_EQ(read_future.wait_for(milliseconds(0)), std::future_status::timeout);

  EXPECT_TRUE(p.client->Close().ok());
  IoResult read = read_future.get();
  IoResult write = write_future.get();
  reader.join();
  writer.join();
  EXPECT_EQ(read.status.text(), kClosedConnectionText);
  EXPECT_EQ(write.status.text(), kClosedConnectionText);
  EXPECT_EQ(p.client->Close().text(), kClosedConnectionText);
  EXPECT_EQ(p.client->Write(Bytes("x")).status.text(), kClosedConnectionText);

  // The server drains what arrived and then reads the end of the stream.
  std::vector<uint8_t> buf(1 << 16);
  IoResult r;
  do {
    r = p.server->Read(buf);
  } while (r.status.ok());
  EXPECT_TRUE(r.status.IsEof()) << r.status.text();
}

TEST(TlsConnectionTest, DeadlineFailsWaitAndCanBeLifted) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  p.client->SetDeadline(std::chrono::steady_clock::now() + milliseconds(100));
  uint8_t buf[16];
  IoResult r = p.client->Read(buf);
  EXPECT_EQ(r.status.text(), kIoTimeoutText);

  p.client->SetDeadline(std::nullopt);
  ASSERT_TRUE(p.server->Write(Bytes("late")).status.ok());
  EXPECT_EQ(ReadSome(*p.client), "late");
}

TEST(TlsListenerTest, CloseReleasesWaitingAccept) {
  auto listener = NewListener({NewCertificate(), {}});
  ASSERT_NE(listener, nullptr);
  auto accepted = std::async(std::launch::async, [&] { return listener->Accept(); });
  std::this_thread::sleep_for(milliseconds(50));
  listener->Close();
  auto r = accepted.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), kClosedConnectionText);
}

}  // namespace
}  // namespace tb::platform
