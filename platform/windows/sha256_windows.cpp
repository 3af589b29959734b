// SHA-256 through the system's Cryptography API: Next Generation (bcrypt.dll), so that the Windows
// program needs no third-party crypto library.
#include <windows.h>
// Must follow windows.h.
#include <bcrypt.h>

#include <cstdlib>

#include "platform/sha256.h"

namespace tb::platform {
namespace {

// The SHA-256 provider, opened once for the process and never closed: opening one is costly, and a
// provider handle may create hash objects on several threads at once.
BCRYPT_ALG_HANDLE Sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{};
    return h;
  }();
  return provider;
}

}  // namespace

std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha256Size> digest{};
  BCRYPT_ALG_HANDLE provider = Sha256Provider();
  BCRYPT_HASH_HANDLE hash = nullptr;
  NTSTATUS status = provider != nullptr ? BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0)
                                        : static_cast<NTSTATUS>(0xC0000001L);
  // BCryptHashData takes a ULONG length: larger inputs go in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  while (BCRYPT_SUCCESS(status) && !data.empty()) {
    const size_t n = data.size() < kPiece ? data.size() : kPiece;
    // The input is only read; the parameter lacks const for historical reasons.
    status = BCryptHashData(hash, const_cast<PUCHAR>(data.data()), static_cast<ULONG>(n), 0);
    data = data.subspan(n);
  }
  if (BCRYPT_SUCCESS(status)) status = BCryptFinishHash(hash, digest.data(), kSha256Size, 0);
  if (hash != nullptr) BCryptDestroyHash(hash);
  // Fails only when the system lacks SHA-256 or memory: nothing sensible can follow.
  if (!BCRYPT_SUCCESS(status)) std::abort();
  return digest;
}

}  // namespace tb::platform
