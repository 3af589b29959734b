// Encode + decode of one WebsocketMessage with realistic field sizes, steady state on one stream
// direction (definitions already sent), against nlohmann::json writing and parsing the same record.
//
// The first encode, which a launcher run pays once: the type table's entry, the definition built and
// sent, then the value. Three views, each against a hand-written encoding of the same bytes (checked
// equal before anything is timed):
//   BM_EncodeSteady / BM_HandEncodeSteady            a value on a stream that has the definition
//   BM_EncodeFirstUse / BM_HandEncodeFirstUse        a fresh type table and encoder per iteration
//                                                    (a warm process: caches and code already loaded)
//   after the benchmarks, fresh processes: the binary starts itself again (--first-use-child) N times,
//   alternating the two encoders, and each child times its very first encode and then a second one
//   (tb_codec_bench --first-use-samples=N, default 60; 0 skips them)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/codec/ints.h"
#include "framework/rpc/codec/type_table.h"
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

// ---- the first encode ----

// Collects what an encoder writes.
class VectorWriter final : public tb::codec::Writer {
 public:
  tb::Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return tb::Status::Ok();
  }
  std::vector<uint8_t> bytes;
};

// The same bytes as the encoder's, written by hand with the record rules of FORMAT.md: the baseline.
// Knows WebsocketMessage only.
class HandEncoder {
 public:
  // Appends the definition (the first time) and the value message for `m` under type id `id`.
  void Encode(const WebsocketMessage& m, int64_t id, std::vector<uint8_t>& out) {
    if (!defined_) {
      payload_.clear();
      Int(-id);
      Uint(3);  // TypeDefinition field 2: StructDefinition
      Uint(1);  // its TypeCommon
      Uint(1);
      Text("WebsocketMessage");
      Uint(1);
      Int(id);
      Uint(0);
      Uint(1);  // its fields
      Uint(std::size(kFields));
      for (const auto& [name, type] : kFields) {
        Uint(1);
        Text(name);
        Uint(1);
        Int(type);
        Uint(0);
      }
      Uint(0);
      Uint(0);
      Message(out);
      defined_ = true;
    }
    payload_.clear();
    Int(id);
    int last = -1;
    const auto field = [&](int number) {
      Uint(static_cast<uint64_t>(number - last));
      last = number;
    };
    if (!m.Sid.empty()) {
      field(0);
      Text(m.Sid);
    }
    if (!m.DeviceId.empty()) {
      field(1);
      Text(m.DeviceId);
    }
    if (m.ServiceId != 0) {
      field(2);
      Uint(m.ServiceId);
    }
    if (!m.LocalIp.empty()) {
      field(3);
      Text(m.LocalIp);
    }
    if (!m.RemoteIp.empty()) {
      field(4);
      Text(m.RemoteIp);
    }
    if (!m.Data.empty()) {
      field(5);
      Text(m.Data);
    }
    if (m.MsgId != 0) {
      field(6);
      Int(m.MsgId);
    }
    if (m.Result != 0) {
      field(7);
      Int(m.Result);
    }
    Uint(0);
    Message(out);
  }

 private:
  static constexpr std::pair<std::string_view, int64_t> kFields[] = {
      {"Sid", 6},      {"DeviceId", 6}, {"ServiceId", 3}, {"LocalIp", 6},
      {"RemoteIp", 6}, {"Data", 6},     {"MsgId", 2},     {"Result", 2}};

  // The integer and text forms are the codec's own (ints.h); the records are written here.
  void Uint(uint64_t v) { tb::codec::AppendUint(payload_, v); }
  void Int(int64_t v) { tb::codec::AppendInt(payload_, v); }
  void Text(std::string_view t) { tb::codec::AppendText(payload_, t); }
  void Message(std::vector<uint8_t>& out) {
    tb::codec::AppendUint(out, payload_.size());
    out.insert(out.end(), payload_.begin(), payload_.end());
  }

  bool defined_ = false;
  std::vector<uint8_t> payload_;
};

constexpr int64_t kFreshId = 65;  // the first id of a fresh table

