#include "framework/rpc/codec/type_table.h"

#include "framework/rpc/codec/ints.h"
#include "framework/rpc/codec/record_writer.h"
#include "framework/rpc/codec/wire.h"

namespace tb::codec {
namespace {

// Wraps a payload into a message: its length in front.
std::vector<uint8_t> AsMessage(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> msg;
  msg.reserve(payload.size() + kLengthRoom);
  AppendUint(msg, payload.size());
  msg.insert(msg.end(), payload.begin(), payload.end());
  return msg;
}

int64_t WireIdOf(const FieldDesc& f, const TypeEntry* sub) {
  switch (f.kind) {
    case FieldKind::kBool:
      return kBoolId;
    case FieldKind::kInt:
      return kIntId;
    case FieldKind::kUint:
      return kUintId;
    case FieldKind::kText:
      return kStringId;
    case FieldKind::kRecord:
      return sub->id;
  }
  return 0;
}

}  // namespace

TypeTable& TypeTable::Process() {
  // Never destroyed: threads that still encode while the process exits (the program ends with
  // std::_Exit, and detached call threads may outlive main's objects) must never see it torn down.
  static auto* const table = new TypeTable();
  return *table;
}

const TypeEntry& TypeTable::Lookup(const RecordDesc& desc) {
  MutexLock lock(mu_);
  return LookupLocked(desc);
}

const TypeEntry& TypeTable::LookupLocked(const RecordDesc& desc) {
  auto it = entries_.find(&desc);
  if (it != entries_.end()) return *it->second;

  // The id first, then the field types: a record meets the counter before the records it contains.
  auto owned = std::make_unique<TypeEntry>();
  TypeEntry& e = *owned;
  e.desc = &desc;
  e.id = next_id_++;
  entries_.emplace(&desc, std::move(owned));

  e.field_types.reserve(desc.fields.size());
  for (const FieldDesc& f : desc.fields) {
    e.field_types.push_back(f.kind == FieldKind::kRecord ? &LookupLocked(f.sub_desc()) : nullptr);
  }

  // Negated id, then TypeDefinition { field 2: StructDefinition { TypeCommon, [FieldDefinition] } }.
  std::vector<uint8_t> payload;
  AppendInt(payload, -e.id);
  RecordWriter type_def(payload);
  type_def.Begin(kTypeDefStruct);
  RecordWriter struct_def(payload);
  struct_def.Begin(0);
  RecordWriter common(payload);
  common.Text(0, desc.name);
  common.Int(1, e.id);
  common.End();
  if (!desc.fields.empty()) {
    struct_def.Begin(1);
    AppendUint(payload, desc.fields.size());
    for (size_t i = 0; i < desc.fields.size(); ++i) {
      RecordWriter field_def(payload);
      field_def.Text(0, desc.fields[i].name);
      field_def.Int(1, WireIdOf(desc.fields[i], e.field_types[i]));
      field_def.End();
    }
  }
  struct_def.End();
  type_def.End();
  e.definition = AsMessage(payload);
  return e;
}

}  // namespace tb::codec
