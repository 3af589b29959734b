#include "base/testing/memory_pipe.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tb::testing {
namespace {

constexpr const char* kClosedPipe = "io: read/write on closed pipe";
constexpr const char* kTimeoutText = "timeout";

// Both directions of one pipe, guarded by one lock.
struct PipeState {
  std::mutex mu;
  std::condition_variable data_or_close;  // signalled on every write and on close
  std::deque<uint8_t> buffered[2];        // buffered[i]: bytes waiting for end i to read
  bool closed = false;
  bool closed_by[2] = {false, false};
};

class PipeEnd final : public ByteStream {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int side) : state_(std::move(state)), side_(side) {}
  ~PipeEnd() override { (void)Close(); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    std::unique_lock lock(state_->mu);
    auto& in = state_->buffered[side_];
    auto ready = [&] { return !in.empty() || state_->closed; };
    if (read_deadline_) {
      if (!state_->data_or_close.wait_until(lock, *read_deadline_, ready)) {
        return {0, Status::Timeout(kTimeoutText)};
      }
    } else {
      state_->data_or_close.wait(lock, ready);
    }
    if (state_->closed_by[side_]) return {0, Status::Error(kClosedPipe)};
    if (in.empty()) return {0, Status::Eof()};
    size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.begin(), n, buf.begin());
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    return {n, Status::Ok()};
  }

  IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return {0, Status::Error(kClosedPipe)};
    auto& out = state_->buffered[1 - side_];
    out.insert(out.end(), data.begin(), data.end());
    state_->data_or_close.notify_all();
    return {data.size(), Status::Ok()};
  }

  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    std::lock_guard lock(state_->mu);
    read_deadline_ = deadline;
    state_->data_or_close.notify_all();  // a waiting read goes on with the new deadline
  }

  Status Close() override {
    std::lock_guard lock(state_->mu);
    if (state_->closed_by[side_]) return Status::Error(kClosedPipe);
    state_->closed_by[side_] = true;
    state_->closed = true;
    state_->data_or_close.notify_all();
    return Status::Ok();
  }

 private:
  std::shared_ptr<PipeState> state_;
  int side_;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_;  // guarded by state_->mu
};

}  // namespace

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryPipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeEnd>(state, 0), std::make_unique<PipeEnd>(state, 1)};
}

}  // namespace tb::testing
