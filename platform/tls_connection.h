// What the POSIX and the Windows TLS connections have in common, internal to the platform layer: the
// interface that TlsConnection forwards to, and the platform's part of DialTls (platform/tls.cpp holds
// the part they share).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "base/byte_stream.h"
#include "base/status.h"
#include "platform/deadline.h"
#include "platform/tls.h"

namespace tb::platform {

// One connection's TLS state and socket, as each platform builds it. The calls keep the contract that
// TlsConnection states.
class TlsConnection::Impl {
 public:
  Impl() = default;
  virtual ~Impl() = default;
  Impl(const Impl&) = delete;  // owns a socket and a TLS state
  Impl& operator=(const Impl&) = delete;

  virtual IoResult Read(std::span<uint8_t> buf) = 0;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
  virtual Status Close() = 0;
  virtual void SetReadDeadline(const Deadline& deadline) = 0;
  virtual void SetWriteDeadline(const Deadline& deadline) = 0;
};

// The platform's part of DialTls, called with a valid port: name lookup, TCP connect (ConnectToFirst)
// and client handshake, all bounded by `deadline`. Every failure of kind timeout, whichever step it
// came from, becomes DialTls's one "timed out after" text.
Result<std::unique_ptr<TlsConnection::Impl>> DialTlsConnection(const std::string& host, uint16_t port,
                                                               const TlsClientOptions& options,
                                                               const Deadline& deadline);

// "dial tcp: lookup <host>: <reason>", the failure of a name lookup.
Status LookupError(const std::string& host, const std::string& reason);

// Connects to each address of a name lookup's list in order (the platform's addrinfo nodes, linked by
// ai_next) until one connects, and returns that socket. Once the dial's deadline has passed no later
// address can connect in time, so a timeout ends the search; otherwise the last failure is the one
// reported. `connect_one(node)` returns a Result of the platform's socket.
template <typename AddressInfo, typename ConnectOne>
auto ConnectToFirst(const std::string& host, const AddressInfo* first, ConnectOne connect_one)
    -> std::invoke_result_t<ConnectOne&, const AddressInfo&> {
  std::invoke_result_t<ConnectOne&, const AddressInfo&> socket = LookupError(host, "no addresses");
  for (const AddressInfo* ai = first; ai != nullptr; ai = ai->ai_next) {
    socket = connect_one(*ai);
    if (socket.ok() || socket.status().IsTimeout()) break;
  }
  return socket;
}

}  // namespace tb::platform
