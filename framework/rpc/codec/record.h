// How a C++ record describes its wire form: its type name and, in field-number order, each field's
// wire name, kind and member. The encoder and the decoder both work from this one description, so a
// record becomes encodable and decodable with a single declaration beside it:
//
//   struct Point { std::string Name; int64_t X = 0; };
//   inline const tb::codec::RecordDesc& WireRecordOf(const Point*) {
//     static constexpr tb::codec::FieldDesc kFields[] = {
//         tb::codec::Field<&Point::Name>("Name"), tb::codec::Field<&Point::X>("X")};
//     static constexpr tb::codec::RecordDesc kDesc{"Point", kFields};
//     return kDesc;
//   }
//
// WireRecordOf is found by argument-dependent look-up, so it lives in the record's own namespace. The
// address of the returned description identifies the type in the process-wide type table.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace tb::codec {

// The kinds a record field may have. Each maps to one wire type id (kRecord to the id of its type).
enum class FieldKind : uint8_t { kBool, kInt, kUint, kText, kRecord };

struct RecordDesc;

struct FieldDesc {
  std::string_view name;
  FieldKind kind = FieldKind::kBool;
  // kBool, kInt, kUint: the member's value as 64 bits (a signed value sign-extended, a truth value 0
  // or 1), and the store of such a value. The decoder checks [min, max] before it stores.
  uint64_t (*load)(const void* record) = nullptr;
  void (*store)(void* record, uint64_t bits) = nullptr;
  int64_t min = 0;   // kInt: lowest storable value
  uint64_t max = 0;  // kInt, kUint: highest storable value
  // kText: the member itself.
  const std::string& (*text)(const void* record) = nullptr;
  std::string& (*mutable_text)(void* record) = nullptr;
  // kRecord: the member and its type's description.
  const void* (*sub)(const void* record) = nullptr;
  void* (*mutable_sub)(void* record) = nullptr;
  const RecordDesc& (*sub_desc)() = nullptr;
  // Name of the member's C++ kind, for error texts ("uint8", "string", ...).
  std::string_view kind_name;
};

struct RecordDesc {
  std::string_view name;  // the type name on the wire; empty for the empty record
  std::span<const FieldDesc> fields;
};

// A type that describes its wire form through WireRecordOf (see the top of this file).
template <typename T>
concept WireRecord = requires(const T* p) {
  { WireRecordOf(p) } -> std::same_as<const RecordDesc&>;
};

template <WireRecord T>
const RecordDesc& DescOf() {
  return WireRecordOf(static_cast<const T*>(nullptr));
}

namespace detail {

template <typename M>
struct MemberOf;
template <typename C, typename V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

template <typename V>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<V, bool>) return "bool";
  if constexpr (std::is_same_v<V, int8_t>) return "int8";
  if constexpr (std::is_same_v<V, int16_t>) return "int16";
  if constexpr (std::is_same_v<V, int32_t>) return "int32";
  if constexpr (std::is_same_v<V, int64_t>) return "int64";
  if constexpr (std::is_same_v<V, uint8_t>) return "uint8";
  if constexpr (std::is_same_v<V, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<V, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<V, uint64_t>) return "uint64";
  return "integer";
}

}  // namespace detail

// The description of one field, from a pointer to the member: Field<&Point::X>("X").
template <auto Member>
constexpr FieldDesc Field(std::string_view wire_name) {
  using C = typename detail::MemberOf<decltype(Member)>::Class;
  using V = typename detail::MemberOf<decltype(Member)>::Value;
  FieldDesc f;
  f.name = wire_name;
  if constexpr (std::is_same_v<V, bool>) {
    f.kind = FieldKind::kBool;
    f.load = [](const void* r) -> uint64_t { return static_cast<const C*>(r)->*Member ? 1 : 0; };
    f.store = [](void* r, uint64_t v) { static_cast<C*>(r)->*Member = v != 0; };
    f.max = 1;
    f.kind_name = "bool";
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    f.kind = FieldKind::kInt;
    f.load = [](const void* r) -> uint64_t {
      return static_cast<uint64_t>(static_cast<int64_t>(static_cast<const C*>(r)->*Member));
    };
    f.store = [](void* r, uint64_t v) {
      static_cast<C*>(r)->*Member = static_cast<V>(static_cast<int64_t>(v));
    };
    f.min = std::numeric_limits<V>::min();
    f.max = static_cast<uint64_t>(std::numeric_limits<V>::max());
    f.kind_name = detail::IntName<V>();
  } else if constexpr (std::is_integral_v<V>) {
    f.kind = FieldKind::kUint;
    f.load = [](const void* r) -> uint64_t { return static_cast<const C*>(r)->*Member; };
    f.store = [](void* r, uint64_t v) { static_cast<C*>(r)->*Member = static_cast<V>(v); };
    f.max = std::numeric_limits<V>::max();
    f.kind_name = detail::IntName<V>();
  } else if constexpr (std::is_same_v<V, std::string>) {
    f.kind = FieldKind::kText;
    f.text = [](const void* r) -> const std::string& { return static_cast<const C*>(r)->*Member; };
    f.mutable_text = [](void* r) -> std::string& { return static_cast<C*>(r)->*Member; };
    f.kind_name = "string";
  } else {
    static_assert(WireRecord<V>, "a field is a truth value, an integer, a std::string or a wire record");
    f.kind = FieldKind::kRecord;
    f.sub = [](const void* r) -> const void* { return &(static_cast<const C*>(r)->*Member); };
    f.mutable_sub = [](void* r) -> void* { return &(static_cast<C*>(r)->*Member); };
    f.sub_desc = &DescOf<V>;
    f.kind_name = "record";
  }
  return f;
}

// The record with no fields and an empty type name: the body of every failed reply.
struct EmptyRecord {
  friend bool operator==(const EmptyRecord&, const EmptyRecord&) = default;
};

inline const RecordDesc& WireRecordOf(const EmptyRecord*) {
  static constexpr RecordDesc kDesc{"", {}};
  return kDesc;
}

}  // namespace tb::codec
