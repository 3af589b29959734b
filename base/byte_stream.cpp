/*
 * Loops over short reads until the buffer is full or a read fails.
 */
#include "base/byte_stream.h"

namespace tb {

Status ReadFull(ByteStream& stream, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    IoResult r = stream.Read(buf.subspan(got));
    got += r.n;
    if (!r.status.ok()) {
      // The byte count is tested first: a full buffer succeeds even if its last read also failed.
      if (got >= buf.size()) return Status::Ok();
      if (r.status.IsEof() && got > 0) return Status::UnexpectedEof();
      return r.status;
    }
  }
  return Status::Ok();
}

}  // namespace tb
