// A connected pair of in-memory carriers that misbehave the way a real connection may, driven by a
// seeded random generator: reads return random-sized pieces of what is there; writes go out in
// random pieces with short stalls between them; and a write that has a write deadline may time out
// the way TLS does: it reports "i/o timeout" with part of its bytes counted, and the rest stays
// pending inside the carrier, to go out ahead of the next Write's bytes. A session that writes again
// after such a timeout therefore puts the rest of the old frame in front of the new one, and its peer
// receives a corrupted stream.
//
// Every Write is recorded per end, so that a test can check that nothing was written after a failed
// write and that the bytes on the wire are exactly those reported written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "base/status.h"

namespace tb::mux::testing {

// What the carriers do wrong. Percentages are per Write (timeouts: per Write with a write deadline)
// or per piece (stalls).
struct ChaosFaults {
  int split_percent = 50;                          // a write goes out in several pieces
  int stall_percent = 10;                          // a stall follows a piece
  std::chrono::microseconds max_stall{500};        // a stall lasts up to this
  int timeout_percent = 5;                         // a write with a deadline times out, TLS-like
  std::chrono::milliseconds max_timeout_wait{40};  // only deadlines this close are let run out
};

// What one end's writes did, for the invariants a test checks.
struct ChaosWriteRecord {
  size_t write_calls = 0;
  size_t writes_after_failure = 0;  // Write calls made after the first failed one
  std::optional<Status> first_failure;
  size_t reported_until_failure = 0;  // bytes reported written, up to and including the first failure
  size_t wire_bytes = 0;              // bytes this end put where the other end reads them
  size_t timeouts = 0;                // writes that timed out
  size_t overlapping_writes = 0;      // Write calls made while another Write of the end was running
};

class ChaosCarrierPair : public std::enable_shared_from_this<ChaosCarrierPair> {
 public:
  // Both ends share one generator seeded with `seed`. Which thread draws which number depends on
  // the threads' timing, so a seed replays its faults' kinds and sizes, not every interleaving.
  static std::shared_ptr<ChaosCarrierPair> Make(uint64_t seed, ChaosFaults faults);

  // End 0 and end 1: what one writes the other reads, in order. Each end:
  //   Read   blocks for at least one byte, then returns a random-sized piece of what is there;
  //          "EOF" once the pair was closed and everything was read; after its own Close "use of
  //          closed network connection". Honours SetReadDeadline ("i/o timeout", kind kTimeout,
  //          nothing lost).
  //   Write  as described above; fails with "use of closed network connection" once the pair is
  //          closed (also a write stalled at that moment). Bytes left pending by a timeout are
  //          dropped when the pair closes.
  //   Close  closes the pair: wakes every blocked call on either end. A second Close fails.
  // One reader and one writer per end at a time, plus Close from anywhere. Take each end once: the
  // ends keep the pair alive.
  std::shared_ptr<ByteStream> end(int i);

  // Turns stalls and timeouts on or off (splitting stays; with the faults off a write goes out whole
  // whatever its deadline); on at first.
  void SetFaults(bool on) TB_EXCLUDES(mu_);
  // Waits up to `timeout` until no Write runs on either end (one started with the faults on may still
  // be stalled or timing out); false when one still runs.
  bool WaitWritesIdle(std::chrono::milliseconds timeout) TB_EXCLUDES(mu_);
  ChaosWriteRecord record(int i) TB_EXCLUDES(mu_);

  ChaosCarrierPair(uint64_t seed, ChaosFaults faults);  // use Make
  ChaosCarrierPair(const ChaosCarrierPair&) = delete;   // shared by its two ends
  ChaosCarrierPair& operator=(const ChaosCarrierPair&) = delete;

 private:
  class End;
  struct Side {
    std::deque<uint8_t> wire;      // written by this side, waiting for the other side's reads
    std::vector<uint8_t> pending;  // the rest of a timed-out write, sent ahead of the next one
    std::optional<std::chrono::steady_clock::time_point> read_deadline;
    std::optional<std::chrono::steady_clock::time_point> write_deadline;
    bool closed_here = false;  // this end's own Close closed the pair
    int writers = 0;           // Write calls running
    ChaosWriteRecord record;
  };

  IoResult Read(int i, std::span<uint8_t> buf) TB_EXCLUDES(mu_);
  IoResult Write(int i, std::span<const uint8_t> data) TB_EXCLUDES(mu_);
  Status Close(int i) TB_EXCLUDES(mu_);
  void SetReadDeadline(int i, std::optional<std::chrono::steady_clock::time_point> d) TB_EXCLUDES(mu_);
  void SetWriteDeadline(int i, std::optional<std::chrono::steady_clock::time_point> d) TB_EXCLUDES(mu_);

  // Records the outcome of a Write of end i and returns it.
  IoResult Finish(int i, IoResult r) TB_REQUIRES(mu_);
  void Push(int i, std::span<const uint8_t> bytes) TB_REQUIRES(mu_);
  bool Chance(int percent) TB_REQUIRES(mu_);
  size_t Uniform(size_t lo, size_t hi) TB_REQUIRES(mu_);  // in [lo, hi]

  const ChaosFaults faults_;
  Mutex mu_;
  CondVar changed_;  // bytes on a wire, a close, a new deadline
  std::mt19937_64 rng_ TB_GUARDED_BY(mu_);
  bool faults_on_ TB_GUARDED_BY(mu_) = true;
  bool closed_ TB_GUARDED_BY(mu_) = false;
  Side sides_[2] TB_GUARDED_BY(mu_);
};

}  // namespace tb::mux::testing
