#include <openssl/evp.h>

#include <cstdlib>

#include "platform/posix/openssl_error.h"
#include "platform/sha256.h"

namespace tb::platform {

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data) {
  PrepareOpenSslOnce();
  std::array<uint8_t, kSha256Size> digest{};
  unsigned int size = 0;
  // EVP_Digest fails only when the library cannot allocate or lacks SHA-256; neither can be handled.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != kSha256Size) {
    std::abort();
  }
  return digest;
}

}  // namespace tb::platform
