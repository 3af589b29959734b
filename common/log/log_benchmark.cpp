// Costs of the log, against the goals:
//   BM_AcceptedEntry   a D call that is queued: formatting in the producer plus the hand-off (≤ 1 µs)
//   BM_UnwantedEntry   a D call below the minimum level (≤ 5 ns)
//   BM_ConsumerSteps   the consumer's per-entry work (take from the queue, rotation checks, one write)
//   BM_RawWriteLoop    the same lines written with one write(2) each: the baseline for the consumer
// With the log on (a logger of its own whose consumer thread writes to a real file):
//   BM_LiveSparse      one entry every 200 µs, the pattern of a real run: the producer's wall and CPU
//                      time per call (the consumer's wake-up included) and the process's CPU per entry
//   BM_LiveBurst       bursts of 100 entries while the consumer writes: the producer's wall time per call
//                      and the process's CPU per entry (the consumer's writes included)
//   BM_PlainSparse / BM_PlainEntry   the baselines: snprintf of the same line and one write(2), on the
//                      calling thread, paced alike / back to back
//   BM_PaceOnly        the pacing alone, subtracted from the sparse process CPU figures
// After the run a summary prints each figure with its goal, and the consumer's throughput as a ratio
// of the raw loop's, measured in the same run (goal ≥ 0.8). File writes are noisy on a shared machine;
// for figures worth quoting, interleave repetitions so that both sides see the same load:
//   tb_log_benchmark --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/log/line_format.h"
#include "common/log/log.h"
#include "common/log/log_files.h"
#include "common/log/log_queue.h"
#include "common/log/logger.h"

namespace tb::log {
namespace {

constexpr int kBatch = 1000;  // one queue's worth

std::string ScratchDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tb_log_bench_XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    return std::string(made != nullptr ? made : "/tmp");
  }();
  return dir;
}

// A typical entry of the program, as the RPC client writes it.
void LogTypical(int64_t port, const std::string& sid) {
  D("RpcClient", "Connect to prot:%d success. sid:%s", port, sid);
}

void BM_AcceptedEntry(benchmark::State& state) {
  // The program's own logger; it has no consumer here, so the queue is emptied between batches.
  Logger& logger = processLogger();
  const std::string sid = "3f9a1c0e-77d2-4b8e-9a51-0c2d6e8b1f42";
  int64_t port = 52011;
  int in_batch = 0;
  for (auto _ : state) {
    LogTypical(port++, sid);
    if (++in_batch == kBatch) {
      state.PauseTiming();
      while (logger.TakeQueued()) {
      }
      in_batch = 0;
      state.ResumeTiming();
    }
  }
  while (logger.TakeQueued()) {
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedEntry);

void BM_UnwantedEntry(benchmark::State& state) {
  detail::g_filter.min_level.store(kWarning);
  const std::string sid = "3f9a1c0e";
  int64_t port = 52011;
  for (auto _ : state) {
    LogTypical(port, sid);
    benchmark::DoNotOptimize(port);
  }
  detail::g_filter.min_level.store(0);
  if (processLogger().queued() != 0) state.SkipWithError("an unwanted entry was queued");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnwantedEntry);

// Finished lines of the usual shape and length.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  lines.reserve(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    lines.push_back(formatLog(std::chrono::system_clock::now(), "D", "RpcClient",
                              "client.cpp:88 Connect to prot:" + std::to_string(52000 + i) +
                                  " success. sid:3f9a1c0e-77d2-4b8e-9a51-0c2d6e8b1f42"));
  }
  return lines;
}

void BM_ConsumerSteps(benchmark::State& state) {
  const std::vector<std::string> lines = Lines();
  const auto now = std::chrono::system_clock::now();
  LogQueue queue(kQueueCapacity);
  StopSignal never;
  LogWriter writer(ScratchDir(), "bench", [] { return std::chrono::system_clock::now(); });
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& line : lines) {
      // As a producer leaves it: the line in a buffer with room for the line feed (see appendLogLine).
      LogItem item{kDebug, {}, now};
      item.content.reserve(line.size() + 2);
      item.content = line;
      queue.TryPush(item);
    }
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      std::optional<LogItem> item = queue.PopUnlessStopped(never);
      (void)writer.Write(*item);
    }
  }
  (void)writer.Close();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ConsumerSteps)->MinTime(1.0)->UseRealTime();

