// Encode + decode of one WebsocketMessage with realistic field sizes, steady state on one stream
// direction (definitions already sent), against nlohmann::json writing and parsing the same record.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base/byte_stream.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/records.h"

namespace {

using tb::rpc::WebsocketMessage;

WebsocketMessage Realistic() {
  WebsocketMessage m;
  m.Sid = std::string(40, 's');
  m.ServiceId = 28;
  m.Data = R"({"cmd":"authcode","code":")" + std::string(260, 'c') + R"(","extra":"x"})";
  m.MsgId = 123456;
  m.Result = 1;
  return m;
}

// What the encoder writes, the decoder reads back: an in-memory stream direction.
class Loopback final : public tb::ByteStream {
 public:
  tb::IoResult Write(std::span<const uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return {data.size(), tb::Status::Ok()};
  }
  tb::IoResult Read(std::span<uint8_t> buf) override {
    size_t n = std::min(buf.size(), bytes_.size() - pos_);
    if (n == 0) return {0, tb::Status::Eof()};
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    if (pos_ == bytes_.size()) {
      bytes_.clear();
      pos_ = 0;
    }
    return {n, tb::Status::Ok()};
  }
  tb::Status Close() override { return tb::Status::Ok(); }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

void BM_CodecRoundTrip(benchmark::State& state) {
  Loopback pipe;
  tb::codec::StreamWriter writer(pipe);
  tb::codec::ValueEncoder enc(writer);
  tb::codec::ValueDecoder dec(pipe);
  const WebsocketMessage m = Realistic();
  WebsocketMessage back;
  for (auto _ : state) {
    back = WebsocketMessage{};  // each decode starts from a fresh record, as the framing does
    if (!enc.WriteValue(m).ok() || !dec.ReadValue(&back).ok()) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_CodecRoundTrip);

void BM_JsonRoundTrip(benchmark::State& state) {
  const WebsocketMessage m = Realistic();
  WebsocketMessage back;
  for (auto _ : state) {
    nlohmann::json j = {{"Sid", m.Sid},         {"DeviceId", m.DeviceId}, {"ServiceId", m.ServiceId},
                        {"LocalIp", m.LocalIp}, {"RemoteIp", m.RemoteIp}, {"Data", m.Data},
                        {"MsgId", m.MsgId},     {"Result", m.Result}};
    std::string text = j.dump();
    nlohmann::json k = nlohmann::json::parse(text);
    back = WebsocketMessage{};
    k.at("Sid").get_to(back.Sid);
    k.at("DeviceId").get_to(back.DeviceId);
    k.at("ServiceId").get_to(back.ServiceId);
    k.at("LocalIp").get_to(back.LocalIp);
    k.at("RemoteIp").get_to(back.RemoteIp);
    k.at("Data").get_to(back.Data);
    k.at("MsgId").get_to(back.MsgId);
    k.at("Result").get_to(back.Result);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_JsonRoundTrip);

}  // namespace

BENCHMARK_MAIN();
