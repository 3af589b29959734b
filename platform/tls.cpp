// The portable part of TLS connections: TlsConnection's calls, which go to the platform's connection,
// and the start and end of DialTls, which both platforms share.
#include "platform/tls.h"

#include <chrono>

#include "platform/tls_connection.h"

namespace tb::platform {

TlsConnection::TlsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConnection::~TlsConnection() = default;
IoResult TlsConnection::Read(std::span<uint8_t> buf) { return impl_->Read(buf); }
IoResult TlsConnection::Write(std::span<const uint8_t> data) { return impl_->Write(data); }
Status TlsConnection::Close() { return impl_->Close(); }
void TlsConnection::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->SetReadDeadline(deadline);
  impl_->SetWriteDeadline(deadline);
}
void TlsConnection::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->SetReadDeadline(deadline);
}
void TlsConnection::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  impl_->SetWriteDeadline(deadline);
}

Status LookupError(const std::string& host, const std::string& reason) {
  return Status::Error("dial tcp: lookup " + host + ": " + reason);
}

Result<std::shared_ptr<TlsConnection>> DialTls(const std::string& host, int64_t port,
                                               const TlsClientOptions& options) {
  if (port < 1 || port > 65535)
    return Status::Error("dial tcp: address " + std::to_string(port) + ": invalid port");
  // One deadline for the whole dial: every address tried and the handshake.
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  auto impl = DialTlsConnection(host, static_cast<uint16_t>(port), options, deadline);
  if (!impl.ok()) {
    if (impl.status().IsTimeout()) {
      return Status::Timeout("tls dial " + host + ":" + std::to_string(port) + ": timed out after " +
                             std::to_string(options.timeout.count()) + " ms");
    }
    return impl.status();
  }
  return std::make_shared<TlsConnection>(std::move(impl).value());
}

}  // namespace tb::platform
