/*
 * Decodes a stream of length-prefixed messages into destinations described at run time. ReadValue
 * loads messages one at a time into a buffer that a shared cursor walks: a negative leading type
 * id adds a definition to the decoder's type table, and any other id starts the value itself.
 * Record values are matched by field name through a plan that is built once per pair of
 * destination descriptor and wire type and then reused, while values without a destination are
 * read and thrown away. Definitions must therefore arrive before the values that use them, and
 * they last as long as the decoder does, as do the byte and count totals kept against the caps.
 * Errors travel back as Status through every layer.
 */
#include "framework/rpc/codec/decoder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "framework/rpc/codec/wire.h"

namespace tb::codec {

// ReadMessage refuses lengths from kMaxPayload upward, and the constructor lowers the caller's
// limit to kMaxMessageLength. The two bounds have to meet exactly, or some length would be judged
// by neither or by the wrong one.
static_assert(kMaxMessageLength == kMaxPayload - 1, "every length the format allows");
static_assert(kMaxDefinitions == 1024 && kMaxDefinitionBytes == 1048576, "the caps' texts in decoder.h");

// A type definition received on this stream direction.
struct ValueDecoder::WireType {
  enum class Form : uint8_t { kArray, kSlice, kStruct, kMap, kSelfEncoding };
  struct FieldDef {
    std::string name;
    int64_t id = 0;
  };
  Form form = Form::kStruct;
  std::string name;
  std::vector<FieldDef> fields;  // kStruct
  // Ids are plain numbers looked up at use, not pointers, so a definition may name a type that is
  // defined later or name itself.
  int64_t key = 0;               // kMap
  int64_t elem = 0;              // kArray, kSlice, kMap
};

// How to read one wire record type into one destination type: per wire field, in wire order, the
// destination field to store into (dest >= 0) or the wire type by which to drop the value.
struct ValueDecoder::Plan {
  struct Step {
    int dest = -1;
    int64_t wire_id = 0;
  };
  // Points at an entry of types_. ReadDefinition refuses to redefine an id and no method here
  // erases one, so the pointer holds as long as the decoder.
  const WireType* wire = nullptr;
  std::vector<Step> steps;
};

namespace {

Status Fail(std::string text) { return Status::Error(std::move(text)); }

Status OutOfRange(std::string_view field) {
  return Fail("value for \"" + std::string(field) + "\" out of range");
}

// Reads the field-number differences of one record whose type has `nfields` fields, calling
// on_field(number) for each field present. The record ends at a 00 difference or at the end of the
// message, whichever comes first.
template <typename OnField>
Status ForEachField(MessageCursor& cur, size_t nfields, std::string_view type_name, OnField&& on_field) {
  // Differences 1, 2, 0 in a record of 4 fields give field 0, then field 2, then the end. Field 1
  // was left out by the sender and on_field is not called for it.
  uint64_t next = 0;  // lowest field number the next difference may reach (previous + 1)
  while (!cur.empty()) {
    uint64_t delta = 0;
    Status st = cur.ReadUint(&delta);
    if (!st.ok()) return st;
    if (delta == 0) return Status::Ok();
    // next never exceeds nfields, because each accepted number is below nfields, so the
    // subtraction cannot wrap. Writing the test as next + delta could overflow with a huge delta.
    // With 4 fields and next at 3, a difference of 1 is the last one accepted.
    if (delta > nfields - next) {
      return Fail("codec: field number out of bounds in record \"" + std::string(type_name) + "\"");
    }
    const uint64_t number = next + delta - 1;
    st = on_field(static_cast<size_t>(number));
    if (!st.ok()) return st;
    next = number + 1;
  }
  return Status::Ok();
}

// A list count: each element takes at least one byte, so a count beyond the rest of the message can
// only be corrupt, and refusing it early bounds the work a hostile count can cause.
Status ReadCount(MessageCursor& cur, uint64_t* n) {
  Status st = cur.ReadUint(n);
  // The comparison uses what is left after the count itself has been read: with 3 bytes remaining,
  // a count of 3 passes and 4 fails.
  if (st.ok() && *n > cur.remaining()) return Fail("codec: element count exceeds the message");
  return st;
}

// The descriptor records, read with the same record grammar as values, by their fixed layouts.

Status ReadTypeCommon(MessageCursor& cur, std::string* name) {
  return ForEachField(cur, 2, "TypeCommon", [&](size_t f) -> Status {
    if (f == 0) {
      std::string_view s;
      Status st = cur.ReadBytes(&s);
      // The name is copied because the type outlives the message, whose buffer the next
      // ReadMessage reuses.
      if (st.ok()) name->assign(s);
      return st;
    }
    int64_t id_ignored = 0;  // the message itself says which id is defined
    return cur.ReadInt(&id_ignored);
  });
}

// A member missing from the record leaves its output as the caller set it, so a field definition
// without a name keeps an empty one, which GetPlan later refuses.
Status ReadFieldDefinition(MessageCursor& cur, std::string* name, int64_t* id) {
  return ForEachField(cur, 2, "FieldDefinition", [&](size_t f) -> Status {
    if (f == 0) {
      std::string_view s;
      Status st = cur.ReadBytes(&s);
      if (st.ok()) name->assign(s);
      return st;
    }
    return cur.ReadInt(id);
  });
}

}  // namespace

ValueDecoder::ValueDecoder(ByteStream& stream, uint64_t max_message_length)
    : max_message_length_(std::min(max_message_length, kMaxMessageLength)), reader_(stream) {}
// Defined here, where WireType and Plan are complete, because destroying the owning pointers in
// types_ and plans_ needs their full definitions.
ValueDecoder::~ValueDecoder() = default;

// Consumes any number of definitions and then one value. An error inside a value leaves the stream
// at a message boundary, since the whole message was already loaded, so the next call can go on
// with the following one.
Status ValueDecoder::ReadValue(const Dest& dest) {
  // Once a definition has been refused for a cap, later values may refer to a type that was not
  // stored. The same error is therefore returned by every further read.
  if (!over_caps_.ok()) return over_caps_;
  cur_.SkipAll();  // whatever the previous read left of its message
  if (refused_unread_ > 0) {
    Status skipped = SkipRefused();
    if (!skipped.ok()) return skipped;
  }
  // first is true only for the opening message. The stream ending there is a normal end, but
  // ending after a definition means the promised value is missing.
  for (bool first = true;; first = false) {
    Status st = ReadMessage(first);
    if (!st.ok()) return st;
    int64_t id = 0;
    st = cur_.ReadInt(&id);
    if (!st.ok()) return st;
    if (id >= 0) return DecodeValue(id, dest);
    st = ReadDefinition(id);
    if (!st.ok()) return st;
  }
}

Status ValueDecoder::ReadMessage(bool first) {
  // Emptied before anything can fail, so a failed read leaves no bytes of the previous message to
  // be decoded.
  cur_ = MessageCursor();
  // Past the first byte of a value, the end of the stream is always unexpected.
  auto end_is_unexpected = [](const Status& st) { return st.IsEof() ? Status::UnexpectedEof() : st; };
  uint8_t b = 0;
  Status st = reader_.ReadByte(&b);
  if (!st.ok()) return first ? st : end_is_unexpected(st);
  uint64_t len = b;
  // A byte below 128 is the length itself. Otherwise 256 minus the byte tells how many big-endian
  // bytes follow: FE 01 2C means two bytes and a length of 300. More than 8 would not fit in len.
  if (b >= 128) {
    const size_t n = 256 - b;
    if (n > 8) return Fail(std::string(kUintRangeText));
    uint8_t bytes[8];
    st = reader_.ReadFull(std::span<uint8_t>(bytes, n));
    if (!st.ok()) return end_is_unexpected(st);
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | bytes[i];
  }
  // Tested before the configured limit, so refused_unread_ only takes lengths that the format
  // permits.
  if (len >= kMaxPayload) return Fail(std::string(kInvalidLengthText));
  if (len > max_message_length_) {
    refused_unread_ = len;  // dropped by the next read, so that it starts at the next message
    return Fail(std::string(kTooLargeText) + std::to_string(len) + " bytes, limit " +
                std::to_string(max_message_length_));
  }

  // A large buffer left from an earlier large message is not kept for small ones.
  if (msg_.capacity() > kMessageChunk && len <= kMessageChunk) msg_ = std::vector<uint8_t>();
  msg_.clear();
  // Grow by at most kMessageChunk at a time, as the bytes arrive: a false length costs no more.
  size_t got = 0;
  while (got < len) {
    // The last piece may be shorter: a length of two and a half chunks makes the buffer grow three
    // times. If the stream ends early, at most one chunk was allocated beyond the bytes received.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(len - got, kMessageChunk));
    msg_.resize(got + chunk);
    st = reader_.ReadFull(std::span<uint8_t>(msg_.data() + got, chunk));
    if (!st.ok()) return end_is_unexpected(st);
    got += chunk;
  }
  // Made after the last resize, since growing the vector can move its bytes.
  cur_ = MessageCursor(msg_);
  return Status::Ok();
}

Status ValueDecoder::SkipRefused() {
  // A fixed buffer keeps the memory cost the same however long the refused message is.
  std::array<uint8_t, kIoBufferSize> scratch{};
  while (refused_unread_ > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(refused_unread_, scratch.size()));
    Status st = reader_.ReadFull(std::span<uint8_t>(scratch.data(), n));
    // The stream ending inside the refused message ends it inside a message.
    if (!st.ok()) return st.IsEof() ? Status::UnexpectedEof() : st;
    refused_unread_ -= n;
  }
  return Status::Ok();
}

