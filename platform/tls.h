// TLS connections: the client dial with a certificate hook, and the connection object that the
// multiplexed session reads and writes. The interface is platform-neutral; the POSIX side is built on
// OpenSSL, and no TLS library header is visible here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/byte_stream.h"
#include "base/status.h"

namespace tb::platform {

// Text of every Read, Write and second Close on a connection that Close has ended (a Write after a
// failed one returns that failure instead, see TlsConnection::Write).
inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";
// Text of a Read or Write that ran past its deadline (a failure of kind StatusKind::kTimeout).
inline constexpr std::string_view kIoTimeoutText = "i/o timeout";

// One TLS connection over TCP, client or server side.
//
// Threading: one thread may Read while another Writes, and any thread may Close or set a deadline at
// any time. (The TLS state itself is never touched by two threads at once: each call works on it under an
// internal lock with non-blocking I/O and waits for the socket outside that lock.) Two concurrent
// Reads, or two concurrent Writes, are not supported.
//
// Close makes a blocked Read or Write return at once with kClosedConnectionText, sends the TLS
// close_notify when it can without waiting and shuts the socket down, so the peer reads the end of the
// stream. The socket itself is released when the last owner drops the object.
class TlsConnection final : public ByteStream {
 public:
  class Impl;  // the platform's side; constructed only by the dial and the listener
  explicit TlsConnection(std::unique_ptr<Impl> impl);
  ~TlsConnection() override;

  // A connection is one socket and one TLS state: it cannot be copied, and it is shared by pointer.
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  // Blocks until application data arrives; returns at most buf.size() bytes. At the peer's end of
  // the stream (close_notify, or the socket closed) returns "EOF". Errors: kClosedConnectionText,
  // kIoTimeoutText, or the TLS layer's or socket's error text.
  IoResult Read(std::span<uint8_t> buf) override;

  // Writes all of data; n counts the bytes accepted before a failure. Same errors as Read.
  //
  // A Write that fails or runs out of time, whatever n it reports, ends the writing side for good: it
  // may have left a TLS record built or cut short, which the peer can no longer read as a whole. So
  // every later Write returns that same failure at once with n = 0, nothing more reaches the socket
  // (neither that record nor a close_notify), and the peer receives exactly the bytes that the
  // writes before reported. Reads go on as before.
  IoResult Write(std::span<const uint8_t> data) override;

  // Ends the connection (see above). The first call returns the outcome of the shutdown, later calls
  // kClosedConnectionText.
  Status Close() override;

  // Sets the read and the write deadline together (below).
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // The deadline of Reads: a Read still waiting for data when it passes returns 0 bytes and
  // kIoTimeoutText, and the connection stays usable: the part of a record that had arrived is kept,
  // and the next Read returns the data whole. It applies to the Read waiting at the time of the call
  // too (which measures its wait again at once), and to the socket writes a Read may have to make.
  // std::nullopt removes it. Any thread.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

  // The deadline of Writes (and of the socket reads a Write may have to make), applied like the read
  // deadline, the Write in progress included. A Write that times out ends the writing side (see
  // Write). std::nullopt removes it. Any thread.
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs during the handshake on the DER bytes of the first certificate the peer sent (its leaf),
// before the handshake completes. A failure aborts the handshake with the TLS "bad certificate"
// alert, and the dial returns exactly that failure.
using LeafCertificateCheck = std::function<Status(std::span<const uint8_t> leaf_der)>;

struct TlsClientOptions {
  // Sent as the server name in the client hello.
  std::string server_name;
  // REQUIRED. Replaces every other check of the peer: the chain and the host name are not verified.
  LeafCertificateCheck check_leaf;
  // Bounds the TCP dial and the TLS handshake together.
  std::chrono::milliseconds timeout{10000};
};

// Dials TCP to host:port, trying each address the name resolves to in order until one connects, then
// runs the TLS client handshake: TLS 1.2 or 1.3, the library's default cipher suites, no client
// certificate, no application-protocol negotiation, no session resumption. No application byte is
// sent before check_leaf has passed.
//
// Errors: "dial tcp: address <port>: invalid port" for a port outside 1..65535 (0 included), the name
// lookup's or the last connect's error, "tls dial <host>:<port>: timed out after <n> ms", the failure
// of check_leaf, or the TLS layer's handshake error. Any thread.
Result<std::shared_ptr<TlsConnection>> DialTls(const std::string& host, int64_t port,
                                               const TlsClientOptions& options);

}  // namespace tb::platform
