// File-system services: paths, folders, and files opened for appending.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace tb::platform {

// The separator that joins path components on this platform.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True when the file system can report on the path (an existing file or folder that this process
// may query); false on any failure, a missing path included.
bool PathExists(const std::string& path);

// Creates the folder and every missing parent (permission bits 0755 where they apply). Succeeds when
// the folder already exists. On Windows the volume part of the path (WindowsVolumePrefixLength) is
// taken as given: only the folders below it are created.
Status CreateDirectories(const std::string& path);

// Length of the part at the start of a Windows path that names a volume rather than a folder, root
// separator included when there is one: nothing of it can be created as a folder. Either separator,
// '\' or '/', is accepted; device and UNC names are matched without regard to letter case.
//   C:  C:\                       drive (drive-relative "C:x" gives 2)
//   \\server\share\              UNC share
//   \\?\C:\  \\.\C:\              drive in the long-path or device namespace
//   \\?\UNC\server\share\        UNC share in the long-path namespace (also \\.\UNC\...)
//   \\?\Volume{guid}\  \\.\pipe\  any other device name in either namespace
//   \                         the root of the current drive
// 0 for a relative path. A form cut short (\\server with no share) is all prefix. Pure text: works
// on any platform, asks no file system.
size_t WindowsVolumePrefixLength(std::string_view path);

struct DirEntry {
  std::string name;  // without the folder
  bool is_directory = false;
};

// The entries of a folder, "." and ".." left out, in no particular order.
Result<std::vector<DirEntry>> ListDirectory(const std::string& path);

// The writes of a file opened for appending, one system call each: what whole writes (AppendWhole)
// are built from. AppendFile is the program's; tests put in files that fail or write short. Not
// thread-safe: one owner at a time.
class WritableFile {
 public:
  virtual ~WritableFile() = default;

  // One write at the end of the file. Returns how many bytes of data it took, which may be fewer than
  // all (a short write: a full disk, a file-size limit, a signal); an error when it took none.
  virtual Result<size_t> WriteSome(std::span<const uint8_t> data) = 0;

  // The file's length in bytes.
  virtual Result<uint64_t> Size() = 0;

  // Cuts the file to `size` bytes (no longer than it is).
  virtual Status Truncate(uint64_t size) = 0;

  // Releases the handle. Its failure is reported, and the handle is gone either way; closing a closed
  // file succeeds.
  virtual Status Close() = 0;
};

// Writes all of data at the end of file, with as many WriteSome calls as it takes. When a call fails
// after part of data went in, the file is cut back to the length it had before data, so that it never
// ends in part of a write; the write's error is returned (with the cut's failure appended, when that
// failed too). Meant for files that only this writer appends to: bytes another writer appended after
// the part are cut with it, so the cut is made only when the file ends with the part. An error also
// when a call takes no bytes without reporting an error ("write: no progress").
Status AppendWhole(WritableFile& file, std::span<const uint8_t> data);

// A file opened write-only for appending: created when missing (bits 0666 where they apply),
// existing content kept, every write lands at the end. Owns its handle; closed on destruction.
class AppendFile final : public WritableFile {
 public:
  static Result<AppendFile> Open(const std::string& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;  // one owner per handle
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() override;

  // One unbuffered, whole write of all of data (AppendWhole).
  Status Write(std::span<const uint8_t> data) { return AppendWhole(*this, data); }
  Status Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }

  Result<size_t> WriteSome(std::span<const uint8_t> data) override;
  Result<uint64_t> Size() override;
  Status Truncate(uint64_t size) override;
  Status Close() override;

  // Makes this file the process's standard error: the standard-error handle or descriptor and the
  // program's own standard-error stream both write here afterwards.
  Status BecomeStandardError();

  bool is_open() const { return handle_ != kInvalid; }

 private:
  using Handle = intptr_t;
  static constexpr Handle kInvalid = -1;
  explicit AppendFile(Handle h) : handle_(h) {}
  Handle handle_ = kInvalid;
};

// How long WriteStdout waits, at most, for standard output to take one text.
inline constexpr std::chrono::milliseconds kStdoutWriteBound{50};

// Writes text to the process's standard output, unbuffered, without letting a slow, stuck or full
// reader delay the caller: it waits at most kStdoutWriteBound for the output to take the text and
// drops what is left then. Once a text has been dropped, later calls wait not at all until the output
// takes one again, so a reader that has stopped costs the run one bound, not one per line. No
// standard output (closed, or on Windows a missing or invalid handle) and a pipe without reader (the
// process ignores SIGPIPE, see HardenProcess) drop the text. The output's own mode is never changed:
// the parent shares it. Any thread.
// POSIX: waits for room with poll, then writes at most PIPE_BUF bytes at a time, so texts up to
// PIPE_BUF go out in one write (lines of two threads do not interleave) and the start of a longer one
// may go out when the rest is dropped. Windows: a file is written at once; a pipe or console is
// written by a thread of its own, which may stay blocked for a reader that never reads.
void WriteStdout(std::string_view text);

}  // namespace tb::platform
