// Writes one record of the value encoding: field-number differences, zero fields left out, and the
// terminating 00. Used for value records and for the descriptor records of definitions alike.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/rpc/codec/ints.h"

namespace tb::codec {

class RecordWriter {
 public:
  explicit RecordWriter(std::vector<uint8_t>& out) : out_(out) {}

  // Starts field `number` (which must be above the previous one): writes its difference. Callers
  // use it directly for fields that are always written (nested records, non-empty lists).
  void Begin(int number) {
    AppendUint(out_, static_cast<uint64_t>(number - prev_));
    prev_ = number;
  }
  void Text(int number, std::string_view s) {
    if (s.empty()) return;
    Begin(number);
    AppendText(out_, s);
  }
  void Int(int number, int64_t v) {
    if (v == 0) return;
    Begin(number);
    AppendInt(out_, v);
  }
  void Uint(int number, uint64_t v) {
    if (v == 0) return;
    Begin(number);
    AppendUint(out_, v);
  }
  void End() { out_.push_back(0); }

 private:
  std::vector<uint8_t>& out_;
  int prev_ = -1;
};

}  // namespace tb::codec
