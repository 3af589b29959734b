#include "framework/mux/testing/fake_carrier.h"

#include <algorithm>

namespace tb::mux::testing {
namespace {
constexpr const char* kClosedText = "use of closed network connection";
}

FakeCarrier::FakeCarrier(std::vector<uint8_t> script, Status end, size_t max_read)
    : script_(std::move(script)), end_(std::move(end)), max_read_(max_read) {}

IoResult FakeCarrier::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return reads_released_ || closed_; });
  if (closed_) return {0, Status::Error(kClosedText)};
  if (read_pos_ == script_.size()) return {0, end_};
  const size_t n = std::min({buf.size(), max_read_, script_.size() - read_pos_});
  std::copy_n(script_.begin() + static_cast<std::ptrdiff_t>(read_pos_), n, buf.begin());
  read_pos_ += n;
  return {n, Status::Ok()};
}

IoResult FakeCarrier::Write(std::span<const uint8_t> data) {
  std::unique_lock lock(mu_);
  ++write_calls_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !hold_writes_ || closed_; });
  if (closed_) return {0, Status::Error(kClosedText)};
  if (!write_failure_.ok()) return {0, write_failure_};
  written_.emplace_back(data.begin(), data.end());
  return {data.size(), Status::Ok()};
}

Status FakeCarrier::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Status::Error(kClosedText);
  closed_ = true;
  changed_.notify_all();
  return Status::Ok();
}

void FakeCarrier::ReleaseReads() {
  std::lock_guard lock(mu_);
  reads_released_ = true;
  changed_.notify_all();
}

void FakeCarrier::HoldWrites(bool hold) {
  std::lock_guard lock(mu_);
  hold_writes_ = hold;
  changed_.notify_all();
}

void FakeCarrier::FailWrites(Status failure) {
  std::lock_guard lock(mu_);
  write_failure_ = std::move(failure);
}

bool FakeCarrier::WaitForWriteCalls(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return write_calls_ >= n; });
}

size_t FakeCarrier::write_calls() {
  std::lock_guard lock(mu_);
  return write_calls_;
}

std::vector<std::vector<uint8_t>> FakeCarrier::written() {
  std::lock_guard lock(mu_);
  return written_;
}

}  // namespace tb::mux::testing
