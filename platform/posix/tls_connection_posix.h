// The OpenSSL side of TlsConnection, shared by the client dial and the server listener. Internal to
// the platform layer.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "platform/deadline.h"
#include "platform/tls.h"
#include "platform/tls_connection.h"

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

// Done once, before the first TLS connection exists. Writing to a socket whose peer has gone must fail
// with EPIPE rather than kill the process; OpenSSL writes sockets with plain write(), which cannot ask
// for MSG_NOSIGNAL, so the process ignores SIGPIPE. And OpenSSL is initialised (PrepareOpenSslOnce).
void PrepareForTlsOnce();

// Waits until `fd` is ready for `events` (poll flags) or the deadline passes ("i/o timeout").
Status WaitForSocket(int fd, short events, const Deadline& deadline);

// Options every TLS state of this program gets: no renegotiation, no session tickets, the peer's
// missing close_notify read as the end of the stream, partial writes allowed and retried.
void ApplyCommonSslSettings(SSL_CTX* ctx);

// The OpenSSL side of a TLS connection.
class OpenSslConnection final : public TlsConnection::Impl {
 public:
  // Takes a connected socket (switched to non-blocking here) and a TLS state bound to it. Errors: the
  // wake-up pipes cannot be made.
  static Result<std::unique_ptr<OpenSslConnection>> Create(UniqueFd socket, UniqueSsl ssl,
                                                           LeafCertificateCheck check);
  ~OpenSslConnection() override;

  // Runs the handshake in the role that the TLS state was set up for. Errors: the leaf check's
  // failure, kIoTimeoutText, kClosedConnectionText, or "tls handshake: <reason>".
  Status Handshake(const Deadline& deadline);

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Status Close() override;
  void SetReadDeadline(const Deadline& deadline) override { read_.Set(deadline); }
  void SetWriteDeadline(const Deadline& deadline) override { write_.Set(deadline); }

  // The certificate-verification callback that OpenSSL runs on the peer's certificates.
  static int VerifyLeafCallback(X509_STORE_CTX* store, void* arg);

 private:
  // A pipe that wakes a wait: the wait polls read_end, the waker writes a byte to write_end.
  struct WakePipe {
    UniqueFd read_end;
    UniqueFd write_end;
  };
  static Result<WakePipe> NewWakePipe();

  // The deadline of one direction's calls. One Read (or one Write) waits at a time, so the direction's
  // kick pipe has a single reader, which drains it.
  class Direction {
   public:
    explicit Direction(WakePipe kick) : kick_(std::move(kick)) {}
    Deadline Get() const { return deadline_.Get(); }
    // Stores the deadline, then wakes the call that waits in this direction, if any, so that it
    // measures its wait against the new one. The store comes before the look at `waiting_`, and the
    // waiter's raising of `waiting_` before its reading of the deadline (both sequentially
    // consistent), so either the waiter sees the new deadline or this sees the waiter and kicks.
    void Set(const Deadline& deadline);
    int kick_fd() const { return kick_.read_end.get(); }
    void BeginWait() { waiting_.store(true); }
    void EndWait() { waiting_.store(false); }
    // Empties the kick pipe after a kick woke the wait.
    void DrainKicks();

   private:
    const WakePipe kick_;
    AtomicDeadline deadline_;
    std::atomic<bool> waiting_{false};
  };

  OpenSslConnection(UniqueFd socket, UniqueSsl ssl, WakePipe closed, WakePipe read_kick, WakePipe write_kick,
                    LeafCertificateCheck check);

  // One attempt of a TLS call under ssl_mu_: what OpenSSL asked for next, and the failure if any.
  struct Attempt {
    int ssl_error = SSL_ERROR_NONE;
    size_t n = 0;
    Status failure;
  };
  template <typename Call>
  Attempt AttemptLocked(const char* context, Call call);

  // Waits outside ssl_mu_ until the socket is ready for what the last attempt asked for, Close runs
  // (kClosedConnectionText) or the deadline passes (kIoTimeoutText). The deadline is the one of the
  // call in progress, whichever way OpenSSL needs the socket: a Read that must write waits until the
  // read deadline. `direction` (null for the handshake, whose deadline is fixed) is read again at each
  // wake-up, and its kicks end the wait early. `retry_tick` bounds one wait for the rare case in which
  // the other direction's thread may consume the readiness we wait for.
  Status WaitReady(int ssl_error, Direction* direction, const Deadline& fixed, bool retry_tick);

  // Ends the writing side for good with `failure` (see Write) and returns the failure to report.
  IoResult FailWrites(size_t done, Status failure);

  // Constant after construction.
  const UniqueFd socket_;
  const WakePipe closed_pipe_;  // becomes readable, for good, when Close runs
  const LeafCertificateCheck check_leaf_;

  // Guards every use of ssl_ and the flags below; never held while waiting on the socket.
  Mutex ssl_mu_;
  UniqueSsl ssl_ TB_GUARDED_BY(ssl_mu_);
  bool handshake_done_ TB_GUARDED_BY(ssl_mu_) = false;
  bool fatal_ TB_GUARDED_BY(ssl_mu_) = false;    // OpenSSL forbids further I/O after a fatal error
  Status check_failure_ TB_GUARDED_BY(ssl_mu_);  // set inside the handshake call
  // The failure of the first Write that failed or ran out of time; every later Write returns it.
  Status write_failure_ TB_GUARDED_BY(ssl_mu_);

  std::atomic<bool> closed_{false};
  Direction read_;
  Direction write_;
};

}  // namespace tb::platform
