// Arbitrary bytes from the peer into the value decoder. The first input byte picks the destination
// kind of the first read; each following read takes the next kind in turn, so one input exercises
// every kind; its top bit picks the message length limit. The decoder must never crash, leak, recurse without
// bound, or reserve memory far beyond what the input holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/byte_stream.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/framing/headers.h"
#include "framework/rpc/records.h"

namespace {

class InputStream final : public tb::ByteStream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  tb::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == size_) return {0, tb::Status::Eof()};
    // Hand out odd-sized pieces so that messages straddle reads of the decoder's buffer.
    size_t n = std::min({buf.size(), size_ - pos_, size_t{977}});
    std::copy_n(data_ + pos_, n, buf.begin());
    pos_ += n;
    return {n, tb::Status::Ok()};
  }
  tb::IoResult Write(std::span<const uint8_t> d) override { return {d.size(), tb::Status::Ok()}; }
  tb::Status Close() override { return tb::Status::Ok(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

tb::Status ReadInto(tb::codec::ValueDecoder& dec, unsigned kind) {
  switch (kind % 10) {
    case 0: {
      tb::rpc::WebsocketMessage m;
      return dec.ReadValue(&m);
    }
    case 1: {
      tb::rpc::BroadcastMessage m;
      return dec.ReadValue(&m);
    }
    case 2: {
      tb::framing::RequestHeader h;
      return dec.ReadValue(&h);
    }
    case 3: {
      tb::framing::ReplyHeader h;
      return dec.ReadValue(&h);
    }
    case 4: {
      tb::codec::EmptyRecord e;
      return dec.ReadValue(&e);
    }
    case 5: {
      int64_t v = 0;
      return dec.ReadValue(&v);
    }
    case 6: {
      uint8_t v = 0;
      return dec.ReadValue(&v);
    }
    case 7: {
      bool v = false;
      return dec.ReadValue(&v);
    }
    case 8: {
      std::string v;
      return dec.ReadValue(&v);
    }
    default:
      return dec.ReadValue(tb::codec::Dest());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  InputStream stream(data + 1, size - 1);
  // Half of the inputs read under a small limit, so that refused messages, and the next read
  // stepping over their bytes, are exercised by inputs of any size; the rest under the call streams'.
  const uint64_t limit = (data[0] & 0x80) != 0 ? 256 : tb::framing::kMaxCallMessage;
  tb::codec::ValueDecoder dec(stream, limit);
  // Reads go on while they succeed, and past a message refused as too long: the next read must step
  // over its bytes, and each refusal takes at least the bytes of one length. Every other failure ends
  // the input, as it ends a real stream: some are sticky (past the caps on definitions every later
  // read fails at once, without reading a byte), so going on after them would never end.
  for (unsigned kind = data[0];; ++kind) {
    const tb::Status st = ReadInto(dec, kind);
    if (st.ok()) continue;
    if (st.text().starts_with(tb::codec::kTooLargeText)) continue;
    break;
  }
  return 0;
}
