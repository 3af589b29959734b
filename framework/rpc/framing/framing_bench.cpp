// Calls per second over a multiplexed stream pair on a socketpair, one caller and eight concurrent
// callers, against a raw echo of a request's bytes over streams of the same sessions in the same
// run. The goal: one call costs at most 1.5 times the raw echo round trip. After the runs a line
// with the ratios is printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/mux/mux.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "framework/rpc/framing/headers.h"
#include "framework/rpc/records.h"
#include "platform/testing/socket_pair.h"

namespace tb::framing {
namespace {

constexpr int kCallers = 8;

rpc::WebsocketMessage Realistic(int64_t id) {
  rpc::WebsocketMessage m;
  m.Sid = std::string(40, 's');
  m.ServiceId = 28;
  m.Data = std::string(300, 'd');
  m.MsgId = id;
  return m;
}

// One client/server session pair on a socketpair: an RPC stream served by a CallServer, and
// kCallers raw streams whose far ends echo whatever arrives.
class Rig {
 public:
  static Rig& Get() {
    static Rig* rig = new Rig();  // lives until the process ends, like the sessions' threads
    return *rig;
  }

  std::shared_ptr<CallClient> client;
  std::vector<std::shared_ptr<ByteStream>> echo_near;
  size_t request_size = 0;  // bytes of one steady-state request pair

 private:
  Rig() {
    auto pair = platform::testing::MakeSocketPair();
    if (!pair.ok()) std::abort();
    std::shared_ptr<ByteStream> a = std::move(pair.value().first);
    std::shared_ptr<ByteStream> b = std::move(pair.value().second);
    client_session_ = mux::NewClientSession(a).value();
    server_session_ = mux::NewServerSession(b).value();

    std::shared_ptr<ByteStream> rpc_near = client_session_->OpenOutgoingStream().value();
    std::shared_ptr<ByteStream> rpc_far = server_session_->AcceptIncomingStream().value();
    server_ = NewCallServer();
    Service svc;
    svc.Method<rpc::WebsocketMessage, int64_t>("SendMessage",
                                               [](const rpc::WebsocketMessage& m, int64_t* id) {
                                                 *id = m.MsgId;
                                                 return Status::Ok();
                                               });
    (void)server_->RegisterService("pairdeskRpc", std::move(svc));
    std::thread([server = server_, rpc_far] { server->ServeStream(rpc_far); }).detach();
    client = NewCallClient(rpc_near).value();

    // The size of a steady-state request pair: header with a two-byte Seq plus the argument.
    struct Count final : codec::Writer {
      size_t n = 0;
      Status Write(std::span<const uint8_t> d) override {
        n += d.size();
        return Status::Ok();
      }
    } count;
    codec::TypeTable table;
    codec::ValueEncoder enc(count, table);
    (void)enc.WriteValue(RequestHeader{"pairdeskRpc.SendMessage", 1000});
    (void)enc.WriteValue(Realistic(1000));
    count.n = 0;  // the definitions went out with the first pair
    (void)enc.WriteValue(RequestHeader{"pairdeskRpc.SendMessage", 1000});
    (void)enc.WriteValue(Realistic(1000));
    request_size = count.n;

    for (int i = 0; i < kCallers; ++i) {
      echo_near.push_back(client_session_->OpenOutgoingStream().value());
      std::shared_ptr<ByteStream> far = server_session_->AcceptIncomingStream().value();
      std::thread([far] {
        std::vector<uint8_t> buf(65536);
        for (;;) {
          IoResult r = far->Read(buf);
          if (r.n > 0 && !far->Write(std::span<const uint8_t>(buf.data(), r.n)).status.ok()) return;
          if (!r.status.ok()) return;
        }
      }).detach();
    }
  }

  std::shared_ptr<mux::MuxSession> client_session_;
  std::shared_ptr<mux::MuxSession> server_session_;
  std::shared_ptr<CallServer> server_;
};

void BM_Call(benchmark::State& state) {
  Rig& rig = Rig::Get();
  const rpc::WebsocketMessage m = Realistic(state.thread_index());
  for (auto _ : state) {
    int64_t id = -1;
    if (!rig.client->Call("pairdeskRpc.SendMessage", m, &id).ok() || id != m.MsgId) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Call)->UseRealTime();
BENCHMARK(BM_Call)->Threads(kCallers)->UseRealTime();

void BM_RawEcho(benchmark::State& state) {
  Rig& rig = Rig::Get();
  ByteStream& s = *rig.echo_near[static_cast<size_t>(state.thread_index())];
  std::vector<uint8_t> out(rig.request_size, 0x5a);
  std::vector<uint8_t> in(rig.request_size);
  for (auto _ : state) {
    if (!s.Write(out).status.ok() || !ReadFull(s, in).ok()) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEcho)->UseRealTime();
BENCHMARK(BM_RawEcho)->Threads(kCallers)->UseRealTime();

// Prints the ratio call / echo for one caller and for eight, from the runs' real times.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto ratio = [&](const std::string& call, const std::string& echo) {
      if (!times_.contains(call) || !times_.contains(echo)) return;
      std::printf("%s / %s = %.2f (goal <= 1.5)\n", call.c_str(), echo.c_str(), times_[call] / times_[echo]);
    };
    ratio("BM_Call/real_time", "BM_RawEcho/real_time");
    ratio("BM_Call/real_time/threads:8", "BM_RawEcho/real_time/threads:8");
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace
}  // namespace tb::framing

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tb::framing::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
