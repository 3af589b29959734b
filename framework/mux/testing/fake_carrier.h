// A scripted carrier for tests that need control the kernel does not give: reads of fixed bytes in
// small pieces ending with a chosen status, writes that can be held back, cut or made to fail, and
// read and write deadlines that end held calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/byte_stream.h"
#include "base/mutex.h"
#include "base/status.h"

namespace tb::mux::testing {

class FakeCarrier final : public ByteStream {
 public:
  // Reads hand out `script` in pieces of at most max_read bytes once ReleaseReads() was called,
  // then 0 bytes with `end`. Until released (or closed) a Read blocks, until its read deadline at most
  // ("i/o timeout", kind kTimeout, nothing lost); a deadline set while it waits binds it too.
  FakeCarrier(std::vector<uint8_t> script, Status end, size_t max_read = 3);

  IoResult Read(std::span<uint8_t> buf) override;
  // Records the bytes of every Write; while writes are held, lets the first `pass_bytes` of HoldWrites
  // through and blocks until released, closed or the write deadline (then n = the bytes let through and
  // "i/o timeout"); fails once FailWrites was called.
  IoResult Write(std::span<const uint8_t> data) override;
  // Wakes blocked calls, which then fail with "use of closed network connection".
  Status Close() override;
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

  void ReleaseReads();
  void HoldWrites(bool hold, size_t pass_bytes = 0);
  void FailWrites(Status failure);

  // Waits up to `timeout` until at least n Write calls have started; false on timeout.
  bool WaitForWriteCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t write_calls();
  // The bytes of each Write call that ended: whole, or the part let through before a timeout.
  std::vector<std::vector<uint8_t>> written();
  // How many Read calls ended with a read deadline's timeout.
  size_t read_timeouts();

 private:
  Mutex mu_;
  CondVar changed_;
  std::vector<uint8_t> script_ TB_GUARDED_BY(mu_);
  size_t read_pos_ TB_GUARDED_BY(mu_) = 0;
  const Status end_;
  const size_t max_read_;
  bool reads_released_ TB_GUARDED_BY(mu_) = false;
  bool hold_writes_ TB_GUARDED_BY(mu_) = false;
  size_t pass_bytes_ TB_GUARDED_BY(mu_) = 0;
  Status write_failure_ TB_GUARDED_BY(mu_);
  bool closed_ TB_GUARDED_BY(mu_) = false;
  size_t write_calls_ TB_GUARDED_BY(mu_) = 0;
  size_t read_timeouts_ TB_GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> read_deadline_ TB_GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> write_deadline_ TB_GUARDED_BY(mu_);
  std::vector<std::vector<uint8_t>> written_ TB_GUARDED_BY(mu_);
};

}  // namespace tb::mux::testing
