/*
 * Joins two ends through a pair of byte queues: a Write appends to its own side's wire, and a Read
 * takes from the other side's. One mutex guards both sides, the generator and the fault switch,
 * and one condition variable serves every kind of wait, so each waiter tests its own condition
 * again after waking. A Write passes its bytes through Push and leaves through Finish, which keeps
 * the per-side record in step with what happened.
 */
#include "framework/mux/testing/chaos_carrier.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace tb::mux::testing {
namespace {

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";

Status ClosedFailure() { return Status::Error(kClosedText); }
Status TimeoutFailure() { return Status::Timeout(kTimeoutText); }

}  // namespace

// Forwards each call with its side index. It holds no stream state, so two objects made for the
// same side act on the same queues, deadlines and record.
class ChaosCarrierPair::End final : public ByteStream {
 public:
  End(std::shared_ptr<ChaosCarrierPair> pair, int side) : pair_(std::move(pair)), side_(side) {}

  IoResult Read(std::span<uint8_t> buf) override { return pair_->Read(side_, buf); }
  IoResult Write(std::span<const uint8_t> data) override { return pair_->Write(side_, data); }
  Status Close() override { return pair_->Close(side_); }
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    pair_->SetReadDeadline(side_, deadline);
  }
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    pair_->SetWriteDeadline(side_, deadline);
  }

 private:
  const std::shared_ptr<ChaosCarrierPair> pair_;
  const int side_;
};

ChaosCarrierPair::ChaosCarrierPair(uint64_t seed, ChaosFaults faults) : faults_(faults), rng_(seed) {}

std::shared_ptr<ChaosCarrierPair> ChaosCarrierPair::Make(uint64_t seed, ChaosFaults faults) {
  return std::make_shared<ChaosCarrierPair>(seed, faults);
}

std::shared_ptr<ByteStream> ChaosCarrierPair::end(int i) {
  // shared_from_this needs the pair to be owned by a shared_ptr already, as Make arranges. The
  // index must be 0 or 1, since it later selects from sides_ unchecked.
  return std::make_shared<End>(shared_from_this(), i);
}

void ChaosCarrierPair::SetFaults(bool on) {
  MutexLock lock(mu_);
  faults_on_ = on;
}

bool ChaosCarrierPair::WaitWritesIdle(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return changed_.WaitFor(
      lock, timeout, [this]() TB_REQUIRES(mu_) { return sides_[0].writers == 0 && sides_[1].writers == 0; });
}

ChaosWriteRecord ChaosCarrierPair::record(int i) {
  MutexLock lock(mu_);
  return sides_[i].record;
}

// The remainder is 0 to 99, so 0 percent never hits and 100 always does. A number is drawn either
// way, which moves the sequence on for later draws.
bool ChaosCarrierPair::Chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }

size_t ChaosCarrierPair::Uniform(size_t lo, size_t hi) {
  // Uniform(1, 5) adds a remainder of 0 to 4 to 1. It needs lo <= hi: with lo one above hi the
  // divisor would be zero.
  return lo + static_cast<size_t>(rng_() % (hi - lo + 1));
}

void ChaosCarrierPair::Push(int i, std::span<const uint8_t> bytes) {
  sides_[i].wire.insert(sides_[i].wire.end(), bytes.begin(), bytes.end());
  // Counts bytes as they reach the wire, so the rest of a timed-out write is counted when a later
  // Write flushes it.
  sides_[i].record.wire_bytes += bytes.size();
  changed_.NotifyAll();
}

IoResult ChaosCarrierPair::Finish(int i, IoResult r) {
  // Each Write must return through here once it has raised writers, or WaitWritesIdle would keep
  // seeing it as running.
  if (--sides_[i].writers == 0) changed_.NotifyAll();
  ChaosWriteRecord& rec = sides_[i].record;
  if (r.status.IsTimeout()) ++rec.timeouts;
  if (rec.first_failure) return r;
  // Added before first_failure is set, so the failing write's own bytes count: 100 bytes written,
  // then 40 of a write that times out, give 140. Later writes return above and leave the total
  // alone.
  rec.reported_until_failure += r.n;
  if (!r.status.ok()) rec.first_failure = r.status;
  return r;
}

IoResult ChaosCarrierPair::Read(int i, std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  MutexLock lock(mu_);
  std::deque<uint8_t>& in = sides_[1 - i].wire;
  // The deadline is read afresh after every wake-up: a new one binds a read that already waits.
  while (in.empty() && !closed_) {
    // Looked at only while the wire is empty, so bytes already there are returned even after the
    // deadline.
    const auto deadline = sides_[i].read_deadline;
    if (!deadline) {
      changed_.Wait(lock);
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      return {0, TimeoutFailure()};
    } else {
      (void)changed_.WaitUntil(lock, *deadline);
    }
  }
  if (sides_[i].closed_here) return {0, ClosedFailure()};
  if (in.empty()) return {0, Status::Eof()};
  // Both limits are at least 1 here, because an empty buffer and an empty wire have returned
  // above. A 10-byte buffer and 4 waiting bytes give 1 to 4.
  const size_t n = Uniform(1, std::min(buf.size(), in.size()));
  std::copy_n(in.begin(), n, buf.begin());
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
  return {n, Status::Ok()};
}

