// Costs of the log, against the goals:
//   BM_AcceptedEntry   a D call that is queued: formatting in the producer plus the hand-off (≤ 1 µs)
//   BM_UnwantedEntry   a D call below the minimum level (≤ 5 ns)
//   BM_ConsumerSteps   the consumer's per-entry work (take from the queue, rotation checks, one write)
//   BM_RawWriteLoop    the same lines written with one write(2) each: the baseline for the consumer
// After the run a summary prints each figure with its goal, and the consumer's throughput as a ratio
// of the raw loop's, measured in the same run (goal ≥ 0.8). File writes are noisy on a shared machine;
// for figures worth quoting, interleave repetitions so that both sides see the same load:
//   tb_log_benchmark --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
//                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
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
      writer.Write(*item);
    }
  }
  writer.Close();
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
  }

 private:
  std::map<std::string, double> ns_per_item_;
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