void BM_RawWriteLoop(benchmark::State& state) {
  std::vector<std::string> lines = Lines();
  for (std::string& line : lines) line.push_back('\n');
  const std::string path = ScratchDir() + "/raw.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) {
    state.SkipWithError("cannot open the raw file");
    return;
  }
  for (auto _ : state) {
    for (const std::string& line : lines) {
      benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_RawWriteLoop)->MinTime(1.0)->UseRealTime();

// ---- the log on: a logger of its own, with its consumer thread writing to a real file ----

constexpr auto kSparseGap = std::chrono::microseconds(200);  // between entries in a real run
constexpr int kSparseEntries = 3000;
constexpr int kBurst = 100;  // well under the queue's capacity: nothing is dropped
constexpr int kBurstEntries = 20000;

double CpuNs(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}
double ElapsedNs(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// A switched-on logger as the program has after Init with the debug marker present, in a folder of its
// own. Destroying it stops and joins its consumer.
class LiveLog {
 public:
  LiveLog() : logger_(filter_, Options()) { logger_.Init("bench", 0); }
  // The same path as D: the filter, the packed arguments, logForGo.
  template <typename... Args>
  void D(std::string_view tag, LogFormat format, const Args&... args) {
    if (!filter_.Wants(kDebug)) return;
    logger_.logForGo(kDebug, tag, format, MakePrintfArgs(args...));
  }
  Logger& logger() { return logger_; }

 private:
  static LoggerOptions Options() {
    LoggerOptions options;
    options.now = [] { return std::chrono::system_clock::now(); };
    options.logs_dir = [] { return ScratchDir() + "/live"; };
    options.is_debug = [] { return true; };
    options.capture_stderr = false;
    return options;
  }
  detail::Filter filter_;
  Logger logger_;
};

// The plainest equivalent of one entry: the same line made with snprintf and one write(2).
class PlainLog {
 public:
  PlainLog()
      : fd_(::open((ScratchDir() + "/plain.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) {}
  ~PlainLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainLog(const PlainLog&) = delete;  // owns a descriptor
  PlainLog& operator=(const PlainLog&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Entry(int64_t port, const std::string& sid) {
    const auto now = std::chrono::system_clock::now();
    const time_t secs = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    tm local{};
    ::localtime_r(&secs, &local);
    char line[512];
    const int n = std::snprintf(
        line, sizeof line,
        "%02d-%02d %02d:%02d:%02d.%03d %5d %5ld %5d D [%s] %s:%d Connect to prot:%lld success. sid:%s\n",
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms),
        static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)), 1, "RpcClient",
        "log_benchmark.cpp", __LINE__, static_cast<long long>(port), sid.c_str());
    benchmark::DoNotOptimize(::write(fd_, line, static_cast<size_t>(std::min<int>(n, sizeof line - 1))));
  }

 private:
  const int fd_;
};

const std::string kSid = "3f9a1c0e-77d2-4b8e-9a51-0c2d6e8b1f42";

// One entry every 200 µs. The iteration's time is the call alone (manual time); the sleeps between
// calls are not counted, but the process's CPU over the whole run is, divided by the entries: it takes
// in what the consumer spends on its wake-ups and writes (and, on both sides alike, the pacing).
template <typename Sink>
void RunSparse(benchmark::State& state, Sink&& entry, const std::function<void()>& drain) {
  const double process_cpu_start = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  double producer_cpu = 0;
  int64_t port = 52000;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next = std::max(next + kSparseGap, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
    const double cpu0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    entry(port++);
    const auto t1 = std::chrono::steady_clock::now();
    producer_cpu += CpuNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    state.SetIterationTime(ElapsedNs(t0, t1) / 1e9);
  }
  drain();
  const auto entries = static_cast<double>(state.iterations());
  state.counters["producer_cpu_ns"] = producer_cpu / entries;
  state.counters["process_cpu_ns"] = (CpuNs(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start) / entries;
  state.SetItemsProcessed(state.iterations());
}

void BM_LiveSparse(benchmark::State& state) {
  LiveLog log;
  RunSparse(
      state, [&](int64_t port) { log.D("RpcClient", "Connect to prot:%d success. sid:%s", port, kSid); },
      [&] {
        if (!log.logger().WaitForQueuedWritten(std::chrono::seconds(10)))
          state.SkipWithError("entries left unwritten");
      });
}
BENCHMARK(BM_LiveSparse)->Iterations(kSparseEntries)->UseManualTime();

void BM_PlainSparse(benchmark::State& state) {
  PlainLog log;
  if (!log.ok()) {
    state.SkipWithError("cannot open the plain file");
    return;
  }
  RunSparse(
      state, [&](int64_t port) { log.Entry(port, kSid); }, [] {});
}
BENCHMARK(BM_PlainSparse)->Iterations(kSparseEntries)->UseManualTime();

// The pacing alone (sleeps, wake-ups, clock reads), no entry: subtracted from the process CPU per
// entry of the two above, it leaves what the entries themselves cost.
void BM_PaceOnly(benchmark::State& state) {
  RunSparse(
      state, [](int64_t port) { benchmark::DoNotOptimize(port); }, [] {});
}
BENCHMARK(BM_PaceOnly)->Iterations(kSparseEntries)->UseManualTime();

// Bursts of entries while the consumer writes the previous ones. Between bursts the timing pauses
// until the consumer has caught up; the process's CPU counts everything, the waits included.
void BM_LiveBurst(benchmark::State& state) {
  LiveLog log;
  const double process_cpu_start = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  int64_t port = 52000;
  int in_burst = 0;
  for (auto _ : state) {
    log.D("RpcClient", "Connect to prot:%d success. sid:%s", port++, kSid);
    if (++in_burst == kBurst) {
      state.PauseTiming();
      if (!log.logger().WaitForQueuedWritten(std::chrono::seconds(10)))
        state.SkipWithError("entries left unwritten");
      in_burst = 0;
      state.ResumeTiming();
    }
  }
  if (!log.logger().WaitForQueuedWritten(std::chrono::seconds(10)))
    state.SkipWithError("entries left unwritten");
  state.counters["process_cpu_ns"] =
      (CpuNs(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveBurst)->Iterations(kBurstEntries)->UseRealTime();

void BM_PlainEntry(benchmark::State& state) {
  PlainLog log;
  if (!log.ok()) {
    state.SkipWithError("cannot open the plain file");
    return;
  }
  const double process_cpu_start = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
  int64_t port = 52000;
  for (auto _ : state) log.Entry(port++, kSid);
  state.counters["process_cpu_ns"] =
      (CpuNs(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainEntry)->Iterations(kBurstEntries)->UseRealTime();

// Prints the usual table and keeps each benchmark's time per item for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With --benchmark_repetitions the median (reported after the single runs) is the figure kept.
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      if (name.ends_with("_median")) name.resize(name.size() - std::string_view("_median").size());
      const auto items = run.counters.find("items_per_second");
      if (items != run.counters.end() && items->second.value > 0)
        ns_per_item_[name] = 1e9 / items->second.value;
      for (const char* counter : {"producer_cpu_ns", "process_cpu_ns"}) {
        if (const auto it = run.counters.find(counter); it != run.counters.end())
          counters_[name + " " + counter] = it->second.value;
      }
    }
  }

  void PrintSummary() const {
    const auto figure = [this](const std::string& name) {
      const auto it = ns_per_item_.find(name);
      return it == ns_per_item_.end() ? -1.0 : it->second;
    };
    const double accepted = figure("BM_AcceptedEntry");
    const double unwanted = figure("BM_UnwantedEntry");
    const double consumer = figure("BM_ConsumerSteps/min_time:1.000/real_time");
    const double raw = figure("BM_RawWriteLoop/min_time:1.000/real_time");
    std::printf("\nsummary\n");
    std::printf("  accepted entry (producer):  %8.1f ns   goal <= 1000 ns\n", accepted);
    std::printf("  unwanted entry:             %8.2f ns   goal <= 5 ns\n", unwanted);
    std::printf("  consumer per entry:         %8.1f ns\n", consumer);
    std::printf("  raw write(2) per line:      %8.1f ns\n", raw);
    if (consumer > 0 && raw > 0) {
      std::printf("  consumer / raw throughput:  %8.2f     goal >= 0.80\n", raw / consumer);
    }

    // The log on, against snprintf + write(2) on the calling thread, measured in the same run.
    const auto counter = [this](const std::string& key) {
      const auto it = counters_.find(key);
      return it == counters_.end() ? -1.0 : it->second;
    };
    const auto row = [](const char* what, double live, double plain) {
      std::printf("  %-34s %9.0f ns  plain %9.0f ns  ratio %5.2f\n", what, live, plain,
                  plain > 0 ? live / plain : 0.0);
    };
    const std::string sparse = "BM_LiveSparse/iterations:" + std::to_string(kSparseEntries) + "/manual_time";
    const std::string plain_sparse =
        "BM_PlainSparse/iterations:" + std::to_string(kSparseEntries) + "/manual_time";
    const std::string burst = "BM_LiveBurst/iterations:" + std::to_string(kBurstEntries) + "/real_time";
    const std::string plain = "BM_PlainEntry/iterations:" + std::to_string(kBurstEntries) + "/real_time";
    std::printf("\nlog on (consumer writing to a file) vs snprintf + write(2) on the calling thread\n");
    row("sparse, producer wall per call", figure(sparse), figure(plain_sparse));
    row("sparse, producer CPU per call", counter(sparse + " producer_cpu_ns"),
        counter(plain_sparse + " producer_cpu_ns"));
    const double pace =
        counter("BM_PaceOnly/iterations:" + std::to_string(kSparseEntries) + "/manual_time process_cpu_ns");
    row("sparse, process CPU per entry", counter(sparse + " process_cpu_ns") - pace,
        counter(plain_sparse + " process_cpu_ns") - pace);
    std::printf("  (sparse process CPU: less the pacing alone, %.0f ns per entry)\n", pace);
    row("burst, producer wall per call", figure(burst), figure(plain));
    row("burst, process CPU per entry", counter(burst + " process_cpu_ns"),
        counter(plain + " process_cpu_ns"));
  }

 private:
  std::map<std::string, double> ns_per_item_;
  std::map<std::string, double> counters_;  // "<benchmark> <counter>" -> value
};

}  // namespace
}  // namespace tb::log

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tb::log::SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  std::filesystem::remove_all(tb::log::ScratchDir());
  benchmark::Shutdown();
  return 0;
}
