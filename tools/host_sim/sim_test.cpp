// The simulator as a host for many launchers: connections served side by side, and a trace that never
// holds the host up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/handshake.h"
#include "platform/tls.h"
#include "tools/host_sim/simulator.h"
#include "tools/host_sim/trace.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;

// A sink like a pipe that nobody reads: every write waits until the test opens the gate, then the
// bytes are kept.
class GatedSink {
 public:
  GatedSink() {
    cookie_io_functions_t io{};
    io.write = [](void* self, const char* data, size_t size) -> ssize_t {
      auto* sink = static_cast<GatedSink*>(self);
      std::unique_lock lock(sink->lock_);
      sink->open_cv_.wait(lock, [sink] { return sink->open_; });
      sink->text_.append(data, size);
      return static_cast<ssize_t>(size);
    };
    file_ = fopencookie(this, "w", io);
  }
  ~GatedSink() {
    Open();
    (void)std::fclose(file_);
  }
  GatedSink(const GatedSink&) = delete;  // the FILE points at this object
  GatedSink& operator=(const GatedSink&) = delete;

  std::FILE* file() const { return file_; }
  void Open() {
    std::lock_guard lock(lock_);
    open_ = true;
    open_cv_.notify_all();
  }
  std::string text() {
    std::lock_guard lock(lock_);
    return text_;
  }

 private:
  std::mutex lock_;  // guards open_ and text_
  std::condition_variable open_cv_;
  bool open_ = false;
  std::string text_;
  std::FILE* file_ = nullptr;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos; at = lf + 1)
    lines.push_back(text.substr(at, lf - at));
  return lines;
}

// The host-sim's stdout in a pipe that the test harness stopped reading stalled the simulator after a
// few dozen hand-offs. Now lines beyond the queue's capacity are dropped, counted and reported, and
// what is kept stays in order.
TEST(TraceTest, StalledSinkNeverHoldsUpTheCallerAndDropsAreCounted) {
  GatedSink sink;
  constexpr size_t kCapacity = 8;
  constexpr int kLines = 200;
  {
    Trace trace(sink.file(), kCapacity);
    auto writing = std::async(std::launch::async, [&trace] {
      for (int i = 0; i < kLines; ++i) trace.Line("line " + std::to_string(i));
    });
    ASSERT_EQ(writing.wait_for(milliseconds(5000)), std::future_status::ready)
        << "Line waited for a stalled sink";
    const uint64_t dropped = trace.dropped();
    // One batch in the writer's hands, at most a queue's worth behind it: everything else dropped.
    EXPECT_LE(static_cast<uint64_t>(kLines) - dropped, 2 * kCapacity) << "the queue grew past its capacity";

    sink.Open();
    ASSERT_TRUE(trace.Flush(milliseconds(5000)));
    trace.Line("after");
    ASSERT_TRUE(trace.Flush(milliseconds(5000)));

    const std::vector<std::string> lines = Lines(sink.text());
    const std::regex numbered(R"(^\[host-sim +[0-9]+ ms\] line ([0-9]+)$)");
    const std::regex note(
        R"(^\[host-sim +[0-9]+ ms\] \(([0-9]+) trace lines dropped: the trace's reader fell behind\)$)");
    int last = -1;
    size_t kept = 0;
    uint64_t noted = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      std::smatch m;
      if (std::regex_match(lines[i], m, numbered)) {
        EXPECT_GT(std::stoi(m[1]), last) << "out of order: " << lines[i];
        last = std::stoi(m[1]);
        ++kept;
      } else if (std::regex_match(lines[i], m, note)) {
        noted += std::stoull(m[1]);
      } else {
        ADD_FAILURE() << "unexpected line: " << lines[i];
      }
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("] after")) << lines.back();
    EXPECT_EQ(noted, dropped) << "the note must count every dropped line";
    EXPECT_EQ(kept + dropped, static_cast<size_t>(kLines)) << "every line is either written or counted";
  }
}

// An idle client: one that completed TLS but never sends its tunnel request, or one that connected
// over TCP and never starts TLS at all.
enum class IdleAt { kAfterTls, kBeforeTls };

