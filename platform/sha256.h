// SHA-256 digests (the certificate fingerprint of the pinned TLS channel is built from one).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tb::platform {

inline constexpr size_t kSha256Size = 32;

// The SHA-256 digest of `data`. Never fails; safe from any thread.
std::array<uint8_t, kSha256Size> Sha256(std::span<const uint8_t> data);

}  // namespace tb::platform
