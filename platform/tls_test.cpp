// Real TLS over loopback sockets: the leaf hook, dial failures, the concurrency contract (one reader
// and one writer at once, Close from a third thread) and deadlines.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/testing/stream_calls.h"
#include "platform/tls_server.h"

namespace tb::platform {
namespace {

using std::chrono::milliseconds;
using testing::Await;
using testing::AwaitCall;
using testing::IsIoTimeout;
using testing::WaitUntilStalled;
using testing::WriteUntilFailure;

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
  WaitUntilStalled(written, milliseconds(50));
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

using Clock = std::chrono::steady_clock;

// A TCP relay on loopback between a TLS client and a TLS server, which can hold back the bytes that
// go to the client, so that a test can stop the server's data part way through a TLS record.
class Relay {
 public:
  explicit Relay(uint16_t server_port) : server_port_(server_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      changed_.NotifyAll();
    }
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends a waiting accept
    accepter_.join();
    std::vector<std::thread> pumps;
    int client_fd = -1;
    int server_fd = -1;
    {
      MutexLock lock(mu_);  // the pumps take it too: joined outside it
      pumps.swap(pumps_);
      client_fd = client_fd_;
      server_fd = server_fd_;
    }
    for (int fd : {client_fd, server_fd}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // ends both pumps' reads
    }
    for (std::thread& t : pumps) t.join();
    for (int fd : {listen_fd_, client_fd, server_fd}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }

  // From now on at most `bytes` more bytes go to the client (until Release).
  void HoldAfter(size_t bytes) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    allowance_ = bytes;
    changed_.NotifyAll();
  }
  void Release() TB_EXCLUDES(mu_) { HoldAfter(SIZE_MAX); }