Status ValueDecoder::ReadDefinition(int64_t type_id) {
  // Negating as unsigned avoids the overflow that -type_id would have for the smallest int64_t.
  // That id gives 2^63 here and is refused by the next test, while -70 gives 70.
  const uint64_t magnitude = uint64_t{0} - static_cast<uint64_t>(type_id);
  if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Fail("codec: invalid type id in definition");
  }
  const auto id = static_cast<int64_t>(magnitude);
  // Ids below kFirstDefinableId belong to the predefined types and count as taken. Refusing
  // repeats is also what keeps cached plans valid, because they are keyed by wire id.
  if (id < kFirstDefinableId || types_.contains(id)) {
    return Fail("codec: duplicate type id " + std::to_string(id));
  }
  // The assignment both returns the error and makes it permanent through over_caps_. too_large
  // does the same for the byte cap.
  if (types_.size() >= kMaxDefinitions) return over_caps_ = Fail(std::string(kTooManyDefinitionsText));
  auto too_large = [this]() { return over_caps_ = Fail(std::string(kDefinitionsTooLargeText)); };

  auto wt = std::make_unique<WireType>();
  // Counts the forms present. The descriptor is a record in which the field number selects the
  // form, so an empty one gives 0 and one that sets two forms gives 2; both are refused below.
  int kinds = 0;
  Status st = ForEachField(cur_, kTypeDefFieldCount, "TypeDefinition", [&](size_t f) -> Status {
    ++kinds;
    switch (f) {
      case kTypeDefArray:
        wt->form = WireType::Form::kArray;
        return ForEachField(cur_, 3, "ArrayDefinition", [&](size_t g) -> Status {
          if (g == 0) return ReadTypeCommon(cur_, &wt->name);
          int64_t len_ignored = 0;  // values carry their own count
          return cur_.ReadInt(g == 1 ? &wt->elem : &len_ignored);
        });
      case kTypeDefSlice:
        wt->form = WireType::Form::kSlice;
        return ForEachField(cur_, 2, "SliceDefinition", [&](size_t g) -> Status {
          return g == 0 ? ReadTypeCommon(cur_, &wt->name) : cur_.ReadInt(&wt->elem);
        });
      case kTypeDefStruct:
        wt->form = WireType::Form::kStruct;
        return ForEachField(cur_, 2, "StructDefinition", [&](size_t g) -> Status {
          if (g == 0) return ReadTypeCommon(cur_, &wt->name);
          uint64_t n = 0;
          Status s = ReadCount(cur_, &n);
          if (!s.ok()) return s;
          // Refused before the field table is made: one message may announce millions of fields.
          const size_t room = kMaxDefinitionBytes - definition_bytes_;
          // Dividing the room avoids the overflow that n * kFieldCharge could have. If room were
          // 1000 and the charge 100, 10 fields would pass and 11 would be refused. Name lengths
          // are not known yet and are charged after the whole definition is read.
          if (n > room / kFieldCharge) return too_large();
          wt->fields.assign(static_cast<size_t>(n), {});
          for (auto& fd : wt->fields) {
            s = ReadFieldDefinition(cur_, &fd.name, &fd.id);
            if (!s.ok()) return s;
          }
          return Status::Ok();
        });
      case kTypeDefMap:
        wt->form = WireType::Form::kMap;
        return ForEachField(cur_, 3, "MapDefinition", [&](size_t g) -> Status {
          if (g == 0) return ReadTypeCommon(cur_, &wt->name);
          return cur_.ReadInt(g == 1 ? &wt->key : &wt->elem);
        });
      // The remaining field numbers share one layout holding just the common part. Drop treats
      // values of these types as counted bytes.
      default:
        wt->form = WireType::Form::kSelfEncoding;
        return ForEachField(cur_, 1, "SelfEncodingDefinition",
                            [&](size_t) -> Status { return ReadTypeCommon(cur_, &wt->name); });
    }
  });
  if (!st.ok()) return st;
  if (kinds != 1) return Fail("codec: type definition must describe exactly one type");
  if (!cur_.empty()) return Fail(std::string(kExtraDataText));
  size_t charge = kDefinitionCharge + wt->name.size();
  for (const WireType::FieldDef& fd : wt->fields) charge += kFieldCharge + fd.name.size();
  // Checked before adding, so definition_bytes_ never passes kMaxDefinitionBytes and the
  // subtractions here and in the struct case cannot wrap.
  if (charge > kMaxDefinitionBytes - definition_bytes_) return too_large();
  definition_bytes_ += charge;
  types_.emplace(id, std::move(wt));
  return Status::Ok();
}

