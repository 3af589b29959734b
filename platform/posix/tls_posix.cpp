// TLS connections on OpenSSL. The multiplexed session reads a connection on one thread and writes it
// on another, while an SSL object must never be used by two threads at once. So every OpenSSL call
// is non-blocking and made under one lock, and a call that would block releases the lock and waits
// for the socket with poll(), together with a wake-up pipe that Close makes readable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>  // std::call_once
#include <vector>

#include "platform/posix/openssl_error.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/tls_connection_posix.h"
#include "platform/tls.h"

namespace tb::platform {
namespace {

Status ClosedError() { return Status::Closed(std::string(kClosedConnectionText)); }
Status TimeoutError() { return Status::Timeout(std::string(kIoTimeoutText)); }

// The ex_data slot of an SSL object that points back to its OpenSslConnection.
int ConnectionIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::string AddressText(const sockaddr* addr) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Connects a non-blocking socket to one address before the deadline.
Result<UniqueFd> ConnectOne(const addrinfo& ai, const Deadline& deadline) {
  const std::string context = "dial tcp " + AddressText(ai.ai_addr);
  UniqueFd fd(::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd.valid()) return PosixError(context + ": socket", errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return PosixError(context + ": connect", errno);
    if (Status s = WaitForSocket(fd.get(), POLLOUT, deadline); !s.ok()) return s;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return PosixError(context + ": connect", err);
  }
  // Small frames (handshake lines, RPC calls) go out at once rather than waiting for more data.
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

UniqueSslCtx NewClientContext() {
  UniqueSslCtx ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  ApplyCommonSslSettings(ctx.get());
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // The verify callback replaces OpenSSL's whole chain verification with the caller's leaf check;
  // VERIFY_PEER makes its refusal abort the handshake instead of being noted and ignored.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), &OpenSslConnection::VerifyLeafCallback, nullptr);
  return ctx;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void PrepareForTlsOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    PrepareOpenSslOnce();
  });
}

Status WaitForSocket(int fd, short events, const Deadline& deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    if (DeadlinePassed(deadline)) return TimeoutError();
    int timeout = WaitTimeoutMs(deadline);
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PosixError("poll", errno);
    }
    if (rc > 0) return Status::Ok();  // ready, or an error the next call will report
  }
}

void ApplyCommonSslSettings(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

// --- OpenSslConnection ---

Result<OpenSslConnection::WakePipe> OpenSslConnection::NewWakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return PosixError("pipe", errno);
  return WakePipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void OpenSslConnection::Direction::Set(const Deadline& deadline) {
  deadline_.Set(deadline);
  if (waiting_.load()) {
    const char byte = 1;
    (void)!::write(kick_.write_end.get(), &byte, 1);  // a full pipe already holds a kick
  }
}

void OpenSslConnection::Direction::DrainKicks() {
  char bytes[64];
  while (::read(kick_.read_end.get(), bytes, sizeof bytes) > 0) {
  }
}

Result<std::unique_ptr<OpenSslConnection>> OpenSslConnection::Create(UniqueFd socket, UniqueSsl ssl,
                                                                     LeafCertificateCheck check) {
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return PosixError("fcntl O_NONBLOCK", errno);
  }
  auto closed = NewWakePipe();
  if (!closed.ok()) return closed.status();
  auto read_kick = NewWakePipe();
  if (!read_kick.ok()) return read_kick.status();
  auto write_kick = NewWakePipe();
  if (!write_kick.ok()) return write_kick.status();
  std::unique_ptr<OpenSslConnection> impl(
      new OpenSslConnection(std::move(socket), std::move(ssl), std::move(closed).value(),
                            std::move(read_kick).value(), std::move(write_kick).value(), std::move(check)));
  {
    MutexLock lock(impl->ssl_mu_);
    SSL_set_ex_data(impl->ssl_.get(), ConnectionIndex(), impl.get());
  }
  return impl;
}

OpenSslConnection::OpenSslConnection(UniqueFd socket, UniqueSsl ssl, WakePipe closed, WakePipe read_kick,
                                     WakePipe write_kick, LeafCertificateCheck check)
    : socket_(std::move(socket)),
      closed_pipe_(std::move(closed)),
      check_leaf_(std::move(check)),
      ssl_(std::move(ssl)),
      read_(std::move(read_kick)),
      write_(std::move(write_kick)) {}

OpenSslConnection::~OpenSslConnection() {
  // The SSL object's socket BIO does not own the descriptor: free it first, then socket_ closes.
  MutexLock lock(ssl_mu_);
  ssl_.reset();
}

