// The subset of RFC 3986 URL parsing that a hand-off link needs, with the exact acceptance rules the
// host service's links are written for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tb::launcher {

struct ParsedUrl {
  std::string scheme;  // folded to lower case; empty when the text has none
  std::string opaque;  // the text between "scheme:" and '?', when it does not begin with '/'
  std::string query;   // everything after the first '?', still encoded
};

// Parses `text` as a URL. Refused (nullopt) when the fragment (from the first '#') is not valid
// percent-encoding, when a control byte (below 0x20, or 0x7F) precedes the fragment, or when the
// text begins with ':' (an empty scheme).
std::optional<ParsedUrl> ParseUrl(std::string_view text);

// Decoded query pairs in their order of appearance. Pairs are split at '&'; a pair holding ';' or
// invalid percent-encoding is dropped, empty pairs are skipped; '+' decodes to a space.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
QueryPairs ParseQuery(std::string_view query);

// The first value of `key`, or empty when the key is absent.
std::string FirstValue(const QueryPairs& pairs, std::string_view key);

// Percent-decodes one query component ('+' becomes a space); nullopt on a '%' that is not followed by
// two hex digits.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace tb::launcher