// Returns null for predefined ids as well as unknown ones, because ReadDefinition never stores an
// id below kFirstDefinableId. Callers that accept predefined ids must tell the two apart
// themselves.
const ValueDecoder::WireType* ValueDecoder::Defined(int64_t id) const {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : it->second.get();
}

// Used for error texts. The table is indexed by type id, and its empty entries mark ids without a
// predefined name: 2 gives "int", while 9 falls through to the defined types and, if absent there,
// gives "type 9".
std::string ValueDecoder::TypeName(int64_t id) const {
  static constexpr std::string_view kPredefined[] = {"",
                                                     "bool",
                                                     "int",
                                                     "uint",
                                                     "float",
                                                     "bytes",
                                                     "string",
                                                     "complex",
                                                     "interface",
                                                     "",
                                                     "",
                                                     "",
                                                     "",
                                                     "",
                                                     "",
                                                     "",
                                                     "TypeDefinition",
                                                     "ArrayDefinition",
                                                     "TypeCommon",
                                                     "SliceDefinition",
                                                     "StructDefinition",
                                                     "FieldDefinition",
                                                     "[]FieldDefinition",
                                                     "MapDefinition"};
  if (id >= 0 && id < static_cast<int64_t>(std::size(kPredefined)) && !kPredefined[id].empty()) {
    return std::string(kPredefined[id]);
  }
  const WireType* wt = Defined(id);
  if (wt != nullptr && !wt->name.empty()) return wt->name;
  return "type " + std::to_string(id);
}