int OpenSslConnection::VerifyLeafCallback(X509_STORE_CTX* store, void* /*arg*/) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl =
      ssl != nullptr ? static_cast<OpenSslConnection*>(SSL_get_ex_data(ssl, ConnectionIndex())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  // The rejection code maps to the "bad certificate" alert that the handshake then sends.
  auto reject = [store] {
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  };
  if (impl == nullptr || leaf == nullptr || !impl->check_leaf_) return reject();

  unsigned char* der = nullptr;
  int len = i2d_X509(leaf, &der);
  if (len <= 0) return reject();
  std::vector<uint8_t> leaf_der(der, der + len);
  OPENSSL_free(der);

  // Runs inside SSL_do_handshake, on the handshaking thread, with ssl_mu_ held by it.
  impl->ssl_mu_.AssertHeld();
  Status verdict = impl->check_leaf_(leaf_der);
  if (!verdict.ok()) {
    impl->check_failure_ = std::move(verdict);
    return reject();
  }
  return 1;
}

template <typename Call>
OpenSslConnection::Attempt OpenSslConnection::AttemptLocked(const char* context, Call call) {
  Attempt a;
  MutexLock lock(ssl_mu_);
  if (fatal_) {
    a.ssl_error = SSL_ERROR_SSL;
    a.failure = Status::Error(std::string(context) + ": connection failed earlier");
    return a;
  }
  ClearOpenSslErrors();
  errno = 0;
  int rc = call(ssl_.get(), &a.n);
  if (rc == 1) return a;
  a.ssl_error = SSL_get_error(ssl_.get(), rc);
  switch (a.ssl_error) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
    case SSL_ERROR_ZERO_RETURN:
      break;
    case SSL_ERROR_SYSCALL: {
      int err = errno;
      fatal_ = true;
      a.failure = err != 0 ? PosixError(context, err) : Status::Eof();
      ClearOpenSslErrors();
      break;
    }
    default:
      fatal_ = true;
      a.failure = OpenSslError(context);
      break;
  }
  return a;
}

Status OpenSslConnection::WaitReady(int ssl_error, Direction* direction, const Deadline& fixed,
                                    bool retry_tick) {
  constexpr int kRetryTickMs = 50;
  pollfd fds[3] = {
      {socket_.get(), static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0},
      {closed_pipe_.read_end.get(), POLLIN, 0},
      {direction != nullptr ? direction->kick_fd() : -1, POLLIN, 0}};  // poll skips a negative fd
  if (direction != nullptr) direction->BeginWait();
  struct EndWait {
    Direction* direction;
    ~EndWait() {
      if (direction != nullptr) direction->EndWait();
    }
  } end_wait{direction};
  for (;;) {
    if (closed_.load()) return ClosedError();
    const Deadline deadline = direction != nullptr ? direction->Get() : fixed;
    if (DeadlinePassed(deadline)) return TimeoutError();
    const int timeout = WaitTimeoutMs(deadline, retry_tick ? kRetryTickMs : -1);
    int rc = ::poll(fds, 3, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return PosixError("poll", errno);
    }
    if (fds[1].revents != 0) return ClosedError();
    if (fds[0].revents != 0) return Status::Ok();  // ready, or a socket error the next call reports
    if (fds[2].revents != 0) {
      direction->DrainKicks();  // the deadline moved: measure the wait again
      continue;
    }
    if (retry_tick && !DeadlinePassed(deadline)) return Status::Ok();
  }
}

Status OpenSslConnection::Handshake(const Deadline& deadline) {
  for (;;) {
    Attempt a = AttemptLocked("tls handshake", [](SSL* ssl, size_t*) { return SSL_do_handshake(ssl); });
    if (a.ssl_error == SSL_ERROR_NONE) {
      MutexLock lock(ssl_mu_);
      handshake_done_ = true;
      return Status::Ok();
    }
    if (a.ssl_error == SSL_ERROR_WANT_READ || a.ssl_error == SSL_ERROR_WANT_WRITE) {
      if (Status s = WaitReady(a.ssl_error, nullptr, deadline, false); !s.ok()) return s;
      continue;
    }
    MutexLock lock(ssl_mu_);
    fatal_ = true;
    if (!check_failure_.ok()) return check_failure_;  // the caller's refusal, not OpenSSL's summary
    if (a.ssl_error == SSL_ERROR_ZERO_RETURN || a.failure.IsEof()) {
      return Status::Error("tls handshake: connection closed by peer");
    }
    return a.failure;
  }
}

IoResult OpenSslConnection::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  for (;;) {
    if (closed_.load()) return {0, ClosedError()};
    Attempt a = AttemptLocked(
        "tls read", [&buf](SSL* ssl, size_t* n) { return SSL_read_ex(ssl, buf.data(), buf.size(), n); });
    switch (a.ssl_error) {
      case SSL_ERROR_NONE:
        return {a.n, Status::Ok()};
      case SSL_ERROR_ZERO_RETURN:
        return {0, Status::Eof()};
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // A reader never races the writer for socket readiness: writes do not read the socket once
        // renegotiation is off, so no tick is needed. A timeout here loses nothing: the part of a
        // record that has arrived stays in OpenSSL's buffer, and the next SSL_read goes on with it.
        if (Status s = WaitReady(a.ssl_error, &read_, std::nullopt, false); !s.ok()) return {0, s};
        continue;
      default:
        return {0, closed_.load() ? ClosedError() : a.failure};
    }
  }
}

