// The server side of TLS and in-memory certificates, on OpenSSL.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/posix/openssl_error.h"
#include "platform/posix/posix_error.h"
#include "platform/posix/tls_connection_posix.h"
#include "platform/tls_server.h"

namespace tb::platform {
namespace {

// Makes certificates in memory and accepts TLS connections over TCP, using OpenSSL.
// MakeCertificate returns a key and certificate as PEM text; Listen parses such text into the one
// SSL_CTX that the listener's connections are made from. Listen also binds the socket and creates
// a wake pipe. AcceptPending waits on both, so Close can end that wait from another thread by
// writing a byte. An accepted connection stays a bare socket until Handshake turns it into a
// TlsConnection; Accept runs the two steps in turn.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using UniqueX509 = std::unique_ptr<X509, X509Free>;
using UniquePkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using UniqueBio = std::unique_ptr<BIO, BioFree>;

// Copies the text out, because the pointer refers to memory the BIO owns and frees, and the bytes
// carry no terminating zero.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// The BIO reads the string's bytes in place without copying them, so the text must outlive the
// BIO. A null result is left to the callers, which check for it.
UniqueBio ReadOnlyBio(const std::string& text) {
  return UniqueBio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reads only the first certificate in the text. This is why a chain is passed as separate entries
// and not as one concatenated PEM string.
Result<UniqueX509> ParseCertificate(const std::string& pem) {
  UniqueBio bio = ReadOnlyBio(pem);
  UniqueX509 cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return OpenSslError("certificate");
  return cert;
}

Result<UniquePkey> ParsePrivateKey(const std::string& pem) {
  UniqueBio bio = ReadOnlyBio(pem);
  UniquePkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return OpenSslError("private key");
  return key;
}

// The first -1 makes OpenSSL measure the name up to its zero byte; the second -1 and the 0 append
// it as a new entry. X.509 limits a common name to 64 characters, so a name of 65 fails here.
Status AddName(X509_NAME* name, const std::string& common_name) {
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                                 0) != 1) {
    return OpenSslError("certificate name");
  }
  return Status::Ok();
}

Status Fail(const char* what) { return OpenSslError(what); }

}  // namespace

