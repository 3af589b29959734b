// The OpenSSL side of TlsConnection, shared by the client dial and the server listener. Internal to
// the platform layer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/tls.h"

namespace tb::platform {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using UniqueSslCtx = std::unique_ptr<SSL_CTX, SslCtxFree>;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using UniqueSsl = std::unique_ptr<SSL, SslFree>;

// A file descriptor with one owner; closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;  // one owner per descriptor
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Writing to a socket whose peer has gone must fail with EPIPE rather than kill the process. OpenSSL
// writes sockets with plain write(), which cannot ask for MSG_NOSIGNAL, so the process ignores
// SIGPIPE; done once, before the first TLS connection exists.
void IgnoreSigpipeOnce();

// Waits until `fd` is ready for `events` (poll flags) or the deadline passes ("i/o timeout").
Status WaitForSocket(int fd, short events, const Deadline& deadline);

// Options every TLS state of this program gets: no renegotiation, no session tickets, the peer's
// missing close_notify read as the end of the stream, partial writes allowed and retried.
void ApplyCommonSslSettings(SSL_CTX* ctx);

class TlsConnection::Impl {
 public:
  // Takes a connected socket (switched to non-blocking here) and a TLS state bound to it. Errors: the
  // wake-up pipe cannot be made.
  static Result<std::unique_ptr<Impl>> Create(UniqueFd socket, UniqueSsl ssl, LeafCertificateCheck check);
  ~Impl();
  Impl(const Impl&) = delete;  // owns the socket and the TLS state
  Impl& operator=(const Impl&) = delete;

  // Runs the handshake in the role that the TLS state was set up for. Errors: the leaf check's
  // failure, kIoTimeoutText, kClosedConnectionText, or "tls handshake: <reason>".
  Status Handshake(const Deadline& deadline);

  IoResult Read(std::span<uint8_t> buf);
  IoResult Write(std::span<const uint8_t> data);
  Status Close();
  void SetDeadline(const Deadline& deadline);

  // The certificate-verification callback that OpenSSL runs on the peer's certificates.
  static int VerifyLeafCallback(X509_STORE_CTX* store, void* arg);

 private:
  Impl(UniqueFd socket, UniqueSsl ssl, UniqueFd wake_read, UniqueFd wake_write, LeafCertificateCheck check);

  // One attempt of a TLS call under ssl_lock_: what OpenSSL asked for next, and the failure if any.
  struct Attempt {
    int ssl_error = SSL_ERROR_NONE;
    size_t n = 0;
    Status failure;
  };
  template <typename Call>
  Attempt AttemptLocked(const char* context, Call call);

  // Waits outside ssl_lock_ until the socket is ready for what the last attempt asked for, Close runs
  // (kClosedConnectionText) or the deadline passes (kIoTimeoutText). `retry_tick` bounds one wait for
  // the rare case in which the other direction's thread may consume the readiness we wait for.
  Status WaitReady(int ssl_error, const Deadline& deadline, bool retry_tick);
  Deadline CurrentDeadline() const;

  // Constant after construction.
  const UniqueFd socket_;
  const UniqueFd wake_read_;  // becomes readable, for good, when Close runs
  const UniqueFd wake_write_;
  const LeafCertificateCheck check_leaf_;

  // Guards every use of ssl_ and the flags below; never held while waiting on the socket.
  std::mutex ssl_lock_;
  UniqueSsl ssl_;                // guarded by ssl_lock_
  bool handshake_done_ = false;  // guarded by ssl_lock_
  bool fatal_ = false;           // guarded by ssl_lock_: OpenSSL forbids further I/O after one
  Status check_failure_;         // guarded by ssl_lock_ (set inside the handshake call)

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};  // steady-clock nanoseconds; 0 means none
};

}  // namespace tb::platform
