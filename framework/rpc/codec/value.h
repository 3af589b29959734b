// Type-erased views of the values that cross a stream: Value (something to encode) and Dest (where a
// decoded value goes). Both are cheap to copy, own nothing and are valid only while the object they
// point at lives; they are built implicitly from the C++ value or a pointer to it:
//
//   encoder.WriteValue(message);           // a wire record
//   encoder.WriteValue(true);              // a single truth value
//   decoder.ReadValue(&header);            // into a wire record
//   decoder.ReadValue(codec::Dest());      // read and drop
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "framework/rpc/codec/record.h"

namespace tb::codec {

enum class ValueKind : uint8_t { kNone, kBool, kInt, kUint, kText, kRecord };

// A value to encode: a truth value, an integer of any width, a text, or a wire record (by reference,
// raw pointer or shared pointer). A default-constructed Value, or a null pointer to a record, is the
// absent value, which the encoder refuses.
class Value {
 public:
  Value() = default;

  template <typename T>
  requires std::same_as<T, bool> Value(T v)
      : kind_(ValueKind::kBool), bits_(v ? 1 : 0) {}  // NOLINT(google-explicit-constructor)

  template <std::signed_integral T>
  Value(T v)  // NOLINT(google-explicit-constructor)
      : kind_(ValueKind::kInt), bits_(static_cast<uint64_t>(static_cast<int64_t>(v))) {}

  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v)
      : kind_(ValueKind::kUint), bits_(v) {}  // NOLINT(google-explicit-constructor)

  Value(const std::string& s) : kind_(ValueKind::kText), text_(&s) {}  // NOLINT(google-explicit-constructor)

  template <WireRecord T>
  Value(const T& r)  // NOLINT(google-explicit-constructor)
      : kind_(ValueKind::kRecord), record_(&r), desc_(&DescOf<T>()) {}

  template <WireRecord T>
  Value(const T* r)  // NOLINT(google-explicit-constructor)
      : kind_(r ? ValueKind::kRecord : ValueKind::kNone), record_(r), desc_(&DescOf<T>()) {}

  template <WireRecord T>
  Value(const std::shared_ptr<T>& r) : Value(static_cast<const T*>(r.get())) {}  // NOLINT

  ValueKind kind() const { return kind_; }
  bool absent() const { return kind_ == ValueKind::kNone; }
  uint64_t bits() const { return bits_; }             // kBool, kInt (sign-extended), kUint
  const std::string& text() const { return *text_; }  // kText
  const void* record() const { return record_; }      // kRecord
  const RecordDesc& desc() const { return *desc_; }   // kRecord

 private:
  ValueKind kind_ = ValueKind::kNone;
  uint64_t bits_ = 0;
  const std::string* text_ = nullptr;
  const void* record_ = nullptr;
  const RecordDesc* desc_ = nullptr;
};

// Where a decoded value goes: a truth value, an integer of any width (values outside its range are
// refused), a text, or a wire record, each given by pointer. A default-constructed Dest, or a null
// pointer, means "read the value and drop it".
class Dest {
 public:
  Dest() = default;

  Dest(bool* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? ValueKind::kBool : ValueKind::kNone), target_(p), max_(1), kind_name_("bool") {
    store_ = [](void* t, uint64_t v) { *static_cast<bool*>(t) = v != 0; };
  }

  template <std::signed_integral T>
  Dest(T* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? ValueKind::kInt : ValueKind::kNone),
        target_(p),
        min_(std::numeric_limits<T>::min()),
        max_(static_cast<uint64_t>(std::numeric_limits<T>::max())),
        kind_name_(detail::IntName<T>()) {
    store_ = [](void* t, uint64_t v) { *static_cast<T*>(t) = static_cast<T>(static_cast<int64_t>(v)); };
  }

  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Dest(T* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? ValueKind::kUint : ValueKind::kNone),
        target_(p),
        max_(std::numeric_limits<T>::max()),
        kind_name_(detail::IntName<T>()) {
    store_ = [](void* t, uint64_t v) { *static_cast<T*>(t) = static_cast<T>(v); };
  }

  Dest(std::string* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? ValueKind::kText : ValueKind::kNone), target_(p), kind_name_("string") {}

  template <WireRecord T>
  Dest(T* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? ValueKind::kRecord : ValueKind::kNone),
        target_(p),
        desc_(&DescOf<T>()),
        kind_name_("record") {}

  ValueKind kind() const { return kind_; }
  bool none() const { return kind_ == ValueKind::kNone; }
  void* target() const { return target_; }
  int64_t min() const { return min_; }                        // kInt
  uint64_t max() const { return max_; }                       // kBool, kInt, kUint
  void Store(uint64_t bits) const { store_(target_, bits); }  // kBool, kInt, kUint, after the range check
  std::string& text() const { return *static_cast<std::string*>(target_); }  // kText
  const RecordDesc& desc() const { return *desc_; }                          // kRecord
  std::string_view kind_name() const { return kind_name_; }

 private:
  ValueKind kind_ = ValueKind::kNone;
  void* target_ = nullptr;
  int64_t min_ = 0;
  uint64_t max_ = 0;
  void (*store_)(void*, uint64_t) = nullptr;
  const RecordDesc* desc_ = nullptr;
  std::string_view kind_name_;
};

}  // namespace tb::codec
