// Shared by the end-to-end tests: the simulator on a thread of its own, and the run helper that checks
// what every run of the launcher must obey.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "tools/host_sim/launcher_run.h"
#include "tools/host_sim/simulator.h"

namespace tb::host_sim {

inline constexpr const char* kLauncher = TB_LAUNCHER_PATH;

// True when these tests, and so the launcher they run (built with the same flags), are sanitized.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The simulator, serving one connection on a thread of its own; its trace goes to a scratch file
// that is shown when a test fails.
class SimulatorThread {
 public:
  explicit SimulatorThread(const Options& options) {
    auto sim = Simulator::Start(options, trace_.trace());
    EXPECT_TRUE(sim.ok()) << sim.status().text();
    if (!sim.ok()) return;
    sim_ = std::move(sim).value();
    runner_ = std::thread([this] { sim_->Run(); });
  }
  ~SimulatorThread() {
    if (sim_) sim_->Stop();
    if (runner_.joinable()) runner_.join();
    if (::testing::Test::HasFailure())
      (void)std::fprintf(stderr, "--- simulator trace ---\n%s", trace_.Text().c_str());
  }
  SimulatorThread(const SimulatorThread&) = delete;
  SimulatorThread& operator=(const SimulatorThread&) = delete;

  Simulator& sim() { return *sim_; }
  bool ok() const { return sim_ != nullptr; }
  // Waits for the simulator to finish its connection, then returns what it saw.
  Observed Finish() {
    if (runner_.joinable()) runner_.join();
    return sim_->observed();
  }

 private:
  ScratchTrace trace_;  // first: the simulator writes to it until it is destroyed
  std::unique_ptr<Simulator> sim_;
  std::thread runner_;
};

// The rules every run obeys, whatever the host did: it ended by itself within `bound` with status 0,
// wrote nothing to standard error (its panic file, when it made one, is empty), and no secret of its link
// reached the log or the panic file.
inline void ExpectSoundRun(const testing::LauncherRun& run, std::chrono::milliseconds bound) {
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.exited) << (run.killed_at_bound
                                  ? "still running after " + std::to_string(bound.count()) + " ms"
                                  : testing::Summary(run));
  EXPECT_EQ(run.signal, 0) << testing::Summary(run);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.panic, "") << "the launcher wrote to standard error";
  // One panic file for a run that reached the log's Init, none for a link refused before it.
  EXPECT_LE(run.panic_files.size(), 1U);
  for (const std::string& leak : run.leaked_secrets) ADD_FAILURE() << "secret leaked: " << leak;
}

// Runs the launcher with `link` (the simulator's own when empty) and checks the rules every run obeys.
inline testing::LauncherRun RunAgainst(Simulator& sim, std::chrono::milliseconds bound,
                                       const std::string& link = "") {
  testing::LauncherRun run = testing::RunLauncher(kLauncher, link.empty() ? sim.url() : link, bound);
  ExpectSoundRun(run, bound);
  if (::testing::Test::HasFailure()) (void)std::fprintf(stderr, "--- launcher log ---\n%s", run.log.c_str());
  return run;
}

}  // namespace tb::host_sim
