// The SChannel TLS client against real OpenSSL servers on the Linux side (tb_windows_tls_peer starts
// them and this program, under Wine): the leaf hook, a refusal that sends nothing more, dial
// failures, one reader and one writer at once, the peer's close_notify, Close from a third thread,
// deadlines, and a timed-out Write that ends the writing side.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include "platform/testing/stream_calls.h"
#include "platform/tls.h"
#include "platform/windows/tests/test_util.h"

namespace tb::platform {
namespace {

using std::chrono::milliseconds;
using testing::Await;
using testing::AwaitCall;
using testing::FromHex;
using testing::IsIoTimeout;
using testing::RequiredEnv;
using testing::WaitUntilStalled;
using testing::WriteUntilFailure;

int64_t Port(const char* name) {
  const std::string text = RequiredEnv(name);
  return text.empty() ? 0 : std::stoll(text);
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Status AcceptAll(std::span<const uint8_t>) { return Status::Ok(); }

std::shared_ptr<TlsConnection> MustDial(const char* port_env, LeafCertificateCheck check = AcceptAll) {
  auto r = DialTls("localhost", Port(port_env), {"localhost", std::move(check), milliseconds(20000)});
  EXPECT_TRUE(r.ok()) << r.status().text();
  return r.ok() ? r.value() : nullptr;
}

// Reads until `want` bytes came or the stream failed.
std::string ReadExactly(ByteStream& stream, size_t want) {
  std::string out;
  uint8_t buf[4096];
  while (out.size() < want) {
    IoResult r = stream.Read(std::span(buf, std::min(sizeof buf, want - out.size())));
    out.append(reinterpret_cast<const char*>(buf), r.n);
    if (!r.status.ok()) break;
  }
  return out;
}

// The peer's answer line (without its '\n') to a command line sent to the echo server.
std::string AskPeer(const std::string& command) {
  auto conn = MustDial("TB_PEER_ECHO_PORT");
  if (!conn) return "no connection";
  EXPECT_TRUE(conn->Write(Bytes(command)).status.ok());
  std::string answer;
  uint8_t buf[512];
  for (;;) {
    IoResult r = conn->Read(buf);
    answer.append(reinterpret_cast<const char*>(buf), r.n);
    if (!r.status.ok()) break;
  }
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return answer;
}

// The pin server's verdict on its n-th handshake.
std::string PinAcceptOutcome(int n) { return AskPeer("pin-accept " + std::to_string(n) + "?\n"); }

// The hook sees exactly the leaf's DER bytes, once, whatever follows it in the chain; accepting makes
// a working connection.
TEST(SchannelDialTest, HookSeesTheLeafAndAloneDecides) {
  struct Row {
    const char* name;
    const char* port_env;
    const char* leaf_env;
  };
  const Row rows[] = {
      {"self-signed leaf", "TB_PEER_ECHO_PORT", "TB_PEER_LEAF_DER"},
      {"leaf signed by a CA that is sent too", "TB_PEER_CHAIN_PORT", "TB_PEER_CHAIN_LEAF_DER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<uint8_t> expected = FromHex(RequiredEnv(row.leaf_env));
    ASSERT_FALSE(expected.empty());
    std::vector<std::vector<uint8_t>> seen;
    auto conn = MustDial(row.port_env, [&seen](std::span<const uint8_t> der) {
      seen.emplace_back(der.begin(), der.end());
      return Status::Ok();
    });
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], expected);
    ASSERT_TRUE(conn->Write(Bytes("ping")).status.ok());
    EXPECT_EQ(ReadExactly(*conn, 4), "ping");
  }
}

// A refusal fails the dial with the hook's own text, and the client's answering flight never goes
// out: the server's handshake does not complete. The same server completes an accepted one, so the
// check above can tell the two apart.
TEST(SchannelDialTest, RefusalSendsNothingMore) {
  auto refused = DialTls(
      "localhost", Port("TB_PEER_PIN_PORT"),
      {"localhost", [](std::span<const uint8_t>) { return Status::Error("not the pinned certificate"); },
       milliseconds(20000)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().text(), "not the pinned certificate");
  const std::string first = PinAcceptOutcome(1);
  EXPECT_NE(first, "ok");
  EXPECT_NE(first, "no handshake seen");

  auto accepted = MustDial("TB_PEER_PIN_PORT");
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(PinAcceptOutcome(2), "ok");
}

// A loopback port that nobody listens on: bound, then closed again.
int64_t FreePort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  int64_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closesocket(s);
  return port;
}

TEST(SchannelDialTest, DialFailures) {
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    auto r = DialTls("localhost", port, {"localhost", AcceptAll, milliseconds(1000)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().text(), "dial tcp: address " + std::to_string(port) + ": invalid port");
  }

  WSADATA data{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  const int64_t free_port = FreePort();
  ASSERT_NE(free_port, 0);
  // Every address of localhost refuses; the last refusal is reported, with its address.
  auto refused = DialTls("localhost", free_port, {"localhost", AcceptAll, milliseconds(5000)});
  ASSERT_FALSE(refused.ok());
  const std::string text = refused.status().text();
  EXPECT_EQ(text.rfind("dial tcp ", 0), 0u) << text;
  EXPECT_NE(text.find(":" + std::to_string(free_port) + ": connect: "), std::string::npos) << text;
  EXPECT_NE(text.find("(10061)"), std::string::npos) << text;  // WSAECONNREFUSED

  // A name that does not resolve: the lookup's own reason, not a timeout.
  auto unresolved = DialTls("no-such-host.invalid", 443, {"localhost", AcceptAll, milliseconds(5000)});
  ASSERT_FALSE(unresolved.ok());
  EXPECT_FALSE(unresolved.status().IsTimeout());
  EXPECT_EQ(unresolved.status().text().rfind("dial tcp: lookup no-such-host.invalid: getaddrinfo: ", 0), 0u)
      << unresolved.status().text();
}

TEST(SchannelDialTest, SilentServerTimesOut) {
  const int64_t port = Port("TB_PEER_SILENT_PORT");
  auto r = DialTls("localhost", port, {"localhost", AcceptAll, milliseconds(300)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().text(), "tls dial localhost:" + std::to_string(port) + ": timed out after 300 ms");
}

uint8_t PatternByte(uint64_t index) { return static_cast<uint8_t>((index * 131 + 7) ^ (index >> 9)); }

// One thread writes a pattern in chunks of random size, larger and smaller than a TLS record, while
// another reads the echo: both directions run at once on one connection, and every byte comes back
// in order.
TEST(SchannelConnectionTest, ReaderAndWriterAtOnce) {
  auto conn = MustDial("TB_PEER_ECHO_PORT");
  ASSERT_NE(conn, nullptr);
  constexpr size_t kTotal = size_t{2} * 1024 * 1024;
  std::thread writer([&] {
    std::mt19937 rng(42);
    std::uniform_int_distribution<size_t> chunk(1, 40000);
    std::vector<uint8_t> buf;
    for (size_t sent = 0; sent < kTotal;) {
      const size_t n = std::min(chunk(rng), kTotal - sent);
      buf.resize(n);
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(sent + i);
      IoResult r = conn->Write(buf);
      ASSERT_TRUE(r.status.ok()) << r.status.text();
      ASSERT_EQ(r.n, n);
      sent += n;
    }
  });
  size_t matched = 0;
  std::vector<uint8_t> buf(30000);
  while (matched < kTotal) {
    IoResult r = conn->Read(buf);
    size_t i = 0;
    while (i < r.n && buf[i] == PatternByte(matched + i)) ++i;
    matched += i;
    if (i < r.n || !r.status.ok()) break;
  }
  writer.join();
  EXPECT_EQ(matched, kTotal);
}

TEST(SchannelConnectionTest, PeerCloseNotifyReadsAsEndOfStream) {
  auto conn = MustDial("TB_PEER_CLOSE_PORT");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(ReadExactly(*conn, 10), "last words");
  uint8_t buf[16];
  IoResult r = conn->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.status.IsEof()) << r.status.text();
}

// Close on a third thread releases a Read that waits for data and a Write that waits for room; the
// connection then answers every call with the closed-connection text.
TEST(SchannelConnectionTest, CloseReleasesBlockedReadAndWrite) {
  auto conn = MustDial("TB_PEER_SINK_PORT");  // the server never reads and never writes
  ASSERT_NE(conn, nullptr);
  std::promise<IoResult> read_done;
  std::promise<IoResult> write_done;
  std::atomic<size_t> written{0};
  std::thread reader([&] {
    uint8_t buf[64];
    read_done.set_value(conn->Read(buf));
  });
  std::thread writer([&] {
    std::vector<uint8_t> chunk(1 << 16, 0x5a);
    for (;;) {
      IoResult r = conn->Write(chunk);
      written += r.n;
      if (!r.status.ok()) {
        write_done.set_value(r);
        return;
      }
    }
  });
  WaitUntilStalled(written, milliseconds(100));
  auto read_future = read_done.get_future();
  auto write_future = write_done.get_future();
  EXPECT_EQ(read_future.wait_for(milliseconds(0)), std::future_status::timeout);

  EXPECT_TRUE(conn->Close().ok());
  const IoResult read = read_future.get();
  const IoResult write = write_future.get();
  reader.join();
  writer.join();
  EXPECT_EQ(read.status.text(), kClosedConnectionText);
  EXPECT_EQ(write.status.text(), kClosedConnectionText);
  EXPECT_EQ(conn->Close().text(), kClosedConnectionText);
  EXPECT_EQ(conn->Write(Bytes("x")).status.text(), kClosedConnectionText);
}

TEST(SchannelConnectionTest, DeadlineFailsWaitAndCanBeLifted) {
  auto conn = MustDial("TB_PEER_ECHO_PORT");
  ASSERT_NE(conn, nullptr);
  conn->SetDeadline(std::chrono::steady_clock::now() + milliseconds(200));
  uint8_t buf[16];
  EXPECT_EQ(conn->Read(buf).status.text(), kIoTimeoutText);

  conn->SetDeadline(std::nullopt);
  ASSERT_TRUE(conn->Write(Bytes("late")).status.ok());
  EXPECT_EQ(ReadExactly(*conn, 4), "late");
}

using Clock = std::chrono::steady_clock;

// A write deadline bounds a Write blocked on a peer that does not read, and leaves reads alone.
TEST(SchannelDeadlineTest, WriteDeadlineBoundsAWriteToAPeerThatDoesNotRead) {
  auto conn = MustDial("TB_PEER_SINK_PORT");
  ASSERT_NE(conn, nullptr);
  const Clock::time_point deadline = Clock::now() + milliseconds(300);
  conn->SetWriteDeadline(deadline);
  IoResult r = AwaitCall(*conn, [&] { return WriteUntilFailure(*conn); });
  EXPECT_TRUE(IsIoTimeout(r)) << r.status.text();
  EXPECT_GE(Clock::now(), deadline);
}

// A Write that ran out of time ends the writing side for good: the record it was sending is never
// finished, and every later Write fails the same way at once, even when the peer reads again and the
// socket has room, so the peer receives exactly the bytes that the writes reported and never a byte
// of a later Write. Reads go on working.
TEST(SchannelDeadlineTest, TimedOutWriteFailsEveryLaterWrite) {
  auto conn = MustDial("TB_PEER_STALL_PORT");  // the stall port's first connection: "stall-... 1"
  ASSERT_NE(conn, nullptr);
  size_t accepted = 0;
  conn->SetWriteDeadline(Clock::now() + milliseconds(300));
  const IoResult failed = AwaitCall(*conn, [&] { return WriteUntilFailure(*conn, &accepted); });
  ASSERT_TRUE(IsIoTimeout(failed)) << failed.status.text();

  // The peer reads again (until the client closes); the next Write, with a deadline of its own, must
  // still put nothing on the socket.
  ASSERT_EQ(AskPeer("stall-resume 1\n"), "resumed");
  conn->SetWriteDeadline(Clock::now() + std::chrono::seconds(20));
  const std::string next(size_t{1} << 16, '\xa5');  // longer than a record
  const IoResult after = AwaitCall(*conn, [&] { return conn->Write(Bytes(next)); });
  EXPECT_EQ(after.n, 0u);
  EXPECT_TRUE(IsIoTimeout(after)) << after.status.text();

  conn->SetReadDeadline(Clock::now() + std::chrono::seconds(20));  // a bound for a broken build
  EXPECT_EQ(ReadExactly(*conn, 13), "reading again");

  ASSERT_TRUE(conn->Close().ok());
  // Bytes read by the peer, and how many of them came before the first one other than 0x5a.
  EXPECT_EQ(AskPeer("stall-outcome 1?\n"), std::to_string(accepted) + " " + std::to_string(accepted));
}

// The two deadlines are separate, and each applies to the call that is already waiting.
TEST(SchannelDeadlineTest, DeadlinesAreIndependentAndReachAWaitingCall) {
  {
    SCOPED_TRACE("a Read waits while a Write times out");
    auto conn = MustDial("TB_PEER_SINK_PORT");
    ASSERT_NE(conn, nullptr);
    auto read = std::async(std::launch::async, [&] {
      uint8_t buf[64];
      return conn->Read(buf);
    });
    conn->SetWriteDeadline(Clock::now() + milliseconds(300));
    IoResult write = AwaitCall(*conn, [&] { return WriteUntilFailure(*conn); });
    EXPECT_TRUE(IsIoTimeout(write)) << write.status.text();
    EXPECT_EQ(read.wait_for(milliseconds(200)), std::future_status::timeout);

    conn->SetReadDeadline(Clock::now() + milliseconds(100));
    IoResult r = Await(read, *conn);
    EXPECT_TRUE(IsIoTimeout(r)) << r.status.text();
  }
  {
    SCOPED_TRACE("a Write waits while a Read times out");
    auto conn = MustDial("TB_PEER_SINK_PORT");
    ASSERT_NE(conn, nullptr);
    auto write = std::async(std::launch::async, [&] { return WriteUntilFailure(*conn); });
    conn->SetReadDeadline(Clock::now() + milliseconds(300));
    IoResult read = AwaitCall(*conn, [&] {
      uint8_t buf[64];
      return conn->Read(buf);
    });
    EXPECT_TRUE(IsIoTimeout(read)) << read.status.text();
    EXPECT_EQ(write.wait_for(milliseconds(200)), std::future_status::timeout);

    conn->SetWriteDeadline(Clock::now() + milliseconds(100));
    IoResult w = Await(write, *conn);
    EXPECT_TRUE(IsIoTimeout(w)) << w.status.text();
  }
}

// A Read that timed out loses nothing: what the echo sends afterwards arrives whole.
TEST(SchannelDeadlineTest, ReadTimeoutLosesNothing) {
  auto conn = MustDial("TB_PEER_ECHO_PORT");
  ASSERT_NE(conn, nullptr);
  conn->SetReadDeadline(Clock::now() + milliseconds(200));
  IoResult r = AwaitCall(*conn, [&] {
    uint8_t buf[64];
    return conn->Read(buf);
  });
  EXPECT_TRUE(IsIoTimeout(r)) << r.status.text();

  std::string message(50000, '\0');
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(PatternByte(i));
  conn->SetReadDeadline(Clock::now() + std::chrono::seconds(20));  // a bound for a broken build
  ASSERT_TRUE(conn->Write(Bytes(message)).status.ok());
  EXPECT_EQ(ReadExactly(*conn, message.size()), message);
}

}  // namespace
}  // namespace tb::platform
