// A scripted carrier for tests that need control the kernel does not give: reads of fixed bytes in
// small pieces ending with a chosen status, writes that can be held back or made to fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "common/base/byte_stream.h"
#include "common/base/status.h"

namespace tb::mux::testing {

class FakeCarrier final : public ByteStream {
 public:
  // Reads hand out `script` in pieces of at most max_read bytes once ReleaseReads() was called,
  // then 0 bytes with `end`. Until released (or closed) a Read blocks.
  FakeCarrier(std::vector<uint8_t> script, Status end, size_t max_read = 3);

  IoResult Read(std::span<uint8_t> buf) override;
  // Records every frame; blocks while writes are held; fails once FailWrites was called.
  IoResult Write(std::span<const uint8_t> data) override;
  // Wakes blocked calls, which then fail with "use of closed network connection".
  Status Close() override;

  void ReleaseReads();
  void HoldWrites(bool hold);
  void FailWrites(Status failure);

  // Waits up to `timeout` until at least n Write calls have started; false on timeout.
  bool WaitForWriteCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t write_calls();
  std::vector<std::vector<uint8_t>> written();  // the bytes of each completed Write call

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<uint8_t> script_;
  size_t read_pos_ = 0;
  const Status end_;
  const size_t max_read_;
  bool reads_released_ = false;
  bool hold_writes_ = false;
  Status write_failure_;
  bool closed_ = false;
  size_t write_calls_ = 0;
  std::vector<std::vector<uint8_t>> written_;
};

}  // namespace tb::mux::testing
