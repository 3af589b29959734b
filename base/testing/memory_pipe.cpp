/*
 * Builds a connected pair of in-memory streams over one shared state. A write appends to the other
 * end's queue and wakes the waiting readers, which take what is there. Closing either end stops
 * writes in both directions, but the other end can still read what was buffered before it sees the
 * end of the stream.
 */
#include "base/testing/memory_pipe.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "base/mutex.h"

namespace tb::testing {
namespace {

constexpr const char* kClosedPipe = "io: read/write on closed pipe";
constexpr const char* kTimeoutText = "timeout";

// Both directions of one pipe, guarded by one lock.
struct PipeState {
  Mutex mu;
  // Shared by readers of both ends, and also signalled when a read deadline changes, so a woken
  // reader has to test its own condition again.
  CondVar data_or_close;                              // signalled on every write and on close
  std::deque<uint8_t> buffered[2] TB_GUARDED_BY(mu);  // buffered[i]: bytes waiting for end i to read
  bool closed TB_GUARDED_BY(mu) = false;
  bool closed_by[2] TB_GUARDED_BY(mu) = {false, false};
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  // Dropping an end closes it, so a peer blocked in Read wakes; the error from an earlier explicit
  // Close is ignored.
  ~PipeEnd() override { (void)Close(); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    MutexLock lock(state_->mu);
    auto& in = state_->buffered[side_];
    while (in.empty() && !state_->closed) {
      if (!read_deadline_) {
        state_->data_or_close.Wait(lock);
      } else if (!state_->data_or_close.WaitUntil(lock, *read_deadline_) && in.empty() && !state_->closed) {
        return {0, Status::Timeout(kTimeoutText)};
      }
    }
    // An end that closed itself fails even with bytes still queued. This must precede the empty
    // test, which would report a plain end of stream.
    if (state_->closed_by[side_]) return {0, Status::Error(kClosedPipe)};
    if (in.empty()) return {0, Status::Eof()};
    size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, Status::Ok()};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    MutexLock lock(state_->mu);
    // The queue has no size limit, so a write never waits for the reader.
    if (state_->closed) return {0, Status::Error(kClosedPipe)};
    auto& out = state_->buffered[1 - side_];
    out.insert(out.end(), data.begin(), data.end());
    state_->data_or_close.NotifyAll();
    return {data.size(), Status::Ok()};
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    MutexLock lock(state_->mu);
    read_deadline_ = deadline;
    state_->data_or_close.NotifyAll();  // a waiting read goes on with the new deadline
  }

  Status Close() override {
    MutexLock lock(state_->mu);
    // Tests this side's flag, not the shared one, so each end can close once successfully, in
    // either order.
    if (state_->closed_by[side_]) return Status::Error(kClosedPipe);
    state_->closed_by[side_] = true;
    state_->closed = true;
    state_->data_or_close.NotifyAll();
    return Status::Ok();
  }

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_ TB_GUARDED_BY(state_->mu);
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryPipe() {
  // Each end holds a reference to the state, so they may be destroyed in any order.
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeEnd>(state, 0), std::make_unique<PipeEnd>(state, 1)};
}

}  // namespace tb::testing
