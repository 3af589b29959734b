// Base64 with the URL-safe alphabet ('-' and '_') and no '=' padding, as hand-off links carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tb::launcher {

// Decodes `text`. Carriage returns and line feeds are skipped; any other character outside the
// alphabet ('=' included) or a final group of a single character fails (nullopt). Unused low bits of
// a final group are ignored.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace tb::launcher
