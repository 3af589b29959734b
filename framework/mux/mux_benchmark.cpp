// Throughput and latency of the multiplexed session over a socketpair, each against the raw
// socketpair measured in the same run. After the runs a table of ratios is printed:
//   one stream, 64 MiB:   session throughput / raw throughput        goal >= 0.8
//   eight streams:        aggregate throughput / raw, and fairness    no stream starved
//   ping-pong:            session round trip / raw round trip        goal <= 2
// On a shared machine run it with --benchmark_repetitions=5: the ratios then use the medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "framework/mux/mux.h"
#include "platform/testing/socket_pair.h"

namespace tb::mux {
namespace {

constexpr size_t kTotalBytes = 64u << 20;
constexpr size_t kReadBuffer = 65536;

struct Carriers {
  std::shared_ptr<ByteStream> a, b;
};

// The session's carrier: the tests' socket pair, with read and write deadlines.
Carriers MakeCarriers() {
  auto pair = platform::testing::MakeSocketPair();
  if (!pair.ok()) std::abort();
  return {std::move(pair.value().first), std::move(pair.value().second)};
}

// The baseline: one end of a socketpair read and written with plain blocking recv and send, nothing
// else (no deadlines, no wake-ups).
class PlainSocket final : public ByteStream {
 public:
  explicit PlainSocket(int fd) : fd_(fd) {}
  PlainSocket(const PlainSocket&) = delete;  // owns the descriptor
  PlainSocket& operator=(const PlainSocket&) = delete;
  ~PlainSocket() override { ::close(fd_); }
  IoResult Read(std::span<uint8_t> buf) override {
    const ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
    if (r <= 0) return {0, Status::Eof()};
    return {static_cast<size_t>(r), Status::Ok()};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    for (size_t done = 0; done < data.size();) {
      const ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r < 0) return {done, Status::Error("send failed")};
      done += static_cast<size_t>(r);
    }
    return {data.size(), Status::Ok()};
  }
  Status Close() override {
    return ::shutdown(fd_, SHUT_RDWR) == 0 ? Status::Ok() : Status::Error("shutdown");
  }

 private:
  const int fd_;
};

Carriers MakePlainCarriers() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {std::make_shared<PlainSocket>(fds[0]), std::make_shared<PlainSocket>(fds[1])};
}

// A connected client/server session pair and one stream opened by the client.
struct MuxLink {
  std::shared_ptr<MuxSession> client, server;
  std::shared_ptr<MuxStream> near, far;  // near: client end, far: server end

  explicit MuxLink(int streams = 1) {
    Carriers c = MakeCarriers();
    client = NewClientSession(c.a).value();
    server = NewServerSession(c.b).value();
    for (int i = 0; i < streams; ++i) {
      near_ends.push_back(client->OpenOutgoingStream().value());
      far_ends.push_back(server->AcceptIncomingStream().value());
    }
    near = near_ends[0];
    far = far_ends[0];
  }
  std::vector<std::shared_ptr<MuxStream>> near_ends, far_ends;
};

void WriteTotal(ByteStream& s, size_t write_size, size_t total, std::atomic<size_t>* progress = nullptr) {
  std::vector<uint8_t> block(write_size, 0x5a);
  for (size_t sent = 0; sent < total;) {
    const size_t n = std::min(write_size, total - sent);
    if (!s.Write(std::span<const uint8_t>(block.data(), n)).status.ok()) std::abort();
    sent += n;
    if (progress) progress->store(sent, std::memory_order_relaxed);
  }
}

// When the first of `progress` reaches `total`, the least advanced one's share of it.
double LeastShare(const std::vector<std::atomic<size_t>>& progress, size_t total) {
  size_t least = total;
  for (const auto& p : progress) least = std::min(least, p.load(std::memory_order_relaxed));
  return static_cast<double>(least) / static_cast<double>(total);
}

