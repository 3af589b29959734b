#include "framework/rpc/client/fingerprint.h"

#include "common/log/log.h"
#include "platform/sha256.h"

namespace tb::rpc::client {

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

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
