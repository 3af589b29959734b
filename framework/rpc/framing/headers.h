// The RPC headers that precede every call and every reply on a stream, with their wire forms.
#pragma once

#include <cstdint>
#include <string>

#include "framework/rpc/codec/record.h"

namespace tb::framing {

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