void BM_EncodeSteady(benchmark::State& state) {
  VectorWriter writer;
  tb::codec::TypeTable table;
  tb::codec::ValueEncoder enc(writer, table);
  const WebsocketMessage m = Realistic();
  if (!enc.WriteValue(m).ok()) state.SkipWithError("encode failed");
  for (auto _ : state) {
    writer.bytes.clear();
    if (!enc.WriteValue(m).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(writer.bytes.data());
  }
}
BENCHMARK(BM_EncodeSteady);

void BM_HandEncodeSteady(benchmark::State& state) {
  HandEncoder enc;
  std::vector<uint8_t> out;
  const WebsocketMessage m = Realistic();
  enc.Encode(m, kFreshId, out);
  for (auto _ : state) {
    out.clear();
    enc.Encode(m, kFreshId, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HandEncodeSteady);

void BM_EncodeFirstUse(benchmark::State& state) {
  const WebsocketMessage m = Realistic();
  for (auto _ : state) {
    tb::codec::TypeTable table;
    VectorWriter writer;
    tb::codec::ValueEncoder enc(writer, table);
    if (!enc.WriteValue(m).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(writer.bytes.data());
  }
}
BENCHMARK(BM_EncodeFirstUse);

void BM_HandEncodeFirstUse(benchmark::State& state) {
  const WebsocketMessage m = Realistic();
  for (auto _ : state) {
    HandEncoder enc;
    std::vector<uint8_t> out;
    enc.Encode(m, kFreshId, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_HandEncodeFirstUse);

// Both encoders give the same bytes, the definition included, for a fresh table.
bool SameBytes() {
  const WebsocketMessage m = Realistic();
  tb::codec::TypeTable table;
  VectorWriter writer;
  tb::codec::ValueEncoder enc(writer, table);
  HandEncoder hand;
  std::vector<uint8_t> by_hand;
  for (int k = 0; k < 2; ++k) {  // with the definition, then without
    if (!enc.WriteValue(m).ok()) return false;
    hand.Encode(m, kFreshId, by_hand);
  }
  return writer.bytes == by_hand;
}

using Clock = std::chrono::steady_clock;
long long Ns(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// In a fresh process: times the very first encode (the process's table, as in the program) and then
// a second one on the same stream, and prints both in nanoseconds.
int FirstUseChild(std::string_view which) {
  const WebsocketMessage m = Realistic();
  long long first = 0;
  long long second = 0;
  // The output buffers get their room first: growing them in a cold process costs a heap extension
  // and page faults (some 12 µs), which is neither encoder's doing.
  if (which == "codec") {
    VectorWriter writer;
    writer.bytes.reserve(4096);
    const auto t0 = Clock::now();
    tb::codec::ValueEncoder enc(writer);
    const bool ok = enc.WriteValue(m).ok();
    const auto t1 = Clock::now();
    const bool ok2 = enc.WriteValue(m).ok();
    const auto t2 = Clock::now();
    if (!ok || !ok2) return 2;
    first = Ns(t0, t1);
    second = Ns(t1, t2);
  } else {
    std::vector<uint8_t> out;
    out.reserve(4096);
    const auto t0 = Clock::now();
    HandEncoder enc;
    enc.Encode(m, kFreshId, out);
    const auto t1 = Clock::now();
    enc.Encode(m, kFreshId, out);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(out.data());
    first = Ns(t0, t1);
    second = Ns(t1, t2);
  }
  std::printf("%lld %lld\n", first, second);
  return 0;
}

// Starts this binary as a first-use child and reads its two figures; false when that failed.
bool RunChild(const char* which, long long& first, long long& second) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string self = "/proc/self/exe";
  std::string flag = "--first-use-child";
  std::string mode = which;
  char* child_argv[] = {self.data(), flag.data(), mode.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, child_argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (rc != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  return std::sscanf(text.c_str(), "%lld %lld", &first, &second) == 2;
}

double Median(std::vector<long long> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? static_cast<double>(v[v.size() / 2])
                      : (static_cast<double>(v[v.size() / 2 - 1]) + static_cast<double>(v[v.size() / 2])) / 2;
}

int FirstUseInFreshProcesses(int samples) {
  std::vector<long long> first[2];
  std::vector<long long> second[2];
  const char* names[2] = {"codec", "hand"};
  for (int k = 0; k < 2 * samples; ++k) {
    const int which = k % 2;  // alternating, so that both see the same load
    long long a = 0;
    long long b = 0;
    if (!RunChild(names[which], a, b)) {
      (void)std::fprintf(stderr, "tb_codec_bench: a first-use child failed\n");
      return 1;
    }
    first[which].push_back(a);
    second[which].push_back(b);
  }
  const double codec_first = Median(first[0]);
  const double hand_first = Median(first[1]);
  const double codec_second = Median(second[0]);
  const double hand_second = Median(second[1]);
  std::printf("\nfirst encode of a WebsocketMessage in a fresh process (%d processes each, medians)\n",
              samples);
  std::printf("  codec: first %9.0f ns, second %7.0f ns\n", codec_first, codec_second);
  std::printf("  hand:  first %9.0f ns, second %7.0f ns\n", hand_first, hand_second);
  std::printf("  ratio codec/hand: first use %.2f, second %.2f\n", codec_first / hand_first,
              codec_second / hand_second);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--first-use-child") == 0) return FirstUseChild(argv[2]);
  int samples = 60;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--first-use-samples=", 20) == 0) {
      samples = std::atoi(argv[i] + 20);
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  if (!SameBytes()) {
    (void)std::fprintf(stderr, "tb_codec_bench: the hand encoding differs from the encoder's\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return samples > 0 ? FirstUseInFreshProcesses(samples) : 0;
}
