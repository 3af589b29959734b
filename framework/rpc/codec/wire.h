// Wire constants of the value encoding: predefined type ids, the descriptor records' field numbers and
// the limits that the encoder and decoder apply. FORMAT.md beside this file gives the grammar.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tb::codec {

// Type ids below 64 mean the same on both sides and are never defined on the wire.
inline constexpr int64_t kBoolId = 1;
inline constexpr int64_t kIntId = 2;
inline constexpr int64_t kUintId = 3;
inline constexpr int64_t kFloatId = 4;
inline constexpr int64_t kBytesId = 5;
inline constexpr int64_t kStringId = 6;
inline constexpr int64_t kComplexId = 7;
inline constexpr int64_t kInterfaceId = 8;
// The descriptor records in which definitions travel (their layouts are fixed, see FORMAT.md).
inline constexpr int64_t kTypeDefinitionId = 16;
inline constexpr int64_t kArrayDefinitionId = 17;
inline constexpr int64_t kTypeCommonId = 18;
inline constexpr int64_t kSliceDefinitionId = 19;
inline constexpr int64_t kStructDefinitionId = 20;
inline constexpr int64_t kFieldDefinitionId = 21;
inline constexpr int64_t kFieldDefinitionListId = 22;
inline constexpr int64_t kMapDefinitionId = 23;

// The lowest id a definition may carry; the process-wide counter hands out ids from 65 on.
inline constexpr int64_t kFirstDefinableId = 64;
inline constexpr int64_t kFirstAssignedId = 65;

// Field numbers of TypeDefinition: exactly one is present per definition.
inline constexpr int kTypeDefArray = 0;
inline constexpr int kTypeDefSlice = 1;
inline constexpr int kTypeDefStruct = 2;
inline constexpr int kTypeDefMap = 3;
inline constexpr int kTypeDefSelfEncodingFirst = 4;
inline constexpr int kTypeDefSelfEncodingLast = 6;
inline constexpr int kTypeDefFieldCount = 7;

// A message payload must be shorter than 2^33 bytes; longer lengths are refused on both sides.
inline constexpr uint64_t kMaxPayload = uint64_t{1} << 33;

// Space kept in front of a payload under construction: one count byte plus up to eight length bytes.
inline constexpr size_t kLengthRoom = 9;

// The decoder never grows its message buffer by more than this before the bytes have arrived, so a
// false length at the head of a message costs at most this much memory.
inline constexpr size_t kMessageChunk = size_t{10} << 20;

// Deepest nesting of values the decoder follows (a record inside a record, a list inside a record,
// ...). Every level costs a stack frame; without a bound a peer could send a self-referencing type and
// a value nested millions of levels deep and exhaust the stack. The records of this system nest at
// most 4 levels (TypeDefinition > StructDefinition > field list > FieldDefinition), so 64 leaves ample
// room for any honest peer.
inline constexpr int kMaxNesting = 64;

// Type definitions one decoder keeps (per stream direction). The program's peers define a handful of
// record types per direction (a header, a body or two, the empty record); definitions are never
// dropped, so without a bound a peer sending new definitions without end would grow memory without
// end. Both bounds sit far above any honest peer: 1,024 definitions, and 1 MiB of what they hold,
// charged as kDefinitionCharge per definition plus its name, and kFieldCharge plus the name per field
// (the map entry, the field table and the strings; a 1-byte field on the wire holds some 40 bytes).
inline constexpr size_t kMaxDefinitions = 1024;
inline constexpr size_t kMaxDefinitionBytes = size_t{1} << 20;
inline constexpr size_t kDefinitionCharge = 128;
inline constexpr size_t kFieldCharge = 48;

// Size of the read buffer in front of a decoder's stream and of the write buffer the RPC framing puts
// in front of an encoder.
inline constexpr size_t kIoBufferSize = 4096;

}  // namespace tb::codec
