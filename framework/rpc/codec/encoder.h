// The value encoder: one per stream direction, on the writing side. It sends each record type's
// definition once, directly before the first value of that type on its stream direction, and then the
// value itself; every message reaches the writer whole, in one Write.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/type_table.h"
#include "framework/rpc/codec/value.h"

namespace tb::codec {

// Texts of the encoder's own refusals; nothing is written in either case.
inline constexpr std::string_view kAbsentValueText = "codec: cannot encode an absent value";
inline constexpr std::string_view kTooLongText = "codec: message too long to encode";

class ValueEncoder {
 public:
  // Writes to `writer`, which must outlive the encoder. Ids come from `table` (the process's by
  // default); the encoder starts with no type defined on its stream direction.
  explicit ValueEncoder(Writer& writer, TypeTable& table = TypeTable::Process());
  ValueEncoder(const ValueEncoder&) = delete;  // the set of defined types belongs to one stream direction
  ValueEncoder& operator=(const ValueEncoder&) = delete;

  // Writes the definitions that the value's type still needs on this stream direction, then the
  // value message. Errors: kAbsentValueText for an absent value and kTooLongText for a payload of
  // 2^33 bytes or more (nothing written in both cases); otherwise the writer's error, which ends this
  // call. A definition whose write failed is not counted as sent, so it goes out again before the next
  // value of its type. Not thread-safe: its owner serialises calls (the call client's request lock, or
  // the one thread that serves a stream), so messages never interleave.
  Status WriteValue(const Value& value);

 private:
  // The entry of a record type, and whether it is already defined on this stream direction.
  std::pair<const TypeEntry*, bool> Find(const RecordDesc& desc) const;
  Status SendDefinitions(const TypeEntry& entry);
  void AppendRecord(const RecordDesc& desc, const void* record);
  // Puts the length in front of the payload in msg_ and writes the message.
  Status WriteMessage();

  Writer& writer_;
  TypeTable& table_;
  // The record types defined on this stream direction. A handful per stream: a flat list beats a map.
  std::vector<const TypeEntry*> defined_;
  // The message under construction: kLengthRoom bytes kept free, then the payload.
  std::vector<uint8_t> msg_;
};

// Exposed for tests: whether a payload of this many bytes may be written.
Status CheckPayloadLength(uint64_t n);

}  // namespace tb::codec
