// Test-only carrier, POSIX side: socketpair(2). The program's operating-system calls live in
// platform/; this helper serves the module's tests and benchmarks alone and never ships in the
// launcher.
#include "framework/mux/testing/socket_pair.h"

#include <fcntl.h>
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

// The poll timeout until the deadline (0: none, -1 returned), rounded up so that the wait never ends
// before it; false when it has passed.
bool PollTimeout(int64_t deadline_ns, int& ms) {
  if (deadline_ns == 0) {
    ms = -1;
    return true;
  }
  const int64_t left_ns = deadline_ns - SteadyClock::now().time_since_epoch().count();
  if (left_ns <= 0) return false;
  ms = static_cast<int>(std::min<int64_t>((left_ns + 999'999) / 1'000'000, 60'000));
  return true;
}

// Waits until the descriptor is ready for `events` or the deadline passes: true when ready (or in
// error, which the following call reports), false on the deadline.
bool WaitReady(int fd, short events, int64_t deadline_ns) {
  for (;;) {
    int ms = 0;
    if (!PollTimeout(deadline_ns, ms)) return false;
    pollfd p{fd, events, 0};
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
  SocketEnd(int fd, int kick_read, int kick_write)
      : fd_(fd), kick_read_(kick_read), kick_write_(kick_write) {}
  SocketEnd(const SocketEnd&) = delete;  // owns the descriptors
  SocketEnd& operator=(const SocketEnd&) = delete;
  ~SocketEnd() override {
    ::close(fd_);
    ::close(kick_read_);
    ::close(kick_write_);
  }

  IoResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    // The socket is never waited on inside recv, only in poll, which a deadline ends and a new
    // deadline interrupts. When the last read had to wait, this one most likely will too and
    // starts with the poll (a request and its reply); otherwise data already there is taken without
    // one (a stream of data).
    bool waited = poll_first_.load(std::memory_order_relaxed);
    bool poll_now = waited;
    for (;;) {
      if (closed_.load()) return {0, Status::Error(kClosedText)};
      if (!poll_now) {
        ssize_t r = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          // A full buffer says more is queued: the next read tries recv first again.
          poll_first_.store(waited && static_cast<size_t>(r) < buf.size(), std::memory_order_relaxed);
          return {static_cast<size_t>(r), Status::Ok()};
        }
        if (r == 0) return {0, closed_.load() ? Status::Error(kClosedText) : Status::Eof()};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, ErrnoStatus("read", errno)};
        waited = true;
      }
      poll_now = false;  // after the poll, recv again unless the poll found nothing
      // Announced before the deadline is read: a deadline set after that read sees the waiter and
      // kicks it (both are sequentially consistent).
      read_waiting_.store(true);
      int ms = 0;
      const bool left = PollTimeout(read_deadline_ns_.load(), ms);
      pollfd p[2] = {{fd_, POLLIN, 0}, {kick_read_, POLLIN, 0}};
      const int polled = left ? ::poll(p, 2, ms) : 0;
      read_waiting_.store(false);
      if (polled > 0 && (p[1].revents & POLLIN) != 0) {
        char drain[16];
        while (::read(kick_read_, drain, sizeof drain) > 0) {
        }
      }
      if (polled > 0 && p[0].revents != 0) continue;  // readable, or an error or hang-up recv reports
      if (polled == 0 && !PollTimeout(read_deadline_ns_.load(), ms))
        return {0, Status::Timeout(kTimeoutText)};
      poll_now = true;  // a kick, an interrupted poll or a wait shorter than the deadline: wait again
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, Status::Error(kClosedText)};
      const int64_t deadline_ns = write_deadline_ns_.load();
      // With a deadline the socket is never waited on inside send, only in poll, which times out.
      const int flags = MSG_NOSIGNAL | (deadline_ns != 0 ? MSG_DONTWAIT : 0);
      const ssize_t r = ::send(fd_, data.data() + done, data.size() - done, flags);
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

  // Binds a read that already waits too.
  void SetReadDeadline(std::optional<SteadyClock::time_point> deadline) override {
    read_deadline_ns_.store(DeadlineNs(deadline));
    if (read_waiting_.load()) {
      const char kick = 1;
      (void)!::write(kick_write_, &kick, 1);  // a full pipe already holds a kick
    }
  }
  void SetWriteDeadline(std::optional<SteadyClock::time_point> deadline) override {
    write_deadline_ns_.store(DeadlineNs(deadline));
  }

 private:
  const int fd_;
  const int kick_read_;  // wakes a read waiting in poll when its deadline changes
  const int kick_write_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_waiting_{false};
  std::atomic<bool> poll_first_{false};  // the last read had to wait
  std::atomic<int64_t> read_deadline_ns_{0};
  std::atomic<int64_t> write_deadline_ns_{0};
};

}  // namespace

Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair() {
  int fds[2];
  int kicks[2][2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ErrnoStatus("socketpair", errno);
  for (int i = 0; i < 2; ++i) {
    if (::pipe2(kicks[i], O_NONBLOCK | O_CLOEXEC) != 0) {
      const int error_number = errno;
      for (int j = 0; j < i; ++j) {
        ::close(kicks[j][0]);
        ::close(kicks[j][1]);
      }
      ::close(fds[0]);
      ::close(fds[1]);
      return ErrnoStatus("pipe", error_number);
    }
  }
  return std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>(
      std::make_unique<SocketEnd>(fds[0], kicks[0][0], kicks[0][1]),
      std::make_unique<SocketEnd>(fds[1], kicks[1][0], kicks[1][1]));
}

}  // namespace tb::mux::testing
