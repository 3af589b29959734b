/*
 * Turns link text into decoded key/value pairs. ParseUrl checks the text and splits it but leaves
 * the query encoded, ParseQuery then cuts that query into pairs and decodes each half through
 * QueryUnescape, and FirstValue looks a decoded key up in the result. The functions share no
 * state, and their results own their strings, so they may outlive the text passed in.
 */
#include "plugins/launcher/url.h"

namespace tb::launcher {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool ValidPercentEncoding(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The length test comes first, so the two digits are read only when they exist: "%4" has size
    // 2 and is refused at i = 0, "%41" passes.
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%4A" gives 4 * 16 + 10 = 74, the byte 'J'. The output is not scanned again, so "%2541"
      // becomes "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<ParsedUrl> ParseUrl(std::string_view text) {
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    if (!ValidPercentEncoding(text.substr(hash + 1))) return std::nullopt;
    text = text.substr(0, hash);
  }
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test below as
    // control bytes.
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }

  ParsedUrl url;
  std::string_view rest = text;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'. Text that breaks
  // the rule before any ':' simply has no scheme.
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A leading digit or sign means no scheme, so `rest` stays the whole text.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing scheme
      url.scheme.assign(text.substr(0, i));
      for (char& s : url.scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest = text.substr(i + 1);
    }
    break;
  }

  std::string_view before_query = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    before_query = rest.substr(0, q);
    url.query.assign(rest.substr(q + 1));
  }
  // "tetherbridge:authcode?code=x" gives opaque "authcode"; "tetherbridge:/authcode" leaves it
  // empty.
  if (!url.scheme.empty() && !before_query.starts_with('/')) url.opaque.assign(before_query);
  return url;
}

QueryPairs ParseQuery(std::string_view query) {
  QueryPairs pairs;
  while (!query.empty()) {
    std::string_view pair = query;
    if (size_t amp = query.find('&'); amp != std::string_view::npos) {
      pair = query.substr(0, amp);
      query.remove_prefix(amp + 1);
    } else {
      query = {};
    }
    if (pair.find(';') != std::string_view::npos || pair.empty()) continue;
    std::string_view raw_key = pair;
    std::string_view raw_value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      raw_key = pair.substr(0, eq);
      raw_value = pair.substr(eq + 1);
    }
    // Decoding follows the splitting, so an encoded "%26" or "%3D" stays data and never separates
    // anything.
    std::optional<std::string> key = QueryUnescape(raw_key);
    std::optional<std::string> value = QueryUnescape(raw_value);
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return pairs;
}

std::string FirstValue(const QueryPairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace tb::launcher