void ReadTotal(ByteStream& s, size_t total, std::atomic<size_t>* progress = nullptr) {
  std::vector<uint8_t> buf(kReadBuffer);
  for (size_t got = 0; got < total;) {
    IoResult r = s.Read(std::span<uint8_t>(buf.data(), std::min(buf.size(), total - got)));
    if (!r.status.ok()) std::abort();
    got += r.n;
    if (progress) progress->store(got, std::memory_order_relaxed);
  }
}

// ---- One stream, 64 MiB ----

// CPU time of the whole process (every thread), in milliseconds. On a shared machine wall-clock
// throughput depends on what else runs; the CPU spent per byte depends much less on it.
double ProcessCpuMs() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void MoveBytes(benchmark::State& state, ByteStream& sender, ByteStream& receiver) {
  const auto write_size = static_cast<size_t>(state.range(0));
  const double cpu_start = ProcessCpuMs();
  for (auto _ : state) {
    std::thread reader([&] { ReadTotal(receiver, kTotalBytes); });
    WriteTotal(sender, write_size, kTotalBytes);
    reader.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  state.counters["cpu_ms_per_64MiB"] = (ProcessCpuMs() - cpu_start) / static_cast<double>(state.iterations());
}

void BM_RawOneStream(benchmark::State& state) {
  Carriers c = MakePlainCarriers();
  MoveBytes(state, *c.a, *c.b);
}

void BM_MuxOneStream(benchmark::State& state) {
  MuxLink link;
  MoveBytes(state, *link.near, *link.far);
}

BENCHMARK(BM_RawOneStream)->Arg(4096)->Arg(32768)->Arg(262144)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MuxOneStream)->Arg(4096)->Arg(32768)->Arg(262144)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Eight streams at once ----

// Eight writers share one session, 8 MiB each, all let go at the same moment. Fairness: when the
// first stream has delivered all its bytes, how far the least advanced one has got (1.0 = all in
// step, 0 = a stream was starved), and the slowest stream's rate against the fastest's. The reading
// side also depends on how the readers' threads are scheduled; the sending side's share shows what
// the session's send order does. Reported as
// the mean over iterations and the worst iteration.
void BM_MuxEightStreams(benchmark::State& state) {
  constexpr int kStreams = 8;
  constexpr size_t kPerStream = kTotalBytes / kStreams;
  const auto write_size = static_cast<size_t>(state.range(0));
  MuxLink link(kStreams);
  double worst_progress = 1.0;
  double sum_progress = 0;
  double worst_rate_ratio = 1.0;
  double sum_rate_ratio = 0;
  double sum_sent = 0;
  for (auto _ : state) {
    std::vector<std::atomic<size_t>> progress(kStreams);
    std::vector<std::atomic<size_t>> sent(kStreams);
    std::atomic<int> writers_finished{0};
    std::atomic<double> first_write_min_sent{-1.0};
    std::vector<double> finish_seconds(kStreams);
    std::atomic<int> finished{0};
    std::atomic<double> first_finish_min_progress{-1.0};
    std::latch go(2 * kStreams + 1);
    std::chrono::steady_clock::time_point start;
    std::vector<std::thread> threads;
    for (int i = 0; i < kStreams; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        WriteTotal(*link.near_ends[i], write_size, kPerStream, &sent[i]);
        if (writers_finished.fetch_add(1) == 0) first_write_min_sent.store(LeastShare(sent, kPerStream));
      });
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        ReadTotal(*link.far_ends[i], kPerStream, &progress[i]);
        finish_seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (finished.fetch_add(1) == 0) first_finish_min_progress.store(LeastShare(progress, kPerStream));
      });
    }
    start = std::chrono::steady_clock::now();
    go.arrive_and_wait();
    for (auto& t : threads) t.join();
    const double progress_at_first = first_finish_min_progress.load();
    const auto [fastest, slowest] = std::minmax_element(finish_seconds.begin(), finish_seconds.end());
    const double rate_ratio = *fastest / *slowest;
    worst_progress = std::min(worst_progress, progress_at_first);
    worst_rate_ratio = std::min(worst_rate_ratio, rate_ratio);
    sum_progress += progress_at_first;
    sum_sent += first_write_min_sent.load();
    sum_rate_ratio += rate_ratio;
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
  state.counters["progress_at_first_finish_mean"] = sum_progress / n;
  state.counters["progress_at_first_finish_worst"] = worst_progress;
  state.counters["slowest_vs_fastest_mean"] = sum_rate_ratio / n;
  // The same at the sending side: accepted by Write when the first writer was done.
  state.counters["sent_at_first_write_finish_mean"] = sum_sent / n;
  state.counters["slowest_vs_fastest_worst"] = worst_rate_ratio;
}