  // True once `n` bytes in all have gone to the client; false after 10 s.
  bool WaitForwarded(size_t n) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return changed_.WaitFor(lock, std::chrono::seconds(10),
                            [&]() TB_REQUIRES(mu_) { return forwarded_ >= n; });
  }
  size_t forwarded() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return forwarded_;
  }

  // Resets the client's TCP connection as a peer that closes with SO_LINGER 0 does: the client
  // receives an RST. The descriptor stays open (the pumps still use it), disconnected by a connect to
  // AF_UNSPEC, which resets an established connection just as that close would.
  void ResetClient() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const linger abort_on_close{1, 0};
    EXPECT_EQ(::setsockopt(client_fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    EXPECT_EQ(::connect(client_fd_, &unspec, sizeof unspec), 0) << "errno " << errno;
  }

  // Sends `bytes` to one end as if the other end had (while that end sends nothing itself).
  void SendToClient(const std::vector<uint8_t>& bytes) TB_EXCLUDES(mu_) { SendTo(/*to_client=*/true, bytes); }
  void SendToServer(const std::vector<uint8_t>& bytes) TB_EXCLUDES(mu_) {
    SendTo(/*to_client=*/false, bytes);
  }

 private:
  void SendTo(bool to_client, const std::vector<uint8_t>& bytes) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const int fd = to_client ? client_fd_ : server_fd_;
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  void Run() {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "relay: cannot reach the server";
      ::close(server);
      ::close(client);
      return;
    }
    MutexLock lock(mu_);
    client_fd_ = client;
    server_fd_ = server;
    pumps_.emplace_back([client, server] { Pump(client, server); });
    pumps_.emplace_back([this, client, server] { PumpToClient(server, client); });
  }

  static void Pump(int from, int to) {
    uint8_t buf[16384];
    for (;;) {
      const ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  void PumpToClient(int from, int to) TB_EXCLUDES(mu_) {
    uint8_t buf[16384];
    for (;;) {
      // Waits for data before it looks at the allowance, so that a hold set meanwhile counts.
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
      ssize_t n = 0;
      {
        MutexLock lock(mu_);
        while (allowance_ == 0 && !stopping_) changed_.Wait(lock);
        if (stopping_) break;
        // Taken under the lock (without waiting: the poll saw data), so that a hold set after the
        // allowance was read cannot let more through.
        n = ::recv(from, buf, std::min(allowance_, sizeof buf), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) break;
        if (allowance_ != SIZE_MAX) allowance_ -= static_cast<size_t>(n);
      }
      if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      MutexLock lock(mu_);
      forwarded_ += static_cast<size_t>(n);
      changed_.NotifyAll();
    }
    ::shutdown(to, SHUT_WR);
  }

  const uint16_t server_port_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::thread accepter_;

  Mutex mu_;
  // Set by the accepting thread.
  int client_fd_ TB_GUARDED_BY(mu_) = -1;
  int server_fd_ TB_GUARDED_BY(mu_) = -1;
  std::vector<std::thread> pumps_ TB_GUARDED_BY(mu_);
  CondVar changed_;  // allowance_, forwarded_ or stopping_ changed
  size_t allowance_ TB_GUARDED_BY(mu_) = SIZE_MAX;
  size_t forwarded_ TB_GUARDED_BY(mu_) = 0;
  bool stopping_ TB_GUARDED_BY(mu_) = false;
};

// A connected pair whose bytes pass through a Relay; the client accepts any leaf.
struct RelayedPair {
  std::unique_ptr<TlsListener> listener;
  std::unique_ptr<Relay> relay;
  std::shared_ptr<TlsConnection> client;
  std::shared_ptr<TlsConnection> server;
};

RelayedPair ConnectedThroughRelay(TlsVersion version) {
  RelayedPair p;
  p.listener = NewListener({NewCertificate(), {}, version});
  if (p.listener == nullptr) return p;
  p.relay = std::make_unique<Relay>(p.listener->port());
  auto accepted = std::async(std::launch::async, [&] { return p.listener->Accept(); });
  auto client =
      DialTls("127.0.0.1", p.relay->port(),
              {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(10000)});
  auto server = accepted.get();
  EXPECT_TRUE(client.ok()) << client.status().text();
  EXPECT_TRUE(server.ok()) << server.status().text();
  if (client.ok()) p.client = client.value();
  if (server.ok()) p.server = server.value();
  return p;
}

// A read deadline that passes while only the first bytes of a record have arrived fails the Read
// with a timeout and loses nothing: once the rest arrives, the next Read returns the data whole.
TEST(TlsDeadlineTest, ReadTimeoutKeepsAPartlyReceivedRecord) {
  for (TlsVersion version : {TlsVersion::k1_2, TlsVersion::k1_3}) {
    SCOPED_TRACE(version == TlsVersion::k1_2 ? "TLS 1.2" : "TLS 1.3");
    RelayedPair p = ConnectedThroughRelay(version);
    ASSERT_TRUE(p.client && p.server);
    Relay& relay = *p.relay;

    // One record of 3000 bytes, of which the client gets the header and a few bytes only.
    std::string message(3000, '\0');
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(PatternByte(i, 7));
    const size_t before = relay.forwarded();
    relay.HoldAfter(20);
    ASSERT_TRUE(p.server->Write(Bytes(message)).status.ok());
    ASSERT_TRUE(relay.WaitForwarded(before + 20));

    const Clock::time_point deadline = Clock::now() + milliseconds(200);
    p.client->SetReadDeadline(deadline);
    std::vector<uint8_t> buf(4096);
    IoResult timed_out = AwaitCall(*p.client, [&] { return p.client->Read(buf); });
    EXPECT_TRUE(IsIoTimeout(timed_out)) << timed_out.status.text();
    EXPECT_EQ(timed_out.n, 0u);
    EXPECT_GE(Clock::now(), deadline);

    relay.Release();
    p.client->SetReadDeadline(Clock::now() + std::chrono::seconds(10));  // a bound for a broken build
    std::string got;
    while (got.size() < message.size()) {
      IoResult r = p.client->Read(buf);
      ASSERT_TRUE(r.status.ok()) << r.status.text();
      got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    }
    EXPECT_EQ(got, message);
  }
}

// A write deadline bounds a Write blocked on a peer that does not read; reads are not affected, in
// either direction of the connection.
TEST(TlsDeadlineTest, WriteDeadlineBoundsAWriteToAPeerThatDoesNotRead) {
  Pair p = ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  const Clock::time_point deadline = Clock::now() + milliseconds(300);
  p.client->SetWriteDeadline(deadline);
  IoResult r = AwaitCall(*p.client, [&] { return WriteUntilFailure(*p.client); });
  EXPECT_TRUE(IsIoTimeout(r)) << r.status.text();
  EXPECT_GE(Clock::now(), deadline);

  // The read side of the same connection still works, with no deadline of its own.
  ASSERT_TRUE(p.server->Write(Bytes("still here")).status.ok());
  EXPECT_EQ(ReadSome(*p.client), "still here");
}

// A Write that ran out of time ends the writing side for good: the record it had begun is never
// finished, and every later Write fails the same way at once, even when the peer reads again and the
// socket has room, so the peer receives exactly the bytes that the writes reported and never a byte
// of a later Write. Reads go on working.
TEST(TlsDeadlineTest, TimedOutWriteFailsEveryLaterWrite) {
  for (TlsVersion version : {TlsVersion::k1_2, TlsVersion::k1_3}) {
    SCOPED_TRACE(version == TlsVersion::k1_2 ? "TLS 1.2" : "TLS 1.3");
    Pair p = ConnectedPair(version);
    ASSERT_TRUE(p.client && p.server);
    size_t accepted = 0;
    p.client->SetWriteDeadline(Clock::now() + milliseconds(300));
    const IoResult failed = AwaitCall(*p.client, [&] { return WriteUntilFailure(*p.client, &accepted); });
    ASSERT_TRUE(IsIoTimeout(failed)) << failed.status.text();

    // The peer reads again (and goes on until the client closes); the next Write, with a deadline of
    // its own, must still put nothing on the socket.
    auto received = std::async(std::launch::async, [&] {
      std::string got;
      std::vector<uint8_t> buf(size_t{1} << 16);
      for (;;) {
        IoResult r = p.server->Read(buf);
        got.append(reinterpret_cast<const char*>(buf.data()), r.n);
        if (!r.status.ok()) return got;
      }
    });
    p.client->SetWriteDeadline(Clock::now() + std::chrono::seconds(10));
    const std::string next(size_t{1} << 16, '\xa5');  // longer than a record
    const IoResult after = AwaitCall(*p.client, [&] { return p.client->Write(Bytes(next)); });
    EXPECT_EQ(after.n, 0u);
    EXPECT_TRUE(IsIoTimeout(after)) << after.status.text();

    ASSERT_TRUE(p.server->Write(Bytes("still here")).status.ok());
    EXPECT_EQ(ReadSome(*p.client), "still here");

    ASSERT_TRUE(p.client->Close().ok());
    const std::string got = Await(received, *p.server);
    EXPECT_EQ(got.size(), accepted);
    EXPECT_EQ(got.find_first_not_of('\x5a'), std::string::npos) << "a byte of a later Write arrived";
  }
}

// The two deadlines are separate, and each applies to the call that is already waiting: a write
// deadline does not end a waiting Read, a read deadline set later does; and the other way round.
TEST(TlsDeadlineTest, DeadlinesAreIndependentAndReachAWaitingCall) {
  {
    SCOPED_TRACE("a Read waits while a Write times out");
    Pair p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    auto read = std::async(std::launch::async, [&] {
      uint8_t buf[64];
      return p.client->Read(buf);
    });
    p.client->SetWriteDeadline(Clock::now() + milliseconds(200));
    IoResult write = AwaitCall(*p.client, [&] { return WriteUntilFailure(*p.client); });
    EXPECT_TRUE(IsIoTimeout(write)) << write.status.text();
    EXPECT_EQ(read.wait_for(milliseconds(100)), std::future_status::timeout);

    p.client->SetReadDeadline(Clock::now() + milliseconds(100));
    IoResult r = Await(read, *p.client);
    EXPECT_TRUE(IsIoTimeout(r)) << r.status.text();
  }
  {
    SCOPED_TRACE("a Write waits while a Read times out");
    Pair p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    auto write = std::async(std::launch::async, [&] { return WriteUntilFailure(*p.client); });
    p.client->SetReadDeadline(Clock::now() + milliseconds(200));
    IoResult read = AwaitCall(*p.client, [&] {
      uint8_t buf[64];
      return p.client->Read(buf);
    });
    EXPECT_TRUE(IsIoTimeout(read)) << read.status.text();
    EXPECT_EQ(write.wait_for(milliseconds(100)), std::future_status::timeout);

    p.client->SetWriteDeadline(Clock::now() + milliseconds(100));
    IoResult w = Await(write, *p.client);
    EXPECT_TRUE(IsIoTimeout(w)) << w.status.text();
  }
  {
    SCOPED_TRACE("a deadline lifted while a Read waits");
    Pair p = ConnectedPair();
    ASSERT_TRUE(p.client && p.server);
    p.client->SetReadDeadline(Clock::now() + milliseconds(300));
    auto read = std::async(std::launch::async, [&] { return ReadSome(*p.client); });
    p.client->SetReadDeadline(std::nullopt);
    EXPECT_EQ(read.wait_for(milliseconds(600)), std::future_status::timeout);
    ASSERT_TRUE(p.server->Write(Bytes("after")).status.ok());
    EXPECT_EQ(Await(read, *p.client), "after");
  }
}

// The connection failing hard in the middle of a session. The first call that meets the fault fails
// with the socket's or the TLS layer's own error, a Write to the dead peer included; after it every
// Read and Write fails at once without touching the socket (OpenSSL forbids I/O after a fatal
// error), and Close still ends the connection.
TEST(TlsFailureTest, HardFailureInTheMiddleOfASessionEndsIt) {
  enum class Fault {
    kReset,          // the peer resets the TCP connection (an RST, as after a close with SO_LINGER 0)
    kDamagedRecord,  // an application-data record that does not decrypt
    kAlert,          // the peer's fatal alert: the server met a damaged record and says so
  };
  struct Row {
    const char* name;
    TlsVersion version;
    Fault fault;
    bool write_first;        // the first call after the fault is a Write (else a Read)
    std::string first_text;  // the failure of that call
  };
  const Row rows[] = {
      {"reset, then Read, TLS 1.3", TlsVersion::k1_3, Fault::kReset, false,
       "tls read: Connection reset by peer"},
      {"reset, then Read, TLS 1.2", TlsVersion::k1_2, Fault::kReset, false,
       "tls read: Connection reset by peer"},
      {"reset, then Write", TlsVersion::k1_3, Fault::kReset, true, "tls write: Connection reset by peer"},
      {"damaged record, TLS 1.3", TlsVersion::k1_3, Fault::kDamagedRecord, false,
       "tls read: decryption failed or bad record mac"},
      {"damaged record, TLS 1.2", TlsVersion::k1_2, Fault::kDamagedRecord, false,
       "tls read: cipher operation failed"},
      {"fatal alert, TLS 1.3", TlsVersion::k1_3, Fault::kAlert, false,
       "tls read: sslv3 alert bad record mac"},
      {"fatal alert, TLS 1.2", TlsVersion::k1_2, Fault::kAlert, false,
       "tls read: sslv3 alert bad record mac"},
  };
  // An application-data record whose 32 bytes of payload are no encryption of anything.
  std::vector<uint8_t> damaged = {0x17, 0x03, 0x03, 0x00, 0x20};
  damaged.resize(damaged.size() + 32, 0xa5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RelayedPair p = ConnectedThroughRelay(row.version);
    ASSERT_TRUE(p.client && p.server);
    // The session works before the fault.
    ASSERT_TRUE(p.client->Write(Bytes("before")).status.ok());
    EXPECT_EQ(ReadSome(*p.server), "before");
    p.client->SetDeadline(Clock::now() + std::chrono::seconds(10));  // a bound for a broken build

    switch (row.fault) {
      case Fault::kReset:
        p.relay->ResetClient();
        break;
      case Fault::kDamagedRecord:
        p.relay->SendToClient(damaged);
        break;
      case Fault::kAlert: {
        p.relay->SendToServer(damaged);
        uint8_t buf[16];
        EXPECT_FALSE(p.server->Read(buf).status.ok());  // the server fails and sends its alert
        break;
      }
    }

    uint8_t buf[64];
    IoResult first;
    if (row.write_first) {
      // A reset reaches the client's socket asynchronously: writes may still be taken until it has.
      first = AwaitCall(*p.client, [&] { return WriteUntilFailure(*p.client); });
    } else {
      first = AwaitCall(*p.client, [&] { return p.client->Read(buf); });
    }
    if (!row.write_first) {
      EXPECT_EQ(first.n, 0u);  // (a Write may report the records it got out before the failure)
    }
    EXPECT_EQ(first.status.text(), row.first_text);

    // Every later call fails at once, the same way whichever came first.
    const IoResult read = p.client->Read(buf);
    EXPECT_EQ(read.n, 0u);
    EXPECT_EQ(read.status.text(), "tls read: connection failed earlier");
    const std::string write_text = row.write_first ? row.first_text : "tls write: connection failed earlier";
    for (int i = 0; i < 2; ++i) {
      const IoResult write = p.client->Write(Bytes("after"));
      EXPECT_EQ(write.n, 0u);
      EXPECT_EQ(write.status.text(), write_text);
    }
    EXPECT_TRUE(p.client->Close().ok());
    EXPECT_EQ(p.client->Read(buf).status.text(), kClosedConnectionText);
  }
}

// Dialling an IPv6 address: the loopback ::1 connects, and a refusal names the address in brackets.
TEST(TlsDialTest, Ipv6Loopback) {
  auto listener = TlsListener::Listen("::1", 0, {NewCertificate(), {}});
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here: " << listener.status().text();
  auto accepted = std::async(std::launch::async, [&] { return listener.value()->Accept(); });
  auto client =
      DialTls("::1", listener.value()->port(),
              {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(10000)});
  auto server = accepted.get();
  ASSERT_TRUE(client.ok()) << client.status().text();
  ASSERT_TRUE(server.ok()) << server.status().text();
  ASSERT_TRUE(client.value()->Write(Bytes("over v6")).status.ok());
  EXPECT_EQ(ReadSome(*server.value()), "over v6");

  const uint16_t port = listener.value()->port();
  listener.value()->Close();
  listener = Status::Error("closed");  // frees the port
  auto refused = DialTls(
      "::1", port, {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(1000)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(),
            "dial tcp [::1]:" + std::to_string(port) + ": connect: Connection refused");
}

// The dial's time limit bounds the TCP connect too: a listener whose queue is full drops the SYN, the
// connect never completes, and the dial gives up at its limit with its own text.
TEST(TlsDialTest, TimeLimitBoundsTheConnect) {
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listen_fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listen_fd, 0), 0);  // a queue of one: never accepted, so full after one connect
  ASSERT_EQ(::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), len), 0);
  const uint16_t port = ntohs(addr.sin_port);

  const Clock::time_point start = Clock::now();
  auto dial = std::async(std::launch::async, [port] {
    return DialTls("127.0.0.1", port,
                   {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(300)});
  });
  const bool ended = dial.wait_for(testing::kHungCallBound) == std::future_status::ready;
  ::close(filler);
  ::close(listen_fd);  // ends a dial that went on past its limit
  ASSERT_TRUE(ended) << "the dial went on past its time limit";
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().IsTimeout());
  EXPECT_EQ(r.status().text(), "tls dial 127.0.0.1:" + std::to_string(port) + ": timed out after 300 ms");
  EXPECT_GE(Clock::now() - start, milliseconds(300));
}