// A Write that fails or runs out of time may leave a record that OpenSSL has built, and perhaps
// partly sent, in its buffer; OpenSSL would send it ahead of whatever is written next and count it
// as that write's bytes, so the peer would read bytes reported as unsent and then a record cut short.
// So the first failure ends the writing side: later Writes return it at once, and OpenSSL's own
// writes (the record left over, a close_notify, an answer to a post-handshake message that a Read
// processes) go to a sink instead of the socket. Reads go on as before.
IoResult OpenSslConnection::FailWrites(size_t done, Status failure) {
  MutexLock lock(ssl_mu_);
  if (write_failure_.ok()) {
    write_failure_ = std::move(failure);
    if (BIO* sink = BIO_new(BIO_s_null()); sink != nullptr) SSL_set0_wbio(ssl_.get(), sink);
  }
  return {done, write_failure_};
}

IoResult OpenSslConnection::Write(std::span<const uint8_t> data) {
  {
    MutexLock lock(ssl_mu_);
    if (!write_failure_.ok()) return {0, write_failure_};
  }
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return FailWrites(done, ClosedError());
    std::span<const uint8_t> rest = data.subspan(done);
    Attempt a = AttemptLocked(
        "tls write", [rest](SSL* ssl, size_t* n) { return SSL_write_ex(ssl, rest.data(), rest.size(), n); });
    switch (a.ssl_error) {
      case SSL_ERROR_NONE:
        done += a.n;
        continue;
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // A write that needs to read competes with the reader thread for the socket's readiness; the
        // tick makes it look again rather than sleep on data the reader has already taken.
        if (Status s = WaitReady(a.ssl_error, &write_, std::nullopt, a.ssl_error == SSL_ERROR_WANT_READ);
            !s.ok()) {
          return FailWrites(done, std::move(s));
        }
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return FailWrites(done, Status::Error("tls write: connection closed by peer"));
      default:
        return FailWrites(done, closed_.load() ? ClosedError() : a.failure);
    }
  }
  return {done, Status::Ok()};
}

Status OpenSslConnection::Close() {
  if (closed_.exchange(true)) return ClosedError();
  // Wake every waiting Read and Write; the byte stays in the pipe, so later waits return at once.
  const char byte = 1;
  (void)!::write(closed_pipe_.write_end.get(), &byte, 1);
  {
    MutexLock lock(ssl_mu_);
    if (handshake_done_ && !fatal_ && write_failure_.ok()) {
      // One non-blocking attempt to send close_notify (none after a failed Write, which may have left
      // a record cut short); the peer reads the end of the stream either way once the socket is shut
      // down below.
      ClearOpenSslErrors();
      (void)SSL_shutdown(ssl_.get());
      ClearOpenSslErrors();
    }
  }
  if (::shutdown(socket_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) return PosixError("shutdown", errno);
  return Status::Ok();
}

// --- the client dial ---

namespace {

// Why getaddrinfo failed. glibc reports a lookup that could not open its files (nsswitch.conf,
// /etc/hosts) for want of descriptors as "Name or service not known", which is not what happened:
// when no descriptor can be had right after the failure, that is the reason given.
Status LookupFailure(const std::string& host, int rc, int saved_errno) {
  const std::string context = "dial tcp: lookup " + host;
  if (rc == EAI_SYSTEM) return PosixError(context, saved_errno);
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return LookupError(host, gai_strerror(rc));
  }
  if (errno == EMFILE || errno == ENFILE) return PosixError(context, errno);
  return LookupError(host, gai_strerror(rc));
}

}  // namespace

Result<std::unique_ptr<TlsConnection::Impl>> DialTlsConnection(const std::string& host, uint16_t port,
                                                               const TlsClientOptions& options,
                                                               const Deadline& deadline) {
  PrepareForTlsOnce();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return LookupFailure(host, rc, errno);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  Result<UniqueFd> socket = ConnectToFirst(
      host, addresses.get(), [&deadline](const addrinfo& ai) { return ConnectOne(ai, deadline); });
  if (!socket.ok()) return socket.status();

  UniqueSslCtx ctx = NewClientContext();
  if (!ctx) return OpenSslError("tls client context");
  UniqueSsl ssl(SSL_new(ctx.get()));  // holds its own reference to the context
  if (!ssl) return OpenSslError("tls client");
  if (SSL_set_fd(ssl.get(), socket.value().get()) != 1) return OpenSslError("tls client");
  // SSL_set_tlsext_host_name, spelled out: the macro casts away const in C style.
  if (!options.server_name.empty() &&
      SSL_ctrl(ssl.get(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(options.server_name.c_str())) != 1) {
    return OpenSslError("tls client server name");
  }
  SSL_set_connect_state(ssl.get());

  auto impl = OpenSslConnection::Create(std::move(socket).value(), std::move(ssl), options.check_leaf);
  if (!impl.ok()) return impl.status();
  if (Status s = impl.value()->Handshake(deadline); !s.ok()) return s;
  return std::unique_ptr<TlsConnection::Impl>(std::move(impl).value());
}

}  // namespace tb::platform
