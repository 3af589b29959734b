// Test-only byte stream pair, Windows side: a connected pair of loopback TCP sockets (Windows has no
// socketpair).
//
// The sockets are non-blocking and every wait is a short select(): shutting a socket down from
// another thread does not reliably wake a recv or send blocked on it, and Close must.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "platform/deadline.h"
#include "platform/testing/socket_pair.h"
#include "platform/windows/win_util.h"

namespace tb::platform::testing {
namespace {

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";

using SteadyClock = std::chrono::steady_clock;

constexpr long kWaitSliceMicros = 20'000;  // how soon a blocked call notices Close

Status SocketError(const char* context, int code) { return WindowsError(context, static_cast<DWORD>(code)); }

// One end. The socket is closed as soon as Close was called and no call is inside it any more, so
// that the peer's later writes meet a reset as they would with a closed socketpair end; a call still
// inside sees `closed_` within one wait slice and leaves.
class SocketEnd final : public ByteStream {
 public:
  explicit SocketEnd(SOCKET s) : s_(s) {}
  SocketEnd(const SocketEnd&) = delete;  // owns the socket
  SocketEnd& operator=(const SocketEnd&) = delete;
  ~SocketEnd() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    const int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    const SOCKET s = Enter();
    if (s == INVALID_SOCKET) return {0, Status::Error(kClosedText)};
    IoResult result;
    for (;;) {
      if (closed_.load()) {
        result = {0, Status::Error(kClosedText)};
        break;
      }
      const int r = recv(s, reinterpret_cast<char*>(buf.data()), want, 0);
      if (r > 0) {
        result = {static_cast<size_t>(r), Status::Ok()};
        break;
      }
      const int error = r == 0 ? 0 : WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        if (DeadlinePassed(read_deadline_.Get())) {
          result = {0, Status::Timeout(kTimeoutText)};
          break;
        }
        WaitReady(s, /*for_write=*/false);
        continue;
      }
      if (closed_.load()) {
        result = {0, Status::Error(kClosedText)};
      } else {
        result = {0, r == 0 ? Status::Eof() : SocketError("read", error)};
      }
      break;
    }
    Leave();
    return result;
  }

  IoResult Write(std::span<const uint8_t> data) override {
    const SOCKET s = Enter();
    if (s == INVALID_SOCKET) return {0, Status::Error(kClosedText)};
    IoResult result{0, Status::Ok()};
    while (result.n < data.size()) {
      if (closed_.load()) {
        result.status = Status::Error(kClosedText);
        break;
      }
      const int piece = static_cast<int>(std::min<size_t>(data.size() - result.n, 1 << 30));
      const int r = send(s, reinterpret_cast<const char*>(data.data() + result.n), piece, 0);
      if (r >= 0) {
        result.n += static_cast<size_t>(r);
        continue;
      }
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) {
        if (DeadlinePassed(write_deadline_.Get())) {
          result.status = Status::Timeout(kTimeoutText);
          break;
        }
        WaitReady(s, /*for_write=*/true);
        continue;
      }
      result.status = closed_.load() ? Status::Error(kClosedText) : SocketError("write", error);
      break;
    }
    Leave();
    return result;
  }

  Status Close() override {
    MutexLock lock(socket_mu_);
    if (closed_.exchange(true)) return Status::Error(kClosedText);
    // The peer sees the end of the stream now, whether or not a call is still inside.
    Status status = shutdown(s_, SD_BOTH) == 0 ? Status::Ok() : SocketError("shutdown", WSAGetLastError());
    if (calls_inside_ == 0) CloseSocketLocked();
    return status;
  }

  // Tested each wait slice, so a deadline is met within one slice.
  void SetReadDeadline(std::optional<SteadyClock::time_point> deadline) override {
    read_deadline_.Set(deadline);
  }
  void SetWriteDeadline(std::optional<SteadyClock::time_point> deadline) override {
    write_deadline_.Set(deadline);
  }

 private:
  // The socket for one call, or INVALID_SOCKET once closed.
  SOCKET Enter() TB_EXCLUDES(socket_mu_) {
    MutexLock lock(socket_mu_);
    if (closed_.load()) return INVALID_SOCKET;
    ++calls_inside_;
    return s_;
  }
  void Leave() TB_EXCLUDES(socket_mu_) {
    MutexLock lock(socket_mu_);
    if (--calls_inside_ == 0 && closed_.load()) CloseSocketLocked();
  }
  void CloseSocketLocked() TB_REQUIRES(socket_mu_) {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }

  static void WaitReady(SOCKET s, bool for_write) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s, &ready);
    timeval slice{0, kWaitSliceMicros};
    select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, nullptr, &slice);
  }

  Mutex socket_mu_;  // orders Close against Enter/Leave
  SOCKET s_ TB_GUARDED_BY(socket_mu_);
  int calls_inside_ TB_GUARDED_BY(socket_mu_) = 0;
  std::atomic<bool> closed_{false};  // set under socket_mu_; read by calls while they wait
  AtomicDeadline read_deadline_;
  AtomicDeadline write_deadline_;
};

// A socket owned while the pair is being made.
class OwnedSocket {
 public:
  explicit OwnedSocket(SOCKET s) : s_(s) {}
  OwnedSocket(const OwnedSocket&) = delete;
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

Status StartWinsock() {
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started == 0 ? Status::Ok() : SocketError("WSAStartup", started);
}

Status Configure(SOCKET s) {
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return SocketError("ioctlsocket", WSAGetLastError());
  // Frames are written whole; small ones must not wait for an acknowledgement (as with socketpair).
  BOOL no_delay = TRUE;
  if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay), sizeof no_delay) !=
      0) {
    return SocketError("setsockopt", WSAGetLastError());
  }
  return Status::Ok();
}

}  // namespace

Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair() {
  if (Status s = StartWinsock(); !s.ok()) return s;
  OwnedSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener.get() == INVALID_SOCKET) return SocketError("socket", WSAGetLastError());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener.get(), 1) != 0 ||
      getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SocketError("listen", WSAGetLastError());
  }
  OwnedSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (client.get() == INVALID_SOCKET) return SocketError("socket", WSAGetLastError());
  // A loopback connect to a listening socket completes from the backlog; accept then takes it.
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return SocketError("connect", WSAGetLastError());
  }
  OwnedSocket server(accept(listener.get(), nullptr, nullptr));
  if (server.get() == INVALID_SOCKET) return SocketError("accept", WSAGetLastError());
  for (SOCKET s : {client.get(), server.get()}) {
    if (Status status = Configure(s); !status.ok()) return status;
  }
  return std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>(
      std::make_unique<SocketEnd>(client.release()), std::make_unique<SocketEnd>(server.release()));
}

}  // namespace tb::platform::testing
