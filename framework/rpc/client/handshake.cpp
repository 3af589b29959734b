/*
 * Builds the request text and turns the bytes that come back into a parsed answer plus whatever
 * followed it. ReadHandshakeAnswer gathers chunks in one buffer until HeadEnd finds the empty
 * line, gives just the head to ParseHandshakeAnswer, and returns the bytes past it as leftover.
 * Parsing reports syntax errors alone: a well-formed "403 Forbidden" parses successfully, so a
 * caller has to ask AnswerAccepted as well.
 */
#include "framework/rpc/client/handshake.h"

#include <array>
#include <cctype>

namespace tb::rpc::client {
namespace {

constexpr size_t kReadChunk = 4096;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up must
    // pass through unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Splits off the next line (without its line feed and an optional carriage return before it).
std::string_view NextLine(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  // Without a line feed the remainder is the last line and `rest` becomes empty. Further calls
  // then return empty lines, which ends the parser's header loop even when the head lacks its
  // empty line.
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Index just past the empty line that ends a head, or npos while it has not arrived.
size_t HeadEnd(std::string_view buffered) {
  for (size_t lf = buffered.find('\n'); lf != std::string_view::npos; lf = buffered.find('\n', lf + 1)) {
    size_t next = lf + 1;
    // The index counts from the start of the view: "a\n\nX" gives 3 and "a\n\r\nX" gives 4, the
    // position of 'X' in both.
    if (next < buffered.size() && buffered[next] == '\n') return next + 1;
    if (next + 1 < buffered.size() && buffered[next] == '\r' && buffered[next + 1] == '\n') return next + 2;
  }
  return std::string_view::npos;
}

}  // namespace

std::string HandshakeRequest(std::string_view module, std::string_view token) {
  std::string request = "CONNECT /pairdesk/rpc/ HTTP/1.0\nmodule:";
  request += module;
  request += "\ntoken:";
  request += token;
  request += "\n\n";
  return request;
}

bool AnswerAccepted(const HandshakeAnswer& answer) {
  return answer.status_text == kAcceptedStatusText && !answer.sid.empty();
}

Result<HandshakeAnswer> ParseHandshakeAnswer(std::string_view head) {
  std::string_view rest = head;
  const std::string_view status_line = NextLine(rest);
  // "HTTP/x.y" with one digit each, then at least one space.
  if (status_line.size() < 9 || status_line.substr(0, 5) != "HTTP/" || !IsDigit(status_line[5]) ||
      status_line[6] != '.' || !IsDigit(status_line[7]) || status_line[8] != ' ') {
    return Status::Error("malformed HTTP response \"" + std::string(status_line) + "\"");
  }
  std::string_view status_text = status_line.substr(8);
  while (!status_text.empty() && status_text.front() == ' ') status_text.remove_prefix(1);
  // Three digits must be followed by a space or the end of the line: "200" passes, "2000 x" does
  // not.
  if (status_text.size() < 3 || !IsDigit(status_text[0]) || !IsDigit(status_text[1]) ||
      !IsDigit(status_text[2]) || (status_text.size() > 3 && status_text[3] != ' ')) {
    return Status::Error("malformed HTTP status code \"" + std::string(status_text) + "\"");
  }

  HandshakeAnswer answer;
  answer.status_text = std::string(status_text);
  // A flag rather than a test for an empty sid, so that an empty first "sid" header is not
  // replaced by a later one.
  bool sid_seen = false;
  for (std::string_view line = NextLine(rest); !line.empty(); line = NextLine(rest)) {
    size_t colon = line.find(':');
    // A missing colon yields an empty name, so it fails the same check as a line that starts with
    // a colon.
    std::string_view name = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
      return Status::Error("malformed MIME header line: " + std::string(line));
    }
    if (!sid_seen && EqualsIgnoringCase(name, "sid")) {
      answer.sid = std::string(TrimBlanks(line.substr(colon + 1)));
      sid_seen = true;
    }
  }
  return answer;
}

Result<ReadAnswer> ReadHandshakeAnswer(ByteStream& channel) {
  std::string buffered;
  std::array<uint8_t, kReadChunk> chunk{};
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    // Tested before each read, so the buffer stays within 65535 + 4096 = 69631 bytes.
    if (buffered.size() >= kMaxAnswerHead) {
      return Status::Error("tunnel handshake answer longer than " + std::to_string(kMaxAnswerHead) +
                           " bytes");
    }
    IoResult r = channel.Read(chunk);
    // Look for the end again from a little before the new bytes: the empty line may straddle reads.
    size_t from = buffered.size() >= 3 ? buffered.size() - 3 : 0;
    // Appended and searched before the read's status is looked at, so an answer completed by bytes
    // that arrive together with an error or end of stream still counts.
    buffered.append(reinterpret_cast<const char*>(chunk.data()), r.n);
    if (size_t found = HeadEnd(std::string_view(buffered).substr(from)); found != std::string_view::npos) {
      end = from + found;
      break;
    }
    if (!r.status.ok()) return r.status.IsEof() ? Status::UnexpectedEof() : r.status;
  }
  auto answer = ParseHandshakeAnswer(std::string_view(buffered).substr(0, end));
  if (!answer.ok()) return answer.status();
  ReadAnswer out{std::move(answer).value(), {}};
  out.leftover.assign(buffered.begin() + static_cast<std::ptrdiff_t>(end), buffered.end());
  return out;
}

}  // namespace tb::rpc::client
