/*
 * Gathers small writes in one buffer and serves small reads from another, while large transfers
 * skip the copy and go directly between the stream and the caller's memory. The direct path is
 * taken only once the buffer is empty, which keeps the bytes in order. The writer remembers its
 * first stream error; the reader keeps none and asks the stream again.
 */
#include "framework/rpc/codec/buffered_io.h"

#include <algorithm>
#include <cstring>

namespace tb::codec {

Status BufferedWriter::Write(std::span<const uint8_t> data) {
  if (!error_.ok()) return error_;
  while (!data.empty()) {
    if (used_ == 0 && data.size() >= buf_.size()) {
      // Nothing buffered and more than a buffer's worth: no point copying it first.
      IoResult r = stream_.Write(data);
      if (!r.status.ok()) error_ = r.status;
      return r.status;
    }
    // With 100 of 4096 bytes used and 9000 to write, 3996 are copied and flushed, and the
    // remaining 5004 go directly.
    size_t n = std::min(data.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, data.data(), n);
    used_ += n;
    data = data.subspan(n);
    if (used_ == buf_.size()) {
      Status st = Flush();
      if (!st.ok()) return st;
    }
  }
  return Status::Ok();
}

Status BufferedWriter::Flush() {
  if (!error_.ok()) return error_;
  if (used_ == 0) return Status::Ok();
  IoResult r = stream_.Write(std::span<const uint8_t>(buf_.data(), used_));
  // Cleared even on failure: error_ blocks later writes, so these bytes are not retried.
  used_ = 0;
  if (!r.status.ok()) error_ = r.status;
  return r.status;
}

// Call only when the buffer is used up, since unread bytes are discarded.
Status BufferedReader::Fill() {
  begin_ = 0;
  end_ = 0;
  for (;;) {
    IoResult r = stream_.Read(buf_);
    end_ = r.n;
    if (r.n > 0) return Status::Ok();  // a failure that came with bytes shows again on the next read
    if (!r.status.ok()) return r.status;
  }
}

Status BufferedReader::ReadByte(uint8_t* out) {
  if (begin_ == end_) {
    Status st = Fill();
    if (!st.ok()) return st;
  }
  *out = buf_[begin_++];
  return Status::Ok();
}

Status BufferedReader::ReadFull(std::span<uint8_t> buf) {
  if (buf.empty()) return Status::Ok();
  size_t got = std::min(buf.size(), end_ - begin_);
  std::memcpy(buf.data(), buf_.data() + begin_, got);
  begin_ += got;
  if (got == buf.size()) return Status::Ok();
  Status st;
  if (buf.size() - got >= buf_.size()) {
    // A large remainder goes straight into the caller's memory.
    st = tb::ReadFull(stream_, buf.subspan(got));
  } else {
    while (got < buf.size() && st.ok()) {
      st = Fill();
      // After a failed Fill the buffer is empty, so n is 0.
      size_t n = std::min(buf.size() - got, end_ - begin_);
      std::memcpy(buf.data() + got, buf_.data() + begin_, n);
      begin_ += n;
      got += n;
    }
    if (st.ok()) return st;
  }
  if (st.IsEof() && got > 0) return Status::UnexpectedEof();
  return st;
}

}  // namespace tb::codec
