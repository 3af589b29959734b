/*
 * Plays a fixed script to readers and records what writers send, while a test steers both from
 * outside. Reads wait for ReleaseReads and writes wait while HoldWrites is in force; the two
 * directions share only the mutex, the condition variable and the closed flag. Close ends both
 * kinds of wait.
 */
#include "framework/mux/testing/fake_carrier.h"

#include <algorithm>

namespace tb::mux::testing {
namespace {
constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";
}  // namespace

FakeCarrier::FakeCarrier(std::vector<uint8_t> script, Status end, size_t max_read)
    : script_(std::move(script)), end_(std::move(end)), max_read_(max_read) {}

IoResult FakeCarrier::Read(std::span<uint8_t> buf) {
  MutexLock lock(mu_);
  // The deadline is read afresh after every wake-up: a new one binds a read that already waits.
  while (!reads_released_ && !closed_) {
    // Deadlines matter only before the release; afterwards the loop is skipped and script bytes
    // come back whatever the deadline.
    const auto deadline = read_deadline_;
    if (!deadline) {
      changed_.Wait(lock);
    } else if (std::chrono::steady_clock::now() >= *deadline) {
      ++read_timeouts_;
      return {0, Status::Timeout(kTimeoutText)};
    } else {
      changed_.WaitUntil(lock, *deadline);
    }
  }
  if (closed_) return {0, Status::Error(kClosedText)};
  if (read_pos_ == script_.size()) return {0, end_};
  // A 10-byte script with max_read 3 and an 8-byte buffer comes out as 3, 3, 3 and 1. Reads after
  // that keep returning end_.
  const size_t n = std::min({buf.size(), max_read_, script_.size() - read_pos_});
  std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(read_pos_), n, buf.begin());
  read_pos_ += n;
  return {n, Status::Ok()};
}

IoResult FakeCarrier::Write(std::span<const uint8_t> data) {
  MutexLock lock(mu_);
  // Counted before any waiting, so WaitForWriteCalls can tell a test that a write has arrived and
  // may be held.
  ++write_calls_;
  changed_.NotifyAll();
  const auto deadline = write_deadline_;
  // Fixed on entry, so a later HoldWrites does not change it. Holding with pass_bytes 4 lets 4 of
  // 10 bytes through, or all of a 3-byte write.
  const size_t passed = hold_writes_ ? std::min(pass_bytes_, data.size()) : data.size();
  auto released = [&]() TB_REQUIRES(mu_) { return !hold_writes_ || closed_; };
  if (!deadline) {
    changed_.Wait(lock, released);
  } else if (!changed_.WaitUntil(lock, *deadline, released)) {
    written_.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(passed));
    return {passed, Status::Timeout(kTimeoutText)};
  }
  if (closed_) return {0, Status::Error(kClosedText)};
  // Read after the wait, so a failure set while a write is held applies to that write. Like a
  // close, it reports 0 bytes and records nothing.
  if (!write_failure_.ok()) return {0, write_failure_};
  written_.emplace_back(data.begin(), data.end());
  return {data.size(), Status::Ok()};
}

Status FakeCarrier::Close() {
  MutexLock lock(mu_);
  if (closed_) return Status::Error(kClosedText);
  closed_ = true;
  changed_.NotifyAll();
  return Status::Ok();
}

void FakeCarrier::SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(mu_);
  read_deadline_ = deadline;
  changed_.NotifyAll();
}

void FakeCarrier::SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(mu_);
  // Write takes its copy on entry, so a held write keeps the deadline it started with.
  write_deadline_ = deadline;
}

void FakeCarrier::ReleaseReads() {
  MutexLock lock(mu_);
  reads_released_ = true;
  changed_.NotifyAll();
}

void FakeCarrier::HoldWrites(bool hold, size_t pass_bytes) {
  MutexLock lock(mu_);
  hold_writes_ = hold;
  pass_bytes_ = pass_bytes;
  changed_.NotifyAll();
}

void FakeCarrier::FailWrites(Status failure) {
  MutexLock lock(mu_);
  // Passing an OK status lets writes succeed again.
  write_failure_ = std::move(failure);
}

bool FakeCarrier::WaitForWriteCalls(size_t n, std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  // The count runs from construction, so after two writes a test waits for 3 to catch the next
  // one.
  return changed_.WaitFor(lock, timeout, [&]() TB_REQUIRES(mu_) { return write_calls_ >= n; });
}

size_t FakeCarrier::write_calls() {
  MutexLock lock(mu_);
  return write_calls_;
}

std::vector<std::vector<uint8_t>> FakeCarrier::written() {
  MutexLock lock(mu_);
  return written_;
}

size_t FakeCarrier::read_timeouts() {
  MutexLock lock(mu_);
  return read_timeouts_;
}

}  // namespace tb::mux::testing
