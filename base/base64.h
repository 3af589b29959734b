// Base64 in the two spellings this system meets: the standard alphabet ('+' and '/') with '=' padding,
// in which certificate fingerprints are written (and only ever compared as text, never decoded), and
// the URL-safe alphabet ('-' and '_') without padding, in which hand-off links carry their state. Pure
// functions of their input; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tb {

// Standard alphabet, '=' padding to a multiple of four characters.
std::string EncodeBase64(std::span<const uint8_t> bytes);
std::string EncodeBase64(std::string_view bytes);

// URL-safe alphabet, no padding: 4n/3 characters rounded up.
std::string EncodeBase64Url(std::string_view bytes);

// Decodes URL-safe unpadded Base64 by the rules links are held to. Carriage returns and line feeds
// are skipped; any other character outside the alphabet ('=' included, and '+' and '/' of the standard
// alphabet) or a final group of a single character fails (nullopt). Unused low bits of a final group
// are ignored.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace tb
