/*
 * Listens on a free loopback port, takes a single TCP connection, and either answers the first
 * bytes with a fixed TLS alert or sends nothing. Start sets up the socket, the link and then the
 * thread that runs Serve; Serve holds the connection until the peer drops it or Stop is called.
 * Serve and Stop run on different threads and share the stop flag and, under conn_mu_, the
 * connection's descriptor.
 */
#include "tools/host_sim/raw_tcp_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/base64.h"
#include "framework/rpc/records.h"
#include "tools/host_sim/simulator.h"

namespace tb::host_sim {
namespace {

// A TLS record: content type 21 (alert), version 3.3, length 2, level fatal (2), handshake failure (40).
constexpr uint8_t kFatalHandshakeFailure[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x28};

std::string Errno(const char* what) {
  return std::string(what) + ": " + std::system_category().message(errno);
}

}  // namespace

Result<std::unique_ptr<RawTcpHost>> RawTcpHost::Start(RawTcpMode mode, Trace& trace) {
  // The host exists before its socket, so each error return below leaves the cleanup to the
  // destructor.
  std::unique_ptr<RawTcpHost> host(new RawTcpHost(mode, trace));
  host->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host->listen_fd_ < 0) return Status::Error(Errno("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(host->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    return Status::Error(Errno("bind"));
  if (::listen(host->listen_fd_, 4) != 0) return Status::Error(Errno("listen"));
  // Port 0 was bound, so the kernel chose one; this reads it back for the link.
  if (::getsockname(host->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Status::Error(Errno("getsockname"));
  }
  host->port_ = ntohs(addr.sin_port);
  host->token_ = "raw-host-token-0123456789abcdef";
  // Any well-formed fingerprint will do: no certificate ever arrives to be compared with it.
  const std::string fp(43, 'A');
  // 43 characters and the "=" make 44, the length of 32 bytes in padded base64.
  rpc::Context context{host->port_, fp + "=", "demo", host->token_, 0};
  host->url_ =
      "tetherbridge:authcode?state=" + EncodeBase64Url(ContextJson(context)) + "&code=raw-host-code-42";
  trace.Line("raw TCP host on 127.0.0.1:" + std::to_string(host->port_) + " (" +
             (mode == RawTcpMode::kSilent ? "silent" : "TLS alert") + ")");
  // Started last, because Serve uses listen_fd_ without a lock.
  host->server_ = std::thread([h = host.get()] { h->Serve(); });
  return host;
}

RawTcpHost::~RawTcpHost() {
  Stop();
  // The listener is closed only after the join, so Serve never polls a descriptor number that has
  // been reused.
  if (server_.joinable()) server_.join();
  ::close(listen_fd_);
}

void RawTcpHost::Stop() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Serve closes the descriptor and resets it to -1 under this lock, so the shutdown cannot hit
  // another file's number.
  MutexLock lock(conn_mu_);
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

void RawTcpHost::Serve() {
  // Polled with a short period so that Stop is noticed without relying on shutdown waking accept.
  pollfd listening{listen_fd_, POLLIN, 0};
  while (!stopping_ && ::poll(&listening, 1, 50) == 0) {
  }
  if (stopping_) return;
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    trace_.Line(Errno("accept"));
    return;
  }
  {
    MutexLock lock(conn_mu_);
    conn_fd_ = fd;
  }
  accepted_++;
  trace_.Line("TCP connection accepted");
  if (mode_ == RawTcpMode::kAlert) {
    uint8_t hello[4096];
    const ssize_t n = ::read(fd, hello, sizeof hello);
    trace_.Line("read " + std::to_string(n) + " bytes of the client hello; answering with a fatal alert");
    if (::write(fd, kFatalHandshakeFailure, sizeof kFatalHandshakeFailure) < 0) trace_.Line(Errno("write"));
  } else {
    trace_.Line("saying nothing");
  }
  // Hold the connection until the launcher drops it or Stop.
  uint8_t buf[4096];
  for (;;) {
    pollfd conn{fd, POLLIN, 0};
    if (stopping_) break;
    // A timeout leads back to the stop check, at most about 50 ms later.
    if (::poll(&conn, 1, 50) <= 0) continue;
    if (::read(fd, buf, sizeof buf) <= 0) break;
  }
  trace_.Line("TCP connection ended");
  MutexLock lock(conn_mu_);
  ::close(fd);
  conn_fd_ = -1;
}

}  // namespace tb::host_sim
