// Test-only byte stream pair, POSIX side: socketpair(2).
#include "platform/testing/socket_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/deadline.h"
#include "platform/posix/posix_error.h"

namespace tb::platform::testing {
namespace {

constexpr const char* kClosedText = "use of closed network connection";
constexpr const char* kTimeoutText = "i/o timeout";

// Waits until the descriptor is ready for `events` or the deadline passes: true when ready (or in
// error, which the following call reports), false on the deadline.
bool WaitReady(int fd, short events, const AtomicDeadline& deadline) {
  for (;;) {
    const Deadline d = deadline.Get();
    if (DeadlinePassed(d)) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, WaitTimeoutMs(d));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;
  }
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
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, PosixError("read", errno)};
        waited = true;
      }
      poll_now = false;  // after the poll, recv again unless the poll found nothing
      // Announced before the deadline is read: a deadline set after that read sees the waiter and
      // kicks it (both are sequentially consistent).
      read_waiting_.store(true);
      const Deadline deadline = read_deadline_.Get();
      pollfd p[2] = {{fd_, POLLIN, 0}, {kick_read_, POLLIN, 0}};
      const int polled = DeadlinePassed(deadline) ? 0 : ::poll(p, 2, WaitTimeoutMs(deadline));
      read_waiting_.store(false);
      if (polled > 0 && (p[1].revents & POLLIN) != 0) {
        char drain[16];
        while (::read(kick_read_, drain, sizeof drain) > 0) {
        }
      }
      if (polled > 0 && p[0].revents != 0) continue;  // readable, or an error or hang-up recv reports
      if (polled == 0 && DeadlinePassed(read_deadline_.Get())) return {0, Status::Timeout(kTimeoutText)};
      poll_now = true;  // a kick, an interrupted poll or a wait shorter than the deadline: wait again
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, Status::Error(kClosedText)};
      const bool bounded = write_deadline_.Get().has_value();
      // With a deadline the socket is never waited on inside send, only in poll, which times out.
      const int flags = MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0);
      const ssize_t r = ::send(fd_, data.data() + done, data.size() - done, flags);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitReady(fd_, POLLOUT, write_deadline_)) return {done, Status::Timeout(kTimeoutText)};
        continue;
      }
      return {done, closed_.load() ? Status::Error(kClosedText) : PosixError("write", errno)};
    }
    return {done, Status::Ok()};
  }

  Status Close() override {
    if (closed_.exchange(true)) return Status::Error(kClosedText);
    // shutdown, not close: it wakes threads blocked on the descriptor, which close would not, and
    // the descriptor stays valid for them until destruction.
    if (::shutdown(fd_, SHUT_RDWR) != 0) return PosixError("shutdown", errno);
    return Status::Ok();
  }

  // Binds a read that already waits too.
  void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    read_deadline_.Set(deadline);
    if (read_waiting_.load()) {
      const char kick = 1;
      (void)!::write(kick_write_, &kick, 1);  // a full pipe already holds a kick
    }
  }
  void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override {
    write_deadline_.Set(deadline);
  }

 private:
  const int fd_;
  const int kick_read_;  // wakes a read waiting in poll when its deadline changes
  const int kick_write_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> read_waiting_{false};
  std::atomic<bool> poll_first_{false};  // the last read had to wait
  AtomicDeadline read_deadline_;
  AtomicDeadline write_deadline_;
};

}  // namespace

Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair() {
  int fds[2];
  int kicks[2][2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return PosixError("socketpair", errno);
  for (int i = 0; i < 2; ++i) {
    if (::pipe2(kicks[i], O_NONBLOCK | O_CLOEXEC) != 0) {
      const int error_number = errno;
      for (int j = 0; j < i; ++j) {
        ::close(kicks[j][0]);
        ::close(kicks[j][1]);
      }
      ::close(fds[0]);
      ::close(fds[1]);
      return PosixError("pipe", error_number);
    }
  }
  return std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>(
      std::make_unique<SocketEnd>(fds[0], kicks[0][0], kicks[0][1]),
      std::make_unique<SocketEnd>(fds[1], kicks[1][0], kicks[1][1]));
}

}  // namespace tb::platform::testing
