#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>

#include "platform/fs.h"
#include "platform/posix/posix_error.h"

namespace tb::platform {

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Status::Error("mkdir: empty path");
  // Walk the components left to right, creating each missing one.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i != path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return PosixError("mkdir " + prefix, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PosixError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Status::Error("mkdir " + path + ": not a directory");
  return Status::Ok();
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return PosixError("open " + path, errno);
  std::vector<DirEntry> entries;
  // readdir is safe here: this stream belongs to this call alone.
  while (dirent* e = ::readdir(dir.get())) {  // NOLINT(concurrency-mt-unsafe)
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st {};
      const std::string full = std::string(path).append("/").append(name);
      is_dir = ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), is_dir});
  }
  return entries;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return PosixError("open " + path, errno);
  return AppendFile(fd);
}

Status AppendFile::Close() {
  if (handle_ == kInvalid) return Status::Ok();
  const int fd = static_cast<int>(handle_);
  handle_ = kInvalid;
  // The descriptor is released even when close reports an error (EINTR included): never retried.
  if (::close(fd) != 0) return PosixError("close", errno);
  return Status::Ok();
}

Result<size_t> AppendFile::WriteSome(std::span<const uint8_t> data) {
  if (handle_ == kInvalid) return Status::Error("write: file is closed");
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return PosixError("write", errno);
  }
}

Result<uint64_t> AppendFile::Size() {
  if (handle_ == kInvalid) return Status::Error("fstat: file is closed");
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return PosixError("fstat", errno);
  return static_cast<uint64_t>(st.st_size);
}

Status AppendFile::Truncate(uint64_t size) {
  if (handle_ == kInvalid) return Status::Error("ftruncate: file is closed");
  for (;;) {
    if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) == 0) return Status::Ok();
    if (errno != EINTR) return PosixError("ftruncate", errno);
  }
}

Status AppendFile::BecomeStandardError() {
  if (handle_ == kInvalid) return Status::Error("dup2: file is closed");
  // Descriptor 2 now names the file, so stderr (the C stream, and std::cerr on top of it) follows.
  (void)std::fflush(stderr);
  if (::dup2(static_cast<int>(handle_), STDERR_FILENO) < 0) return PosixError("dup2", errno);
  return Status::Ok();
}

namespace {

// Whether standard output took the last text in time: after a drop, texts get no wait until one goes
// through again.
enum class StdoutFlow { kFlowing, kStuck };
std::atomic<StdoutFlow> g_stdout_flow{StdoutFlow::kFlowing};

}  // namespace

void WriteStdout(std::string_view text) {
  using Clock = std::chrono::steady_clock;
  const bool stuck = g_stdout_flow.load(std::memory_order_relaxed) == StdoutFlow::kStuck;
  const Clock::time_point deadline =
      Clock::now() + (stuck ? std::chrono::milliseconds(0) : kStdoutWriteBound);
  while (!text.empty()) {
    // Room first: a pipe that reports POLLOUT takes a write of up to PIPE_BUF bytes without blocking
    // (unless another writer of the same pipe fills it in between).
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) {
      g_stdout_flow.store(StdoutFlow::kStuck, std::memory_order_relaxed);
      return;
    }
    if (rc < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) return;  // no output, or no reader
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), std::min<size_t>(text.size(), PIPE_BUF));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
  g_stdout_flow.store(StdoutFlow::kFlowing, std::memory_order_relaxed);
}

}  // namespace tb::platform