// Generates a fresh P-256 key on each call. With an issuer, the certificate carries the issuer's
// subject as its issuer name and is signed with the issuer's key; without one, it is self-signed.
Result<TlsCertificate> MakeCertificate(const CertificateOptions& options) {
  PrepareOpenSslOnce();
  UniquePkey key(EVP_EC_gen("P-256"));
  if (!key) return Fail("generate key");

  UniquePkey issuer_key;
  UniqueX509 issuer_cert;
  if (options.issuer != nullptr) {
    auto k = ParsePrivateKey(options.issuer->private_key_pem);
    if (!k.ok()) return k.status();
    auto c = ParseCertificate(options.issuer->certificate_pem);
    if (!c.ok()) return c.status();
    issuer_key = std::move(k).value();
    issuer_cert = std::move(c).value();
  }

  UniqueX509 cert(X509_new());
  if (!cert) return Fail("certificate");
  // With the top bit cleared below, a first byte of 0xff becomes 0x7f, so the DER integer needs no
  // leading zero byte and its value fits in 16 bytes.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) return Fail("certificate serial");
  serial_bytes[0] &= 0x7f;  // a positive serial
  // The number is only a carrier: its value is written into the serial the certificate already
  // owns. It is freed before the result is checked, so the failure path does not leak it; BN_free
  // accepts null.
  BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  bool serial_ok =
      serial != nullptr && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  if (!serial_ok) return Fail("certificate serial");

  // Both times are offsets in seconds from now: a valid_from count of -3600 makes the certificate
  // valid since an hour ago.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.valid_from.count())) ==
          nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.valid_until.count())) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return Fail("certificate fields");
  }
  if (Status s = AddName(X509_get_subject_name(cert.get()), options.common_name); !s.ok()) return s;
  // A self-signed certificate takes its own subject as issuer, so the subject must be filled in
  // before this point.
  X509_NAME* issuer_name =
      issuer_cert ? X509_get_subject_name(issuer_cert.get()) : X509_get_subject_name(cert.get());
  if (X509_set_issuer_name(cert.get(), issuer_name) != 1) return Fail("certificate issuer");
  // Signing comes last because the signature covers the fields set above; a later change to one of
  // them would invalidate it. Success returns the signature's length, hence the test for <= 0.
  if (X509_sign(cert.get(), issuer_key ? issuer_key.get() : key.get(), EVP_sha256()) <= 0) {
    return Fail("certificate signature");
  }

  TlsCertificate out;
  UniqueBio cert_bio(BIO_new(BIO_s_mem()));
  UniqueBio key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("certificate encoding");
  }
  out.certificate_pem = BioText(cert_bio.get());
  out.private_key_pem = BioText(key_bio.get());
  // Given a null pointer, i2d_X509 allocates the buffer itself, and it has to be released with
  // OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  if (len <= 0) return Fail("certificate encoding");
  out.der.assign(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Holds an accepted socket on which no TLS byte has been exchanged yet.
class PendingTlsConnection::Impl {
 public:
  explicit Impl(UniqueFd accepted) : socket(std::move(accepted)) {}
  UniqueFd socket;
};

PendingTlsConnection::PendingTlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
PendingTlsConnection::~PendingTlsConnection() = default;
PendingTlsConnection::PendingTlsConnection(PendingTlsConnection&&) noexcept = default;
PendingTlsConnection& PendingTlsConnection::operator=(PendingTlsConnection&&) noexcept = default;

// After construction closed_ is the only member that changes, so a thread in AcceptPending and one
// calling Close share no other mutable state here.
class TlsListener::Impl {
 public:
  Impl(UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write, UniqueSslCtx ctx, uint16_t port,
       std::chrono::milliseconds handshake_timeout)
      : listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        ctx_(std::move(ctx)),
        port_(port),
        handshake_timeout_(handshake_timeout) {}

  uint16_t port() const { return port_; }

  // Waits without a time limit for a client or for Close. Does no TLS work, so a slow client
  // cannot hold up the thread that accepts.
  Result<PendingTlsConnection> AcceptPending() {
    UniqueFd socket;
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    while (!socket.valid()) {
      if (closed_.load()) return Status::Error(std::string(kClosedConnectionText));
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno != EINTR) return PosixError("poll", errno);
      // Checked before the listener, so when a client and the wake byte are both ready, closing
      // wins.
      if (fds[1].revents != 0) return Status::Error(std::string(kClosedConnectionText));
      if (rc <= 0 || fds[0].revents == 0) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // The client may have gone, or another thread may have taken it, between poll and accept.
        // The listener is non-blocking, so that shows up as an error to retry and not as a hang.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        return PosixError("accept", errno);
      }
      socket = UniqueFd(fd);
    }
    int one = 1;
    (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return PendingTlsConnection(std::make_unique<PendingTlsConnection::Impl>(std::move(socket)));
  }

  Result<std::shared_ptr<TlsConnection>> Handshake(UniqueFd socket) {
    UniqueSsl ssl(SSL_new(ctx_.get()));
    if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) return OpenSslError("tls server");
    SSL_set_accept_state(ssl.get());
    auto impl = OpenSslConnection::Create(std::move(socket), std::move(ssl), nullptr);
    if (!impl.ok()) return impl.status();
    // The timeout becomes a fixed point in time before the handshake starts, so a peer sending
    // slowly does not extend it.
    if (Status s = impl.value()->Handshake(std::chrono::steady_clock::now() + handshake_timeout_); !s.ok()) {
      return s;
    }
    return std::make_shared<TlsConnection>(std::move(impl).value());
  }

  // The flag is set before the byte is written, and a repeated call returns at once. The listening
  // socket stays open until Impl is destroyed, and handshakes already running are not interrupted.
  void Close() {
    if (closed_.exchange(true)) return;
    const char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
  }

 private:
  const UniqueFd listener_;
  const UniqueFd wake_read_;  // readable, for good, once Close has run
  const UniqueFd wake_write_;
  const UniqueSslCtx ctx_;
  const uint16_t port_;
  const std::chrono::milliseconds handshake_timeout_;
  std::atomic<bool> closed_{false};
};

