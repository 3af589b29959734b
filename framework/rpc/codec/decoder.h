// The value decoder: one per stream direction, on the reading side. It keeps the type definitions the
// peer sends and stores each value into the destination the caller names, matching record fields by
// name: a field the peer sends and the destination lacks is skipped; a field the destination has and
// the peer does not send keeps its value.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_stream.h"
#include "base/status.h"
#include "framework/rpc/codec/buffered_io.h"
#include "framework/rpc/codec/ints.h"
#include "framework/rpc/codec/value.h"

namespace tb::codec {

// Exact texts that callers and peers see.
inline constexpr std::string_view kInvalidLengthText = "invalid message length";
inline constexpr std::string_view kExtraDataText = "extra data in buffer";
// Followed by "<length> bytes, limit <limit>" for a message longer than the decoder's limit.
inline constexpr std::string_view kTooLargeText = "codec: message too large: ";
// A peer passing the caps on type definitions (wire.h); the decoder then refuses every later read.
inline constexpr std::string_view kTooManyDefinitionsText = "codec: too many type definitions, limit 1024";
inline constexpr std::string_view kDefinitionsTooLargeText =
    "codec: type definitions too large, limit 1048576 bytes";

// The longest message the format allows (2^33 - 1 bytes); a decoder built without a limit accepts
// every such length.
inline constexpr uint64_t kMaxMessageLength = (uint64_t{1} << 33) - 1;

class ValueDecoder {
 public:
  // Reads `stream` (which must outlive the decoder) through a read buffer of kIoBufferSize bytes.
  // Knows no definitions yet. A message announcing more than `max_message_length` bytes is refused
  // before any of its bytes are read, so that a peer cannot make the decoder hold more than that
  // (plus the read buffer); a limit above kMaxMessageLength acts as kMaxMessageLength.
  explicit ValueDecoder(ByteStream& stream, uint64_t max_message_length = kMaxMessageLength);
  ~ValueDecoder();
  ValueDecoder(const ValueDecoder&) = delete;  // definitions belong to one stream direction
  ValueDecoder& operator=(const ValueDecoder&) = delete;

  // Reads definition messages as long as they come, then one value message, and stores the value
  // into `dest`, or drops it when dest is none. Fields of a record destination that the peer does not
  // send keep their values, so callers pass fresh records.
  // Errors: "EOF" when the stream ends before the first byte of this value; "unexpected EOF" when it
  // ends anywhere later; the stream's own failure; "invalid message length" (2^33 bytes or more);
  // "codec: message too large: <length> bytes, limit <limit>"; "extra data in buffer";
  // `value for "<field>" out of range`; and the decoder's own texts (prefixed "codec: ") for
  // malformed or mismatched data, see FORMAT.md. After a failure inside a message the decoder stays
  // usable: the next call starts at the next message (the bytes of a message refused as too large
  // are then read and dropped, through the read buffer only); definitions stored before the failure
  // stay. After "invalid message length" the stream's position is unknown and it must be given up.
  // A definition past the caps on definitions (kMaxDefinitions, kMaxDefinitionBytes in wire.h) fails
  // with "codec: too many type definitions, limit 1024" or "codec: type definitions too large, limit
  // 1048576 bytes", and so does every later call: the peer is not one this program talks to, and its
  // stream is given up.
  // Not thread-safe: one reader (each stream direction's decoder belongs to the thread that reads it).
  Status ReadValue(const Dest& dest);

 private:
  struct WireType;
  struct Plan;

  Status ReadMessage(bool first);
  Status SkipRefused();
  Status ReadDefinition(int64_t type_id);
  Status DecodeValue(int64_t id, const Dest& dest);
  Status DecodeSingle(int64_t id, const Dest& dest);
  Status DecodeRecord(const RecordDesc& desc, void* record, int64_t wire_id, int depth);
  Status GetPlan(const RecordDesc& desc, int64_t wire_id, const Plan** out);
  Status Drop(int64_t id, int depth);
  Status DropRecord(const WireType& wt, int depth);
  const WireType* Defined(int64_t id) const;
  std::string TypeName(int64_t id) const;

  const uint64_t max_message_length_;
  BufferedReader reader_;
  // Bytes of a message refused as too large, still on the stream.
  uint64_t refused_unread_ = 0;
  // Set once the definitions passed their caps; every read fails with it.
  Status over_caps_;
  // The charge of the definitions in types_ (wire.h).
  size_t definition_bytes_ = 0;
  std::vector<uint8_t> msg_;  // the current message
  MessageCursor cur_;         // its unread part
  std::unordered_map<int64_t, std::unique_ptr<WireType>> types_;
  struct PlanKey {
    const RecordDesc* desc;
    int64_t wire_id;
    bool operator==(const PlanKey&) const = default;
  };
  struct PlanKeyHash {
    size_t operator()(const PlanKey& k) const {
      return std::hash<const void*>()(k.desc) ^ (std::hash<int64_t>()(k.wire_id) * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<PlanKey, std::unique_ptr<Plan>, PlanKeyHash> plans_;
};

}  // namespace tb::codec