// Splits on the destination: records go through a plan, kNone discards the value, and other kinds
// take a single value. The received id is checked against the destination in the method that
// handles it.
Status ValueDecoder::DecodeValue(int64_t id, const Dest& dest) {
  switch (dest.kind()) {
    case ValueKind::kRecord:
      return DecodeRecord(dest.desc(), dest.target(), id, 0);
    case ValueKind::kNone: {
      const WireType* wt = Defined(id);
      // A struct at the top level starts directly with its field differences. Other values have a
      // 00 byte in front, so the struct case must leave before that byte is read.
      if (wt != nullptr && wt->form == WireType::Form::kStruct) return DropRecord(*wt, 0);
      // Predefined ids outside the range from bool to interface, such as those of the descriptor
      // records, are refused here along with unknown ids.
      if (wt == nullptr && (id < kBoolId || id > kInterfaceId)) {
        return Fail("codec: undefined type id " + std::to_string(id) + " or corrupted data");
      }
      uint8_t zero = 0;
      Status st = cur_.ReadByte(&zero);
      if (!st.ok()) return st;
      if (zero != 0) return Fail("codec: corrupted data: single value without its 00 byte");
      return Drop(id, 0);
    }
    default:
      return DecodeSingle(id, dest);
  }
}

// Handles the kinds left over by DecodeValue, so the default branch stands for text. Types must
// match exactly: an int on the wire is not converted for a uint destination, even when the number
// would fit.
Status ValueDecoder::DecodeSingle(int64_t id, const Dest& dest) {
  int64_t want = 0;
  switch (dest.kind()) {
    case ValueKind::kBool:
      want = kBoolId;
      break;
    case ValueKind::kInt:
      want = kIntId;
      break;
    case ValueKind::kUint:
      want = kUintId;
      break;
    default:
      want = kStringId;
      break;
  }
  if (id != want) {
    return Fail("codec: type mismatch: received " + TypeName(id) + ", destination is " +
                std::string(dest.kind_name()));
  }
  uint8_t zero = 0;
  Status st = cur_.ReadByte(&zero);
  if (!st.ok()) return st;
  if (zero != 0) return Fail("codec: corrupted data: single value without its 00 byte");

  if (dest.kind() == ValueKind::kText) {
    std::string_view s;
    st = cur_.ReadBytes(&s);
    if (st.ok()) dest.text().assign(s);
    return st;
  }
  uint64_t bits = 0;
  st = cur_.ReadUint(&bits);
  if (!st.ok()) return st;
  bool in_range = true;
  if (dest.kind() == ValueKind::kInt) {
    // Zigzag keeps the sign in the lowest bit: 4 becomes 2 and 5 becomes -3. The range test needs
    // the signed number, which then goes back into bits as its two's complement pattern for Store.
    const int64_t v = UnZigZag(bits);
    in_range = v >= dest.min() && v <= static_cast<int64_t>(dest.max());
    bits = static_cast<uint64_t>(v);
  } else {
    // Bool shares this path with uint, so dest.max() is what limits the values a bool accepts.
    in_range = bits <= dest.max();
  }
  if (!in_range) return Fail("codec: value out of range for " + std::string(dest.kind_name()));
  dest.Store(bits);
  return Status::Ok();
}