// A name that does not resolve fails the dial with the lookup's own reason, at once, not a timeout.
TEST(TlsDialTest, NameThatDoesNotResolve) {
  auto r = DialTls("no-such-host.invalid", 443,
                   {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(5000)});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.status().IsTimeout());
  EXPECT_EQ(r.status().text().rfind("dial tcp: lookup no-such-host.invalid: ", 0), 0u) << r.status().text();
}

// A TLS 1.3 server written against OpenSSL directly, for what the platform's own server never does:
// a key update that asks the other side to answer with one of its own. Blocking, on one thread at a
// time; every socket read gives up after 10 s, so that a broken client cannot hang the test.
class KeyUpdatingPeer {
 public:
  explicit KeyUpdatingPeer(const TlsCertificate& cert) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listen_fd_, 1), 0);
    EXPECT_EQ(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_3_VERSION);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(
        BIO_new_mem_buf(cert.certificate_pem.data(), static_cast<int>(cert.certificate_pem.size())),
        BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> x509(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_pem(
        BIO_new_mem_buf(cert.private_key_pem.data(), static_cast<int>(cert.private_key_pem.size())),
        BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    EXPECT_EQ(SSL_CTX_use_certificate(ctx_.get(), x509.get()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx_.get(), key.get()), 1);
  }
  ~KeyUpdatingPeer() {
    ssl_.reset();
    for (int fd : {fd_, listen_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  KeyUpdatingPeer(const KeyUpdatingPeer&) = delete;  // owns sockets and OpenSSL objects
  KeyUpdatingPeer& operator=(const KeyUpdatingPeer&) = delete;

  uint16_t port() const { return port_; }

  // Accepts one connection and runs the server's handshake.
  bool Accept() {
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd_ < 0) return false;
    const timeval bound{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_accept(ssl_.get()) == 1;
  }

  // Sends a key update that requests the client's own, then `data` under the new key.
  bool WriteAfterKeyUpdate(const std::string& data) {
    if (SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_REQUESTED) != 1) return false;
    size_t n = 0;
    return SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1 && n == data.size();
  }

  // What the client sent, up to the end of its stream (or the first failure, or 10 s of silence).
  std::string ReadToEnd() {
    std::string got;
    std::vector<char> buf(size_t{1} << 16);
    size_t n = 0;
    while (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) got.append(buf.data(), n);
    ERR_clear_error();
    return got;
  }

 private:
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  int listen_fd_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
};

// After a Write ran out of time, OpenSSL's own writes reach the peer no more than a later Write does:
// the peer's key update asks for an answer, which OpenSSL would put behind the record the failed Write
// left unfinished (and so finish it, or fail the Read). Reads go on: the data behind the update is
// read, a Read while the peer reads again only times out, and the peer receives exactly the bytes the
// writes reported.
TEST(TlsDeadlineTest, AfterATimedOutWriteTheAnswerToAKeyUpdateIsNotWritten) {
  KeyUpdatingPeer peer(NewCertificate());
  auto accepted = std::async(std::launch::async, [&peer] { return peer.Accept(); });
  auto dialled =
      DialTls("127.0.0.1", peer.port(),
              {"localhost", [](std::span<const uint8_t>) { return Status::Ok(); }, milliseconds(10000)});
  ASSERT_TRUE(accepted.get());
  ASSERT_TRUE(dialled.ok()) << dialled.status().text();
  TlsConnection& client = *dialled.value();

  size_t reported = 0;
  client.SetWriteDeadline(Clock::now() + milliseconds(300));
  const IoResult failed = AwaitCall(client, [&] { return WriteUntilFailure(client, &reported); });
  ASSERT_TRUE(IsIoTimeout(failed)) << failed.status.text();

  // The peer's one thread: the key update and the data behind it, then reading all the client sends.
  auto received = std::async(std::launch::async, [&peer] {
    return peer.WriteAfterKeyUpdate("after the update") ? peer.ReadToEnd() : std::string("no key update");
  });
  client.SetReadDeadline(Clock::now() + std::chrono::seconds(10));
  std::vector<uint8_t> buf(64);
  const IoResult read = AwaitCall(client, [&] { return client.Read(buf); });
  ASSERT_TRUE(read.status.ok()) << read.status.text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), read.n), "after the update");
  // A Read again, now that the peer reads: OpenSSL would take it to write what it still holds.
  client.SetReadDeadline(Clock::now() + milliseconds(300));
  const IoResult again = AwaitCall(client, [&] { return client.Read(buf); });
  EXPECT_TRUE(IsIoTimeout(again)) << again.status.text();

  ASSERT_TRUE(client.Close().ok());
  const std::string got = Await(received, client);
  EXPECT_EQ(got.size(), reported);
  EXPECT_EQ(got.find_first_not_of('\x5a'), std::string::npos);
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