IoResult ChaosCarrierPair::Write(int i, std::span<const uint8_t> data) {
  MutexLock lock(mu_);
  Side& side = sides_[i];
  ++side.record.write_calls;
  // Tested before this call adds itself to writers, so a lone Write is not counted as overlapping.
  if (side.writers > 0) ++side.record.overlapping_writes;
  ++side.writers;
  if (side.record.first_failure) ++side.record.writes_after_failure;
  if (closed_) return Finish(i, {0, ClosedFailure()});
  if (data.empty()) return Finish(i, {0, Status::Ok()});

  // The rest of a record that a timed-out write left behind goes out first, as TLS sends it.
  if (!side.pending.empty()) {
    const std::vector<uint8_t> pending = std::move(side.pending);
    // A moved-from vector has no guaranteed contents, so it is emptied explicitly. The flushed
    // bytes are not part of this write's own count.
    side.pending.clear();
    Push(i, pending);
  }
  const auto deadline = side.write_deadline;
  // A deadline that has passed already fails the write before a byte goes out (with the faults off
  // the write goes out whole whatever its deadline).
  if (faults_on_ && deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Finish(i, {0, TimeoutFailure()});
  }

  auto closed = [this]() TB_REQUIRES(mu_) { return closed_; };
  // Waits until the deadline (or the close), then leaves the bytes from `sent` on pending.
  auto time_out = [&](size_t sent) TB_REQUIRES(mu_) {
    (void)changed_.WaitUntil(lock, *deadline, closed);
    if (closed_) return Finish(i, {sent, ClosedFailure()});
    // If 30 of 100 bytes went out, the last 70 wait for the next Write and n is 30. Both callers
    // have checked that a deadline is set.
    side.pending.assign(data.begin() + static_cast<std::ptrdiff_t>(sent), data.end());
    return Finish(i, {sent, TimeoutFailure()});
  };

  // Chance stands last so that a number is drawn only when a near deadline makes a timeout
  // possible.
  const bool will_time_out = faults_on_ && deadline &&
                             *deadline - std::chrono::steady_clock::now() <= faults_.max_timeout_wait &&
                             Chance(faults_.timeout_percent);
  // A TLS write that times out has handed at least its last record to the connection unsent.
  const size_t cut = will_time_out ? Uniform(0, data.size() - 1) : data.size();
  size_t sent = 0;
  while (sent < cut) {
    const size_t piece = Chance(faults_.split_percent) ? Uniform(1, cut - sent) : cut - sent;
    Push(i, data.subspan(sent, piece));
    sent += piece;
    // Lets the reader take this piece on its own.
    lock.Unlock();
    std::this_thread::yield();
    lock.Lock();
    // The pair may have been closed while the lock was released, so this is tested before anything
    // more is pushed.
    if (closed_) return Finish(i, {sent, ClosedFailure()});
    if (!faults_on_ || !Chance(faults_.stall_percent)) continue;
    // With a max_stall of 500 the stall is 0 to 500 microseconds. Once all bytes are out, a stall
    // reaching past the deadline no longer fails the write.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(Uniform(0, static_cast<size_t>(faults_.max_stall.count())));
    // A stall that outlasts the write deadline ends the write there.
    if (deadline && *deadline <= until && sent < data.size()) return time_out(sent);
    (void)changed_.WaitUntil(lock, until, closed);
    if (closed_) return Finish(i, {sent, ClosedFailure()});
  }
  if (will_time_out) return time_out(cut);
  return Finish(i, {data.size(), Status::Ok()});
}

Status ChaosCarrierPair::Close(int i) {
  MutexLock lock(mu_);
  if (closed_) return ClosedFailure();
  closed_ = true;
  sides_[i].closed_here = true;
  // Only pending bytes are dropped. The wires keep theirs, so the other end can still drain what
  // was sent.
  for (Side& side : sides_) side.pending.clear();
  changed_.NotifyAll();
  return Status::Ok();
}

void ChaosCarrierPair::SetReadDeadline(int i, std::optional<std::chrono::steady_clock::time_point> d) {
  MutexLock lock(mu_);
  sides_[i].read_deadline = d;
  changed_.NotifyAll();
}

void ChaosCarrierPair::SetWriteDeadline(int i, std::optional<std::chrono::steady_clock::time_point> d) {
  MutexLock lock(mu_);
  // No wake-up is needed: Write copies the deadline once, so a new one applies to writes that
  // start later.
  sides_[i].write_deadline = d;
}

}  // namespace tb::mux::testing