// The cache key contains the descriptor's address, so a descriptor must stay in place and
// unchanged while the decoder is in use. A failed match is not cached and is worked out again on
// the next attempt.
Status ValueDecoder::GetPlan(const RecordDesc& desc, int64_t wire_id, const Plan** out) {
  auto it = plans_.find(PlanKey{&desc, wire_id});
  if (it != plans_.end()) {
    *out = it->second.get();
    return Status::Ok();
  }
  const WireType* wt = Defined(wire_id);
  // An id in the definable range without a definition means broken data, whereas a predefined id
  // is a known type that simply is not a record and gets the mismatch text below.
  if (wt == nullptr && wire_id >= kFirstDefinableId) {
    return Fail("codec: undefined type id " + std::to_string(wire_id) + " or corrupted data");
  }
  if (wt == nullptr || wt->form != WireType::Form::kStruct) {
    return Fail("codec: type mismatch: received " + TypeName(wire_id) + ", destination is record \"" +
                std::string(desc.name) + "\"");
  }

  auto plan = std::make_unique<Plan>();
  plan->wire = wt;
  // New steps start with dest at -1, so a wire field that finds no partner by name is dropped.
  plan->steps.resize(wt->fields.size());
  bool stores = false;
  for (size_t i = 0; i < wt->fields.size(); ++i) {
    const WireType::FieldDef& wf = wt->fields[i];
    Plan::Step& step = plan->steps[i];
    step.wire_id = wf.id;
    if (wf.name.empty()) return Fail("codec: empty field name in received type \"" + wt->name + "\"");
    for (size_t j = 0; j < desc.fields.size(); ++j) {
      const FieldDesc& df = desc.fields[j];
      if (df.name != wf.name) continue;
      bool match = false;
      switch (df.kind) {
        case FieldKind::kBool:
          match = wf.id == kBoolId;
          break;
        case FieldKind::kInt:
          match = wf.id == kIntId;
          break;
        case FieldKind::kUint:
          match = wf.id == kUintId;
          break;
        case FieldKind::kText:
          match = wf.id == kStringId;
          break;
        case FieldKind::kRecord: {
          // Only checks that the nested type is a struct. Its own plan is made when DecodeRecord
          // reaches a value, which lets a record type contain itself without endless planning
          // here. The nested type must already be defined at this point.
          const WireType* sub = Defined(wf.id);
          match = sub != nullptr && sub->form == WireType::Form::kStruct;
          break;
        }
      }
      // The mismatch is between the types, so it is reported even if the value at hand leaves this
      // field out.
      if (!match) {
        return Fail("codec: type mismatch: " + std::string(df.kind_name) + " field \"" + wf.name +
                    "\" cannot take " + TypeName(wf.id) + " in received type \"" + wt->name + "\"");
      }
      step.dest = static_cast<int>(j);
      stores = true;
      break;
    }
  }
  // Sharing no name at all is taken as the wrong type: received fields x and y against a record
  // with a and b fail, but x and a against a and b pass with x dropped. If either side has no
  // fields there is nothing to compare, and the plan is accepted.
  if (!stores && !wt->fields.empty() && !desc.fields.empty()) {
    return Fail("codec: type mismatch: no field of received type \"" + wt->name + "\" matches record \"" +
                std::string(desc.name) + "\"");
  }
  *out = plan.get();
  // Moving the pointer leaves the Plan at the same address, so *out stays valid. It also stays
  // valid when nested records add plans while an outer record is still using its own.
  plans_.emplace(PlanKey{&desc, wire_id}, std::move(plan));
  return Status::Ok();
}

