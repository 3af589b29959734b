// Test-only carrier, POSIX side: socketpair(2). The program's operating-system calls live in
// platform/; this helper serves the module's tests and benchmarks alone and never ships in the
// launcher.
#include "framework/mux/testing/socket_pair.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace tb::mux::testing {
namespace {

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";

using SteadyClock = std::chrono::steady_clock;

// A deadline kept as steady-clock nanoseconds since the epoch, 0 for none, so that another thread
// may change it while a call waits.
int64_t DeadlineNs(std::optional<SteadyClock::time_point> deadline) {
  return deadline ? std::max<int64_t>(deadline->time_since_epoch().count(), 1) : 0;
}

// Waits until the descriptor is ready for `events` or the deadline passes: true when ready (or in
// error, which the following call reports), false on the deadline.
bool WaitReady(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    const int64_t left_ns = deadline_ns - SteadyClock::now().time_since_epoch().count();
    if (left_ns <= 0) return false;
    pollfd p{fd, events, 0};
    // Rounded up, so that the wait never ends before the deadline.
    const int ms = static_cast<int>(std::min<int64_t>((left_ns + 999'999) / 1'000'000, 60'000));
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
}

Status ErrnoStatus(const char* context, int error_number) {
  char buf[256];
  const char* msg = strerror_r(error_number, buf, sizeof buf);
  return Status::Error(std::string(context) + ": " + msg);
}

class SocketEnd final : public ByteStream {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  SocketEnd(const SocketEnd&) = delete;  // owns the descriptor
  SocketEnd& operator=(const SocketEnd&) = delete;
  ~SocketEnd() override { ::close(fd_); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    for (;;) {
      if (closed_.load()) return {0, Status::Error(kClosedText)};
      const int64_t deadline_ns = read_deadline_ns_.load();
      // With a deadline the socket is never waited on inside recv, only in poll, which times out;
      // data already there is taken without a poll.
      ssize_t r = ::recv(fd_, buf.data(), buf.size(), deadline_ns != 0 ? MSG_DONTWAIT : 0);
      if (r > 0) return {static_cast<size_t>(r), Status::Ok()};
      if (r == 0) return {0, closed_.load() ? Status::Error(kClosedText) : Status::Eof()};
      if (errno == EINTR) continue;
      if (deadline_ns != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd_, POLLIN, deadline_ns)) return {0, Status::Timeout(kTimeoutText)};
        continue;
      }
      return {0, ErrnoStatus("read", errno)};
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, Status::Error(kClosedText)};
      const int64_t deadline_ns = write_deadline_ns_.load();
      // With a deadline the socket is never waited on inside send, only in poll, which times out.
      const int flags = MSG_NOSIGNAL | (deadline_ns != 0 ? MSG_DONTWAIT : 0);
      ssize_t r = ::send(fd_, data.data() + done, data.size() - done, flags);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (deadline_ns != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd_, POLLOUT, deadline_ns)) return {done, Status::Timeout(kTimeoutText)};
        continue;
      }
      return {done, closed_.load() ? Status::Error(kClosedText) : ErrnoStatus("write", errno)};
    }
    return {done, Status::Ok()};
  }

  Status Close() override {
    if (closed_.exchange(true)) return Status::Error(kClosedText);
    // shutdown, not close: it wakes threads blocked on the descriptor, which close would not, and
    // the descriptor stays valid for them until destruction.
    if (::shutdown(fd_, SHUT_RDWR) != 0) return ErrnoStatus("shutdown", errno);
    return Status::Ok();
  }

  void SetReadDeadline(std::optional<SteadyClock::time_point> deadline) override {
    read_deadline_ns_.store(DeadlineNs(deadline));
  }
  void SetWriteDeadline(std::optional<SteadyClock::time_point> deadline) override {
    write_deadline_ns_.store(DeadlineNs(deadline));
  }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> read_deadline_ns_{0};  // for reads that start waiting from now on
  std::atomic<int64_t> write_deadline_ns_{0};
};

}  // namespace

Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ErrnoStatus("socketpair", errno);
  return std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>(
      std::make_unique<SocketEnd>(fds[0]), std::make_unique<SocketEnd>(fds[1]));
}

}  // namespace tb::mux::testing
