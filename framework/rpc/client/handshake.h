// The tunnel handshake inside the TLS channel: the request this side writes and the answer it reads.
//
// Request, in one write, four lines ended by a single line feed each (no carriage return):
//   CONNECT /pairdesk/rpc/ HTTP/1.0
//   module:<module name>
//   token:<token>
//   <empty line>
// Answer: an HTTP/1.x response head. A status line "HTTP/<digit>.<digit>", spaces, then the status
// text (a three-digit code first); header lines "name:value"; an empty line. Lines end with a line
// feed, optionally after a carriage return. Header names match without regard to letter case, values
// lose their surrounding blanks. No body is read. The answer is accepted only when the status text is
// exactly "200 Connected to Go RPC" and the first "sid" header holds a non-empty value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"

namespace tb::rpc::client {

inline constexpr std::string_view kAcceptedStatusText = "200 Connected to Go RPC";

// The four-line request; module name and token are written unchanged, without escaping.
std::string HandshakeRequest(std::string_view module, std::string_view token);

struct HandshakeAnswer {
  std::string status_text;  // the status line after the version and the spaces that follow it
  std::string sid;          // value of the first "sid" header; empty when there is none
};

// True when the host accepted this side: the exact status text and a non-empty session id.
bool AnswerAccepted(const HandshakeAnswer& answer);

// Parses an answer head: everything through the empty line that ends it (the empty line included).
// Errors: `malformed HTTP response "<line>"`, `malformed HTTP status code "<text>"`,
// `malformed MIME header line: <line>`.
Result<HandshakeAnswer> ParseHandshakeAnswer(std::string_view head);

struct ReadAnswer {
  HandshakeAnswer answer;
  // Bytes that arrived behind the empty line in the same reads: the start of the multiplexed
  // session, which the host may send together with its answer. They belong to the session.
  std::vector<uint8_t> leftover;
};

// The longest answer head accepted: a bound on memory against a peer that never sends the empty line.
inline constexpr size_t kMaxAnswerHead = size_t{64} * 1024;

// Reads from `channel` in reads of at most 4096 bytes until the empty line that ends the answer head,
// then parses it. Errors: the channel's read error ("unexpected EOF" when the channel ends before the
// empty line), "tunnel handshake answer longer than 65536 bytes", or a parse error.
Result<ReadAnswer> ReadHandshakeAnswer(ByteStream& channel);

}  // namespace tb::rpc::client
