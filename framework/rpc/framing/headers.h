// The RPC headers that precede every call and every reply on a stream, with their wire forms: wire
// records like those of records.h, kept apart because the framing reads and writes them itself.
#pragma once

#include <cstdint>
#include <string>

#include "framework/rpc/codec/record.h"

namespace tb::framing {

// The longest message (header or body) that either side of a call stream reads; a longer one fails
// the read with the decoder's "codec: message too large" text, which ends the stream's reading side.
// The largest message this system exchanges is a few KiB, and 4 MiB equals the multiplexed session's
// receive buffer: a peer then cannot make a stream hold more than the session already may.
inline constexpr uint64_t kMaxCallMessage = uint64_t{4} << 20;

// Precedes every call's argument; "Request" on the wire.
struct RequestHeader {
  std::string ServiceMethod;  // service name, a dot, method name
  uint64_t Seq = 0;           // chosen by the calling side, from 0 per stream

  friend bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// Precedes every reply's body; "Response" on the wire.
struct ReplyHeader {
  std::string ServiceMethod;  // copied from the request
  uint64_t Seq = 0;           // copied from the request
  std::string Error;          // empty when the call succeeded; the body is then the empty record

  friend bool operator==(const ReplyHeader&, const ReplyHeader&) = default;
};

inline const codec::RecordDesc& WireRecordOf(const RequestHeader*) {
  static constexpr codec::FieldDesc kFields[] = {
      codec::Field<&RequestHeader::ServiceMethod>("ServiceMethod"),
      codec::Field<&RequestHeader::Seq>("Seq"),
  };
  static constexpr codec::RecordDesc kDesc{"Request", kFields};
  return kDesc;
}

inline const codec::RecordDesc& WireRecordOf(const ReplyHeader*) {
  static constexpr codec::FieldDesc kFields[] = {
      codec::Field<&ReplyHeader::ServiceMethod>("ServiceMethod"),
      codec::Field<&ReplyHeader::Seq>("Seq"),
      codec::Field<&ReplyHeader::Error>("Error"),
  };
  static constexpr codec::RecordDesc kDesc{"Response", kFields};
  return kDesc;
}

}  // namespace tb::framing
