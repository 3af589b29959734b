// The server side of TLS, with certificates made in memory. The host-service simulator and the tests
// use it; the launcher does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "platform/tls.h"

namespace tb::platform {

// A certificate with its private key, made in memory.
struct TlsCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
  std::vector<uint8_t> der;  // the certificate's DER bytes, the input of a fingerprint
};

struct CertificateOptions {
  std::string common_name = "localhost";
  // Signs the new certificate with this one's key and names it as the issuer; self-signed when null.
  const TlsCertificate* issuer = nullptr;
  // Validity window relative to now; a window in the past makes an expired certificate.
  std::chrono::seconds valid_from{-3600};
  std::chrono::seconds valid_until{std::chrono::hours(24 * 365)};
};

// Makes a fresh P-256 key and an X.509 v3 certificate for it (random serial, SHA-256 signature).
// Errors: the TLS library's text. Any thread.
Result<TlsCertificate> MakeCertificate(const CertificateOptions& options = {});

enum class TlsVersion { k1_2, k1_3 };

struct TlsServerOptions {
  TlsCertificate certificate;         // the leaf the server presents
  std::vector<TlsCertificate> chain;  // sent after the leaf, in order
  TlsVersion max_version = TlsVersion::k1_3;
  std::chrono::milliseconds handshake_timeout{10000};
  // The receive buffer of the listening socket, which accepted connections inherit (a host that reads
  // slowly, for tests); 0 leaves the system's.
  int receive_buffer_bytes = 0;
};

// A TCP connection taken off the listen queue whose TLS server handshake has not run yet. Closes
// its socket when dropped unhandshaked.
class PendingTlsConnection {
 public:
  class Impl;
  explicit PendingTlsConnection(std::unique_ptr<Impl> impl);
  ~PendingTlsConnection();
  PendingTlsConnection(PendingTlsConnection&&) noexcept;
  PendingTlsConnection& operator=(PendingTlsConnection&&) noexcept;

 private:
  friend class TlsListener;
  std::unique_ptr<Impl> impl_;
};

// A listening TCP socket whose accepted connections run the TLS server handshake.
//
// Threading: Accept and AcceptPending from one thread at a time; Handshake from any number of
// threads at once, so that a client that never completes its handshake holds up nobody else; Close
// from any thread, also while Accept waits.
class TlsListener {
 public:
  class Impl;
  explicit TlsListener(std::unique_ptr<Impl> impl);
  ~TlsListener();
  // Owns a socket and a TLS context: not copyable.
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  // Listens on `address` (a numeric IPv4 or IPv6 address) at `port`; port 0 picks a free one.
  // Errors: the certificate's or the socket's error text.
  static Result<std::unique_ptr<TlsListener>> Listen(const std::string& address, uint16_t port,
                                                     const TlsServerOptions& options);

  // The port actually listened on.
  uint16_t port() const;

  // Waits for the next TCP connection and runs the TLS server handshake on it (bounded by the
  // handshake timeout). Errors: kClosedConnectionText once Close has run; the handshake's error text
  // (for example the alert the client sent), after which the next Accept may be tried.
  Result<std::shared_ptr<TlsConnection>> Accept();

  // Waits for the next TCP connection only. Errors: kClosedConnectionText once Close has run; the
  // socket's error text.
  Result<PendingTlsConnection> AcceptPending();

  // Runs the TLS server handshake on a connection AcceptPending returned, bounded by the handshake
  // timeout. Errors: the handshake's error text.
  Result<std::shared_ptr<TlsConnection>> Handshake(PendingTlsConnection pending);

  // Stops listening; a waiting Accept returns kClosedConnectionText.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tb::platform
