// Test-only carrier, POSIX side: socketpair(2). The program's operating-system calls live in
// platform/; this helper serves the module's tests and benchmarks alone and never ships in the
// launcher.
#include "framework/mux/testing/socket_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace tb::mux::testing {
namespace {

constexpr const char* kClosedText = "use of closed network connection";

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
      ssize_t r = ::recv(fd_, buf.data(), buf.size(), 0);
      if (r > 0) return {static_cast<size_t>(r), Status::Ok()};
      if (r == 0) return {0, closed_.load() ? Status::Error(kClosedText) : Status::Eof()};
      if (errno == EINTR) continue;
      return {0, ErrnoStatus("read", errno)};
    }
  }

  IoResult Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    while (done < data.size()) {
      if (closed_.load()) return {done, Status::Error(kClosedText)};
      ssize_t r = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (r >= 0) {
        done += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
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

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return ErrnoStatus("socketpair", errno);
  return std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>(
      std::make_unique<SocketEnd>(fds[0]), std::make_unique<SocketEnd>(fds[1]));
}

}  // namespace tb::mux::testing