TlsListener::TlsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsListener::~TlsListener() = default;
uint16_t TlsListener::port() const { return impl_->port(); }
// Holds the caller through the handshake too, so one slow client can delay the next accept by up
// to the handshake timeout. An error may concern just that client, with the listener still usable.
Result<std::shared_ptr<TlsConnection>> TlsListener::Accept() {
  auto pending = AcceptPending();
  if (!pending.ok()) return pending.status();
  return Handshake(std::move(pending).value());
}
Result<PendingTlsConnection> TlsListener::AcceptPending() { return impl_->AcceptPending(); }
Result<std::shared_ptr<TlsConnection>> TlsListener::Handshake(PendingTlsConnection pending) {
  // Takes the socket out of the pending object, which must not have been moved from: its impl_
  // would be null.
  return impl_->Handshake(std::move(pending.impl_->socket));
}
void TlsListener::Close() { impl_->Close(); }

// Sets up TLS first, so a bad certificate or key is reported before a socket is opened.
Result<std::unique_ptr<TlsListener>> TlsListener::Listen(const std::string& address, uint16_t port,
                                                         const TlsServerOptions& options) {
  PrepareForTlsOnce();
  UniqueSslCtx ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return OpenSslError("tls server context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(),
                                options.max_version == TlsVersion::k1_2 ? TLS1_2_VERSION : TLS1_3_VERSION);
  ApplyCommonSslSettings(ctx.get());
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  {
    auto cert = ParseCertificate(options.certificate.certificate_pem);
    if (!cert.ok()) return cert.status();
    auto key = ParsePrivateKey(options.certificate.private_key_pem);
    if (!key.ok()) return key.status();
    // The context takes its own references, so cert and key may be freed at the end of this block.
    // Loading the key second lets OpenSSL compare it with the certificate, and a mismatched pair
    // fails here.
    if (SSL_CTX_use_certificate(ctx.get(), cert.value().get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.value().get()) != 1) {
      return OpenSslError("tls server certificate");
    }
    for (const TlsCertificate& extra : options.chain) {
      auto c = ParseCertificate(extra.certificate_pem);
      if (!c.ok()) return c.status();
      if (SSL_CTX_add1_chain_cert(ctx.get(), c.value().get()) != 1) return OpenSslError("tls server chain");
    }
  }

  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    len = sizeof *in4;
  } else if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  } else {
    return Status::Error("listen tcp: not a numeric address: " + address);
  }
  const std::string context = "listen tcp " + address + ":" + std::to_string(port);
  UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return PosixError(context + ": socket", errno);
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen so that accepted sockets inherit the size; zero or less keeps the system
  // default.
  if (options.receive_buffer_bytes > 0 &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &options.receive_buffer_bytes,
                   sizeof options.receive_buffer_bytes) != 0) {
    return PosixError(context + ": SO_RCVBUF", errno);
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), len) != 0)
    return PosixError(context + ": bind", errno);
  if (::listen(fd.get(), 64) != 0) return PosixError(context + ": listen", errno);
  // Reads the address back because port 0 lets the kernel choose: asked for 0 and given 40123,
  // port() reports 40123. in4 and in6 point into storage, so they see the new value.
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return PosixError(context + ": getsockname", errno);
  }
  uint16_t bound = ntohs(storage.ss_family == AF_INET ? in4->sin_port : in6->sin6_port);

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return PosixError("pipe", errno);
  return std::make_unique<TlsListener>(std::make_unique<Impl>(
      std::move(fd), UniqueFd(wake[0]), UniqueFd(wake[1]), std::move(ctx), bound, options.handshake_timeout));
}

}  // namespace tb::platform