BENCHMARK(BM_MuxEightStreams)->Arg(32768)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- Ping-pong ----

constexpr size_t kPingSize = 64;

void PingPong(benchmark::State& state, ByteStream& near, ByteStream& far) {
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::vector<uint8_t> buf(kPingSize);
    for (;;) {
      size_t got = 0;
      while (got < kPingSize) {
        IoResult r = far.Read(std::span<uint8_t>(buf.data() + got, kPingSize - got));
        if (!r.status.ok()) return;
        got += r.n;
      }
      if (stop.load()) return;
      if (!far.Write(buf).status.ok()) return;
    }
  });
  std::vector<uint8_t> msg(kPingSize, 0x11);
  std::vector<uint8_t> back(kPingSize);
  for (auto _ : state) {
    if (!near.Write(msg).status.ok()) std::abort();
    if (!ReadFull(near, back).ok()) std::abort();
  }
  stop.store(true);
  (void)near.Write(msg);  // lets the echo thread see the stop flag
  echo.join();
}

void BM_RawPingPong(benchmark::State& state) {
  Carriers c = MakePlainCarriers();
  PingPong(state, *c.a, *c.b);
}

void BM_MuxPingPong(benchmark::State& state) {
  MuxLink link;
  PingPong(state, *link.near, *link.far);
}

BENCHMARK(BM_RawPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MuxPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- Ratios against the raw baselines of the same run ----

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median") results_[r.benchmark_name()] = r;
    }
  }

  void PrintRatios() {
    std::printf("\nRatios against the raw socketpair in this run:\n");
    for (std::string arg : {"4096", "32768", "262144"}) {
      Ratio("one stream throughput, " + arg + "-byte writes", "BM_MuxOneStream/" + arg,
            "BM_RawOneStream/" + arg, "bytes_per_second", ">= 0.80");
      Ratio("one stream CPU time per byte, " + arg + "-byte writes", "BM_MuxOneStream/" + arg,
            "BM_RawOneStream/" + arg, "cpu_ms_per_64MiB", "none (cost)");
    }
    Ratio("eight streams aggregate throughput", "BM_MuxEightStreams/32768", "BM_RawOneStream/32768",
          "bytes_per_second", "none (vs one raw stream)");
    Ratio("ping-pong round trip", "BM_MuxPingPong", "BM_RawPingPong", "", "<= 2.00");
  }

 private:
  // counter "": ratio of real time per iteration; otherwise the ratio of that counter.
  void Ratio(const std::string& what, const std::string& mux, const std::string& raw,
             const std::string& counter, const char* goal) {
    auto m = Find(mux);
    auto r = Find(raw);
    if (!m || !r) return;
    const double ratio = counter.empty() ? m->GetAdjustedRealTime() / r->GetAdjustedRealTime()
                                         : m->counters.at(counter) / r->counters.at(counter);
    std::printf("  %-52s %6.2f  goal %s\n", what.c_str(), ratio, goal);
  }
  // The median over repetitions when the run was repeated (--benchmark_repetitions), else the run.
  const Run* Find(const std::string& prefix) {
    const Run* any = nullptr;
    for (auto& [name, run] : results_) {
      if (name.rfind(prefix, 0) != 0) continue;
      if (run.aggregate_name == "median") return &run;
      any = &run;
    }
    return any;
  }
  std::map<std::string, Run> results_;
};

}  // namespace
}  // namespace tb::mux

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tb::mux::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