// Stores fields as they arrive, without undoing them on failure: an error part way leaves the
// earlier fields changed. Fields the sender omitted are not touched, so the destination keeps its
// previous contents there.
Status ValueDecoder::DecodeRecord(const RecordDesc& desc, void* record, int64_t wire_id, int depth) {
  // Wire types can refer to themselves, so the data decides how deep the recursion goes. Levels 0
  // to kMaxNesting - 1 are accepted, which bounds stack use.
  if (depth >= kMaxNesting) return Fail("codec: values nested too deeply");
  const Plan* plan = nullptr;
  Status st = GetPlan(desc, wire_id, &plan);
  if (!st.ok()) return st;
  return ForEachField(cur_, plan->steps.size(), plan->wire->name, [&](size_t f) -> Status {
    const Plan::Step& step = plan->steps[f];
    // Values carry no overall length, so an unwanted one still has to be walked by its type to
    // find the next field.
    if (step.dest < 0) return Drop(step.wire_id, depth + 1);
    const FieldDesc& fd = desc.fields[static_cast<size_t>(step.dest)];
    switch (fd.kind) {
      case FieldKind::kBool:
      case FieldKind::kUint: {
        uint64_t v = 0;
        Status s = cur_.ReadUint(&v);
        if (!s.ok()) return s;
        if (v > fd.max) return OutOfRange(fd.name);
        fd.store(record, v);
        return Status::Ok();
      }
      case FieldKind::kInt: {
        int64_t v = 0;
        Status s = cur_.ReadInt(&v);
        if (!s.ok()) return s;
        // fd.max is held unsigned and is compared as signed here, or a negative v would be
        // converted to a huge number and fail.
        if (v < fd.min || v > static_cast<int64_t>(fd.max)) return OutOfRange(fd.name);
        fd.store(record, static_cast<uint64_t>(v));
        return Status::Ok();
      }
      case FieldKind::kText: {
        std::string_view s;
        Status r = cur_.ReadBytes(&s);
        if (r.ok()) fd.mutable_text(record).assign(s);
        return r;
      }
      case FieldKind::kRecord:
        // The step's wire id selects the plan for the nested type; the destination is the
        // sub-record inside the current one.
        return DecodeRecord(fd.sub_desc(), fd.mutable_sub(record), step.wire_id, depth + 1);
    }
    return Status::Ok();
  });
}