// A plain TCP connection to the loopback port that sends nothing; closed when dropped.
class SilentTcpClient {
 public:
  explicit SilentTcpClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentTcpClient() {
    if (fd_ >= 0) (void)::close(fd_);
  }
  SilentTcpClient(const SilentTcpClient&) = delete;  // owns a socket
  SilentTcpClient& operator=(const SilentTcpClient&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A simulator serving on a thread of its own, tracing to a scratch file. Run's end is the test's to
// await (running); a test that stops early leaves the destructor to stop the simulator and wait.
class ServingSimulator {
 public:
  // Null, with the failure added to the test, when the simulator cannot start.
  static std::unique_ptr<ServingSimulator> Start(const Options& options) {
    auto serving = std::unique_ptr<ServingSimulator>(new ServingSimulator());
    if (serving->trace_file_ == nullptr) {
      ADD_FAILURE() << "no scratch file for the trace";
      return nullptr;
    }
    serving->trace_ = std::make_unique<Trace>(serving->trace_file_.get());
    auto started = Simulator::Start(options, *serving->trace_);
    if (!started.ok()) {
      ADD_FAILURE() << started.status().text();
      return nullptr;
    }
    serving->sim_ = std::move(started).value();
    serving->running = std::async(std::launch::async, [sim = serving->sim_.get()] { sim->Run(); });
    return serving;
  }
  ~ServingSimulator() {
    if (running.valid() && running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      sim_->Stop();
      running.wait();
    }
  }
  ServingSimulator(const ServingSimulator&) = delete;  // Run holds a pointer to the simulator
  ServingSimulator& operator=(const ServingSimulator&) = delete;

  Simulator& sim() { return *sim_; }

  std::future<void> running;  // Run, ended by Stop or once its connections are served

 private:
  ServingSimulator() = default;

  struct CloseFile {
    void operator()(std::FILE* f) const { (void)std::fclose(f); }
  };
  // Destroyed last to first: Run ended (above), then the simulator, the trace, the file.
  std::unique_ptr<std::FILE, CloseFile> trace_file_{std::tmpfile()};
  std::unique_ptr<Trace> trace_;
  std::unique_ptr<Simulator> sim_;
};

class IdleConnectionTest : public ::testing::TestWithParam<IdleAt> {};

// The host for many launchers at once: an idle client holds its own connection only (the simulator
// gives it 10 s). Served one after another, or with the TLS handshake run in the accept loop, the next
// client's answer waited for that.
TEST_P(IdleConnectionTest, DoesNotHoldUpTheNext) {
  Options options;
  options.connections = 2;
  std::unique_ptr<ServingSimulator> serving = ServingSimulator::Start(options);
  ASSERT_NE(serving, nullptr);
  Simulator& sim = serving->sim();

  platform::TlsClientOptions tls;
  tls.server_name = "localhost";
  const std::string fp = sim.fingerprint();
  tls.check_leaf = [fp](std::span<const uint8_t> der) {
    return rpc::client::CertificateFingerprint(der) == fp ? Status::Ok() : Status::Error("pin");
  };
  std::shared_ptr<platform::TlsConnection> idle;
  std::unique_ptr<SilentTcpClient> silent;
  if (GetParam() == IdleAt::kAfterTls) {
    auto dialled = platform::DialTls("localhost", sim.port(), tls);
    ASSERT_TRUE(dialled.ok()) << dialled.status().text();
    idle = dialled.value();
  } else {
    silent = std::make_unique<SilentTcpClient>(sim.port());
    ASSERT_TRUE(silent->connected());
  }

  const auto begin = std::chrono::steady_clock::now();
  auto next = platform::DialTls("localhost", sim.port(), tls);
  ASSERT_TRUE(next.ok()) << next.status().text();
  next.value()->SetDeadline(begin + milliseconds(5000));
  const std::string request = rpc::client::HandshakeRequest(options.module, sim.token());
  ASSERT_TRUE(
      next.value()->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()}).status.ok());
  auto answer = rpc::client::ReadHandshakeAnswer(*next.value());
  ASSERT_TRUE(answer.ok()) << "no answer while another connection idles: " << answer.status().text();
  EXPECT_TRUE(rpc::client::AnswerAccepted(answer.value().answer));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, milliseconds(5000));

  (void)next.value()->Close();
  if (idle) (void)idle->Close();
  silent.reset();
  ASSERT_EQ(serving->running.wait_for(milliseconds(15000)), std::future_status::ready) << "Run did not end";
  const Observed seen = sim.observed();
  EXPECT_EQ(seen.tls_handshakes, GetParam() == IdleAt::kAfterTls ? 2 : 1);
  EXPECT_EQ(seen.accepted_tunnels, 1);
}

std::string IdleAtName(const ::testing::TestParamInfo<IdleAt>& row) {
  return row.param == IdleAt::kAfterTls ? "AfterTls" : "BeforeTls";
}

INSTANTIATE_TEST_SUITE_P(SimulatorConcurrencyTest, IdleConnectionTest,
                         ::testing::Values(IdleAt::kAfterTls, IdleAt::kBeforeTls), IdleAtName);

// Stop ends Run while several connections are being served, each waiting on its client.
TEST(SimulatorConcurrencyTest, StopEndsEveryLiveConnection) {
  Options options;
  options.connections = 0;
  std::unique_ptr<ServingSimulator> serving = ServingSimulator::Start(options);
  ASSERT_NE(serving, nullptr);
  Simulator& sim = serving->sim();

  platform::TlsClientOptions tls;
  tls.server_name = "localhost";
  tls.check_leaf = [](std::span<const uint8_t>) { return Status::Ok(); };
  std::vector<std::shared_ptr<platform::TlsConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = platform::DialTls("localhost", sim.port(), tls);
    ASSERT_TRUE(c.ok()) << c.status().text();
    clients.push_back(c.value());
  }
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
  while (sim.observed().tls_handshakes < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(sim.observed().tls_handshakes, 3);

  sim.Stop();
  ASSERT_EQ(serving->running.wait_for(milliseconds(5000)), std::future_status::ready)
      << "Run still serves after Stop (the idle clients hold their connections for 10 s)";
}

}  // namespace
}  // namespace tb::host_sim
