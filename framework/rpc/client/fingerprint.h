// The certificate fingerprint that pins the TLS channel to the host service, and the check that the
// TLS layer runs on the host's leaf certificate during the handshake.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/status.h"

namespace tb::rpc::client {

// Standard Base64 of the SHA-256 digest of a certificate's DER bytes: always 44 characters.
std::string CertificateFingerprint(std::span<const uint8_t> der);

// The pin check: logs (level 1, tag "RpcClient") "VerifyConnection fp: <expected>, remote fp:
// <computed>" and succeeds only when the leaf's fingerprint equals `expected` byte for byte; otherwise
// fails with "fingerprint verify error: <computed>!=<expected>". Any thread.
Status CheckPinnedFingerprint(const std::string& expected, std::span<const uint8_t> leaf_der);

}  // namespace tb::rpc::client