Status ValueDecoder::DropRecord(const WireType& wt, int depth) {
  if (depth >= kMaxNesting) return Fail("codec: values nested too deeply");
  return ForEachField(cur_, wt.fields.size(), wt.name,
                      [&](size_t f) { return Drop(wt.fields[f].id, depth + 1); });
}

// Moves the cursor past one value of the given type without its top-level 00 byte, which
// DecodeValue has already read. It mirrors the encoding of each type, and a wrong number of bytes
// here would misread everything after it in the message.
Status ValueDecoder::Drop(int64_t id, int depth) {
  if (depth >= kMaxNesting) return Fail("codec: values nested too deeply");
  uint64_t u = 0;
  std::string_view s;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // These four share one unsigned encoding on the wire and differ in how the number is
      // interpreted, which does not matter when it is discarded.
      return cur_.ReadUint(&u);
    case kBytesId:
    case kStringId:
      return cur_.ReadBytes(&s);
    case kComplexId: {
      Status st = cur_.ReadUint(&u);
      return st.ok() ? cur_.ReadUint(&u) : st;
    }
    case kInterfaceId: {
      // The concrete type's name; when not empty, its type id and the value as counted bytes.
      Status st = cur_.ReadBytes(&s);
      if (!st.ok() || s.empty()) return st;
      int64_t concrete = 0;
      st = cur_.ReadInt(&concrete);
      // The byte count lets the value be passed over whole, so the concrete type need not be
      // defined.
      return st.ok() ? cur_.ReadBytes(&s) : st;
    }
    default:
      break;
  }
  const WireType* wt = Defined(id);
  if (wt == nullptr) return Fail("codec: undefined type id " + std::to_string(id) + " or corrupted data");
  switch (wt->form) {
    case WireType::Form::kStruct:
      // The depth is passed on unchanged because DropRecord adds the level for its fields; adding
      // one here too would count each record twice.
      return DropRecord(*wt, depth);
    case WireType::Form::kSelfEncoding:
      return cur_.ReadBytes(&s);
    case WireType::Form::kArray:
    case WireType::Form::kSlice:
    case WireType::Form::kMap: {
      uint64_t n = 0;
      Status st = ReadCount(cur_, &n);
      // For a map, n counts pairs, so 2 means key, element, key, element. The loop ends at the
      // first failure, and ReadCount has already limited n to the bytes remaining.
      for (uint64_t i = 0; i < n && st.ok(); ++i) {
        if (wt->form == WireType::Form::kMap) st = Drop(wt->key, depth + 1);
        if (st.ok()) st = Drop(wt->elem, depth + 1);
      }
      return st;
    }
  }
  return Status::Ok();
}

}  // namespace tb::codec
