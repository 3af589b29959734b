/*
 * Turns a value into length-prefixed messages on one stream. For a record, WriteValue looks for
 * its type among those already defined here, has SendDefinitions write a missing one, parent
 * before field types, and then builds the id and fields in msg_. Other kinds go straight into
 * msg_. WriteMessage fits the length in front and passes the result to the writer.
 */
#include "framework/rpc/codec/encoder.h"

#include "framework/rpc/codec/ints.h"
#include "framework/rpc/codec/record_writer.h"
#include "framework/rpc/codec/wire.h"

namespace tb::codec {

Status CheckPayloadLength(uint64_t n) {
  return n >= kMaxPayload ? Status::Error(std::string(kTooLongText)) : Status::Ok();
}

ValueEncoder::ValueEncoder(Writer& writer, TypeTable& table) : writer_(writer), table_(table) {
  msg_.reserve(256);
}

std::pair<const TypeEntry*, bool> ValueEncoder::Find(const RecordDesc& desc) const {
  for (const TypeEntry* e : defined_) {
    // Types match by the address of their description, so two descriptions with equal names remain
    // separate types.
    if (e->desc == &desc) return {e, true};
  }
  return {nullptr, false};
}

Status ValueEncoder::SendDefinitions(const TypeEntry& entry) {
  Status st = writer_.Write(entry.definition);
  if (!st.ok()) return st;  // not sent, so not counted
  defined_.push_back(&entry);
  for (const TypeEntry* sub : entry.field_types) {
    // Checked afresh for each field, because an earlier sibling may have defined this type: two
    // fields of one type cost one definition.
    if (sub == nullptr || Find(*sub->desc).second) continue;
    st = SendDefinitions(*sub);
    if (!st.ok()) return st;
  }
  return Status::Ok();
}

void ValueEncoder::AppendRecord(const RecordDesc& desc, const void* record) {
  // Each nesting level has its own writer, so field differences restart from -1. With fields 0 and
  // 2 set and 1 zero, the differences are 1 and 2.
  RecordWriter w(msg_);
  for (size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    const int number = static_cast<int>(i);
    switch (f.kind) {
      case FieldKind::kBool:
      case FieldKind::kUint:
        w.Uint(number, f.load(record));
        break;
      case FieldKind::kInt:
        w.Int(number, static_cast<int64_t>(f.load(record)));
        break;
      case FieldKind::kText:
        w.Text(number, f.text(record));
        break;
      case FieldKind::kRecord:
        // A record field is always written, even when all its fields are zero.
        w.Begin(number);
        AppendRecord(f.sub_desc(), f.sub(record));
        break;
    }
  }
  w.End();
}

Status ValueEncoder::WriteMessage() {
  const uint64_t payload = msg_.size() - kLengthRoom;
  Status st = CheckPayloadLength(payload);
  if (!st.ok()) return st;
  // A payload of 300 bytes gives FE 01 2C, so n is 3 and the message starts 3 bytes before the
  // payload.
  const size_t n = PutUintBackwards(payload, msg_.data() + kLengthRoom);
  return writer_.Write(std::span<const uint8_t>(msg_).subspan(kLengthRoom - n));
}

Status ValueEncoder::WriteValue(const Value& value) {
  if (value.absent()) return Status::Error(std::string(kAbsentValueText));

  msg_.assign(kLengthRoom, 0);
  switch (value.kind()) {
    case ValueKind::kRecord: {
      auto [entry, defined] = Find(value.desc());
      if (!defined) {
        entry = &table_.Lookup(value.desc());
        Status st = SendDefinitions(*entry);
        if (!st.ok()) return st;
      }
      // Positive here; a definition message carries the negated id.
      AppendInt(msg_, entry->id);
      AppendRecord(value.desc(), value.record());
      break;
    }
    case ValueKind::kBool:
      AppendInt(msg_, kBoolId);
      msg_.push_back(0);
      AppendUint(msg_, value.bits());
      break;
    case ValueKind::kInt:
      AppendInt(msg_, kIntId);
      msg_.push_back(0);
      AppendInt(msg_, static_cast<int64_t>(value.bits()));
      break;
    case ValueKind::kUint:
      AppendInt(msg_, kUintId);
      msg_.push_back(0);
      AppendUint(msg_, value.bits());
      break;
    case ValueKind::kText:
      // Refuses an oversized text before copying it; WriteMessage checks again with the id and
      // length bytes included.
      if (Status st = CheckPayloadLength(value.text().size()); !st.ok()) return st;
      AppendInt(msg_, kStringId);
      msg_.push_back(0);
      AppendText(msg_, value.text());
      break;
    case ValueKind::kNone:
      break;
  }
  Status st = WriteMessage();
  if (msg_.capacity() > kMessageChunk) msg_ = std::vector<uint8_t>();  // keep no huge buffer around
  return st;
}

}  // namespace tb::codec
