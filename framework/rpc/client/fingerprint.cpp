/*
 * Hashes a certificate's DER bytes into a Base64 string and compares it with the pinned one,
 * logging both before the comparison so that a refused handshake also leaves them in the log.
 */
#include "framework/rpc/client/fingerprint.h"

#include "base/base64.h"
#include "common/log/log.h"
#include "platform/sha256.h"

namespace tb::rpc::client {

std::string CertificateFingerprint(std::span<const uint8_t> der) {
  return EncodeBase64(platform::Sha256(der));
}

Status CheckPinnedFingerprint(const std::string& expected, std::span<const uint8_t> leaf_der) {
  const std::string computed = CertificateFingerprint(leaf_der);
  log::D("RpcClient", "VerifyConnection fp: %s, remote fp: %s", expected, computed);
  if (computed != expected) return Status::Error("fingerprint verify error: " + computed + "!=" + expected);
  return Status::Ok();
}

}  // namespace tb::rpc::client
