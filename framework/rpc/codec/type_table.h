// The process-wide type table: for every record type that an encoder has needed, its type id, its
// definition message and its writing plan. Shared by every encoder of the process, so that a type
// keeps one id on every stream.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "framework/rpc/codec/record.h"
#include "framework/rpc/codec/wire.h"

namespace tb::codec {

// What the table keeps per record type. Made once, never changed or removed afterwards, so a
// reference to an entry stays valid for the table's life and may be read without the lock.
struct TypeEntry {
  const RecordDesc* desc = nullptr;
  int64_t id = 0;
  // The whole definition message (length, negated id, TypeDefinition), ready for one write.
  std::vector<uint8_t> definition;
  // Writing plan: per field, the entry of its record type (null for the basic kinds). The encoder
  // sends these definitions after the type's own, the first time it meets the type.
  std::vector<const TypeEntry*> field_types;
};

class TypeTable {
 public:
  // The one table of the process. Thread-safe.
  static TypeTable& Process();

  // A table of its own, with ids from 65 again; for tests that need the ids of a fresh process.
  TypeTable() = default;
  TypeTable(const TypeTable&) = delete;  // entries are referenced by address from encoders
  TypeTable& operator=(const TypeTable&) = delete;

  // The entry of a record type, given an id (the next free one, from 65) and a definition on first
  // use. A record gets its id before the types of its fields are looked at, so a record meets the
  // counter before the records it contains. Thread-safe: a type receives exactly one id even when
  // several encoders need it at the same moment.
  const TypeEntry& Lookup(const RecordDesc& desc) TB_EXCLUDES(mu_);

 private:
  const TypeEntry& LookupLocked(const RecordDesc& desc) TB_REQUIRES(mu_);

  Mutex mu_;
  std::unordered_map<const RecordDesc*, std::unique_ptr<TypeEntry>> entries_ TB_GUARDED_BY(mu_);
  int64_t next_id_ TB_GUARDED_BY(mu_) = kFirstAssignedId;
};

}  // namespace tb::codec
