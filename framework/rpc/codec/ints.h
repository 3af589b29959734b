// The integer and text forms of the value encoding, for building payloads and for reading them back
// from a message held in memory. Header-only: these run once per field on every call.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tb::codec {

// Texts of the failures met while reading inside a message.
inline constexpr std::string_view kUintRangeText = "codec: unsigned integer out of range";
inline constexpr std::string_view kLengthPastEndText = "codec: length of text or bytes runs past the message";

// Signed integers travel as unsigned ones: n >= 0 as 2n, a negative n as (~n << 1) | 1.
constexpr uint64_t ZigZag(int64_t v) {
  return v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
}
constexpr int64_t UnZigZag(uint64_t u) {
  return (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
}

// Writes v into the end of buf (at most 9 bytes) and returns how many bytes it took: below 128 one
// byte; otherwise a count byte 256 - n followed by the n value bytes, most significant first.
inline size_t PutUintBackwards(uint64_t v, uint8_t* end) {
  if (v < 128) {
    end[-1] = static_cast<uint8_t>(v);
    return 1;
  }
  size_t n = 0;
  while (v != 0) {
    ++n;
    end[-static_cast<ptrdiff_t>(n)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  end[-static_cast<ptrdiff_t>(n) - 1] = static_cast<uint8_t>(256 - n);
  return n + 1;
}

inline void AppendUint(std::vector<uint8_t>& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  uint8_t tmp[9];
  size_t n = PutUintBackwards(v, tmp + sizeof tmp);
  out.insert(out.end(), tmp + sizeof tmp - n, tmp + sizeof tmp);
}

inline void AppendInt(std::vector<uint8_t>& out, int64_t v) { AppendUint(out, ZigZag(v)); }

inline void AppendText(std::vector<uint8_t>& out, std::string_view s) {
  AppendUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A cursor over the unread part of one message. Every read stays inside the message: a read that
// finds no byte where one is due fails with "EOF"; an integer whose value bytes are cut off fails with
// "unexpected EOF"; a count of text bytes that runs past the end fails with kLengthPastEndText.
class MessageCursor {
 public:
  MessageCursor() = default;
  explicit MessageCursor(std::span<const uint8_t> bytes) : p_(bytes.data()), end_(p_ + bytes.size()) {}

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  void SkipAll() { p_ = end_; }

  Status ReadByte(uint8_t* out) {
    if (p_ == end_) return Status::Eof();
    *out = *p_++;
    return Status::Ok();
  }

  Status ReadUint(uint64_t* out) {
    if (p_ == end_) return Status::Eof();
    uint8_t b = *p_++;
    if (b < 128) {
      *out = b;
      return Status::Ok();
    }
    size_t n = 256 - b;
    if (n > 8) return Status::Error(std::string(kUintRangeText));
    if (remaining() < n) {
      p_ = end_;
      return Status::UnexpectedEof();
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p_[i];
    p_ += n;
    *out = v;
    return Status::Ok();
  }

  Status ReadInt(int64_t* out) {
    uint64_t u = 0;
    Status st = ReadUint(&u);
    if (st.ok()) *out = UnZigZag(u);
    return st;
  }

  // A byte count followed by that many bytes; the view points into the message.
  Status ReadBytes(std::string_view* out) {
    uint64_t n = 0;
    Status st = ReadUint(&n);
    if (!st.ok()) return st;
    if (n > remaining()) return Status::Error(std::string(kLengthPastEndText));
    *out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<size_t>(n));
    p_ += n;
    return Status::Ok();
  }

 private:
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace tb::codec
