// The JSON form of the hand-off Context.
#pragma once

#include <optional>
#include <string_view>

#include "framework/rpc/records.h"

namespace tb::launcher {

// Decodes a JSON object (or null) into a fresh Context. Keys match "port", "fp", "module", "token"
// and "logLevel" without regard to letter case (Unicode simple folding, so the Kelvin sign matches
// 'k'); other keys are ignored; a null value leaves its field at zero; a later duplicate key
// overwrites an earlier one. Fails (nullopt) on malformed JSON, text after the top-level value, a
// top-level value other than an object or null, a value of the wrong JSON type for its field, or a
// number for an integer field that is not a whole number in the signed 64-bit range. Invalid UTF-8
// and unpaired surrogate escapes in strings are malformed here.
std::optional<rpc::Context> DecodeContextJson(std::string_view json);

}  // namespace tb::launcher
