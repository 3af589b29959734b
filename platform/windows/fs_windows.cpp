// File services over Win32 wide-character calls: every path is UTF-8 here and UTF-16 for the system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "base/mutex.h"
#include "platform/fs.h"
#include "platform/thread.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

// SetStdHandle of kernel32.dll, resolved once while the program starts. Crash capture depends on it:
// a program that cannot redirect its standard error must not start at all, so a failed lookup stops
// the process here with the reason on whatever standard error it has.
SetStdHandleFunc ResolveSetStdHandle() {
  HMODULE kernel32 = LoadLibraryW(L"kernel32.dll");
  FARPROC found = kernel32 != nullptr ? GetProcAddress(kernel32, "SetStdHandle") : nullptr;
  if (found == nullptr) {
    const DWORD error = GetLastError();
    std::string text =
        kernel32 == nullptr ? "failed to load kernel32.dll" : "failed to find SetStdHandle in kernel32.dll";
    text += ": error " + std::to_string(error) + "\n";
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    if (err != nullptr && err != INVALID_HANDLE_VALUE) {
      WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    ExitProcess(2);
  }
  // Through a pointer to a function without parameters: GetProcAddress's type says nothing.
  return reinterpret_cast<SetStdHandleFunc>(reinterpret_cast<void (*)()>(found));
}

const SetStdHandleFunc kSetStdHandle = ResolveSetStdHandle();
std::atomic<SetStdHandleFunc> g_set_std_handle_replacement{nullptr};  // tests only

BOOL SetStdHandleNow(DWORD which, HANDLE handle) {
  const SetStdHandleFunc replacement = g_set_std_handle_replacement.load();
  return (replacement != nullptr ? replacement : kSetStdHandle)(which, handle);
}

// What RepairStderrStream changed, to be put back when crash capture cannot be turned on.
struct StderrStreamState {
  bool repaired = false;
#if !(defined(_UCRT) || defined(_MSC_VER))
  int file = -1;
  int flag = 0;
#endif
};

// Points the stderr stream at descriptor 2, which already names the panic file.
StderrStreamState RepairStderrStream() {
  StderrStreamState before;
  before.repaired = true;
#if defined(_UCRT) || defined(_MSC_VER)
  // The universal runtime's FILE is opaque, and its freopen gives the stream a descriptor again.
  if (std::freopen("NUL", "wb", stderr) != nullptr && _fileno(stderr) >= 0 && _fileno(stderr) != 2) {
    (void)_dup2(2, _fileno(stderr));
  }
#else
  // msvcrt.dll refuses to freopen a stream that never had a descriptor, but its FILE is public: the
  // stream writes to whatever descriptor it names.
  before.file = stderr->_file;
  before.flag = stderr->_flag;
  stderr->_file = 2;
  stderr->_flag = (stderr->_flag & ~_IOERR) | _IOWRT;
#endif
  return before;
}

// Undoes RepairStderrStream: the stream writes nowhere again.
void UnrepairStderrStream(const StderrStreamState& before) {
  if (!before.repaired) return;
#if defined(_UCRT) || defined(_MSC_VER)
  (void)std::freopen("NUL", "wb", stderr);  // its own descriptor, no longer a copy of the panic file's
#else
  stderr->_file = before.file;
  stderr->_flag = before.flag;
#endif
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }  // NOLINT(performance-no-int-to-ptr)

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool PathExists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Status CreateDirectories(const std::string& path) {
  if (path.empty()) return Status::Error("mkdir: empty path");
  // The drive, share or device at the start is no folder to create (\\server alone names no folder,
  // and asking to create it fails): folders are made from the first one below it, left to right.
  // Separators are ASCII, so the UTF-8 text can be cut anywhere one stands.
  const size_t volume = WindowsVolumePrefixLength(path);
  for (size_t i = volume + 1; i <= path.size(); ++i) {
    if (i != path.size() && !IsSep(path[i])) continue;
    if (IsSep(path[i - 1])) continue;  // a doubled separator: the folder before it is done
    const std::string prefix = path.substr(0, i);
    if (!CreateDirectoryW(Widen(prefix).c_str(), nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED)
        return WindowsError("mkdir " + prefix, err);
    }
  }
  const std::wstring w = Widen(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return WindowsError("mkdir " + path, GetLastError());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error("mkdir " + path + ": not a directory");
  return Status::Ok();
}

Result<std::vector<DirEntry>> ListDirectory(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(Widen(path + "\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return WindowsError("open " + path, GetLastError());
  std::vector<DirEntry> entries;
  do {
    std::string name = Narrow(data.cFileName);
    if (name == "." || name == "..") continue;
    entries.push_back({std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries;
}

Result<AppendFile> AppendFile::Open(const std::string& path) {
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WindowsError("open " + path, GetLastError());
  return AppendFile(reinterpret_cast<intptr_t>(h));
}

Status AppendFile::Close() {
  if (handle_ == kInvalid) return Status::Ok();
  HANDLE h = AsHandle(handle_);
  handle_ = kInvalid;
  if (!CloseHandle(h)) return WindowsError("close", GetLastError());
  return Status::Ok();
}

Result<size_t> AppendFile::WriteSome(std::span<const uint8_t> data) {
  if (handle_ == kInvalid) return Status::Error("write: file is closed");
  const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
  DWORD written = 0;
  if (!WriteFile(AsHandle(handle_), data.data(), chunk, &written, nullptr)) {
    return WindowsError("write", GetLastError());
  }
  return static_cast<size_t>(written);
}

Result<uint64_t> AppendFile::Size() {
  if (handle_ == kInvalid) return Status::Error("GetFileSizeEx: file is closed");
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(handle_), &size)) return WindowsError("GetFileSizeEx", GetLastError());
  return static_cast<uint64_t>(size.QuadPart);
}

Status AppendFile::Truncate(uint64_t size) {
  if (handle_ == kInvalid) return Status::Error("truncate: file is closed");
  // The handle may only append (so that every write lands at the end); cutting needs write access,
  // which a second handle to the same file has for the moment of the cut.
  HANDLE writable =
      ReOpenFile(AsHandle(handle_), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writable == INVALID_HANDLE_VALUE) return WindowsError("ReOpenFile", GetLastError());
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  const BOOL cut = SetFileInformationByHandle(writable, FileEndOfFileInfo, &end, sizeof end);
  const DWORD error = cut ? 0 : GetLastError();
  CloseHandle(writable);
  if (!cut) return WindowsError("SetFileInformationByHandle", error);
  return Status::Ok();
}

Status AppendFile::BecomeStandardError() {
  if (handle_ == kInvalid) return Status::Error("SetStdHandle: file is closed");
  // The C runtime gets a descriptor of its own for the file (on a duplicate handle, so that closing
  // one never closes the other), and descriptor 2 becomes that descriptor.
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), AsHandle(handle_), GetCurrentProcess(), &dup, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return WindowsError("DuplicateHandle", GetLastError());
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(dup), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(dup);
    return Status::Error("_open_osfhandle: no descriptor for the file");
  }
  (void)std::fflush(stderr);
  // Kept to put back should the process handle not follow: then crash capture stays off entirely. A
  // process without standard error has no descriptor 2, or (a GUI program started without handles)
  // one on the runtime's "no console" value -2, which _dup would turn into a duplicate of the
  // thread's pseudo-handle: there is nothing to keep then, and failure leaves descriptor 2 closed.
  const intptr_t stderr_handle = _get_osfhandle(2);
  const int previous = stderr_handle == -1 || stderr_handle == -2 ? -1 : _dup(2);
  if (_dup2(fd, 2) != 0) {
    _close(fd);
    if (previous >= 0) _close(previous);
    return Status::Error("_dup2: descriptor 2 cannot be replaced");
  }
  _close(fd);
  // A GUI program started without standard handles has a stderr stream that the runtime marked
  // unusable (descriptor -2, and an error flag after the first write): repair it.
  StderrStreamState stream_before;
  if (_fileno(stderr) != 2) stream_before = RepairStderrStream();
  std::clearerr(stderr);
  (void)_setmode(2, _O_BINARY);                    // no carriage return added before line feeds
  (void)std::setvbuf(stderr, nullptr, _IONBF, 0);  // cannot fail for an unbuffered stream

  if (!SetStdHandleNow(STD_ERROR_HANDLE, AsHandle(handle_))) {
    const DWORD error = GetLastError();
    // Crash capture stays off, so nothing may reach the panic file: descriptor 2 and the stream go
    // back to what they were, descriptor 2 closed again when the process had none.
    if (previous >= 0) {
      (void)_dup2(previous, 2);
      _close(previous);
    } else {
      _close(2);
    }
    UnrepairStderrStream(stream_before);
    return error != 0 ? WindowsError("SetStdHandle", error) : Status::Error("SetStdHandle failed");
  }
  if (previous >= 0) _close(previous);
  return Status::Ok();
}

void ReplaceSetStdHandleForTesting(SetStdHandleFunc replacement) {
  g_set_std_handle_replacement.store(replacement);
}

namespace {

// Writes all of `text` to `out` with blocking WriteFile calls; stops at the first failure.
void WriteAll(HANDLE out, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD n = static_cast<DWORD>(std::min<size_t>(text.size(), 1U << 20));
    if (!WriteFile(out, text.data(), n, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

// The writer of standard output when it is a pipe or a console. WriteFile on a pipe blocks until the
// reader makes room, and neither overlapped nor non-blocking writes can be had on an inherited
// anonymous pipe without changing it for the parent that shares it. So a thread of its own makes the
// blocking call, and the caller waits for it at most kStdoutWriteBound. A writer stuck on a reader
// that never reads stays stuck until the process ends (it is never joined: the program ends with
// _Exit), and texts that come meanwhile are dropped at once; when it gets through, texts flow again.
class StdoutWriter {
 public:
  // Never destroyed: its thread may still be blocked in WriteFile when the process ends.
  static StdoutWriter& Instance() {
    static auto* const writer = new StdoutWriter();
    return *writer;
  }

  void Write(HANDLE out, std::string_view text) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (writer_ == WriterState::kNone) Start();
    if (writer_ != WriterState::kRunning || text_state_ != TextState::kNone) return;  // dropped
    text_.assign(text.data(), text.size());
    out_ = out;
    text_state_ = TextState::kHandedOver;
    changed_.NotifyAll();
    (void)changed_.WaitFor(lock, kStdoutWriteBound,
                           [this]() TB_REQUIRES(mu_) { return text_state_ == TextState::kNone; });
  }

 private:
  enum class WriterState { kNone, kRunning, kFailed };
  // kNone: the writer is free; kHandedOver: a text waits for it; kWriting: it is in WriteFile.
  enum class TextState { kNone, kHandedOver, kWriting };

  StdoutWriter() = default;

  void Start() TB_REQUIRES(mu_) {
    // A small stack: the thread only copies a text and calls WriteFile.
    Result<Thread> thread =
        StartThread({.name = "standard output writer", .stack_size = size_t{64} * 1024}, [this] { Run(); });
    if (!thread.ok()) {
      writer_ = WriterState::kFailed;  // no writer: texts are dropped rather than risk a blocking write here
      return;
    }
    std::move(thread).value().Detach();
    writer_ = WriterState::kRunning;
  }

  void Run() TB_EXCLUDES(mu_) {
    std::string text;
    for (;;) {
      HANDLE out = nullptr;
      {
        MutexLock lock(mu_);
        changed_.Wait(lock, [this]() TB_REQUIRES(mu_) { return text_state_ == TextState::kHandedOver; });
        text.swap(text_);
        out = out_;
        text_state_ = TextState::kWriting;
      }
      WriteAll(out, text);
      MutexLock lock(mu_);
      text_state_ = TextState::kNone;
      changed_.NotifyAll();
    }
  }

  Mutex mu_;         // guards the hand-over below
  CondVar changed_;  // text_state_ changed
  WriterState writer_ TB_GUARDED_BY(mu_) = WriterState::kNone;
  TextState text_state_ TB_GUARDED_BY(mu_) = TextState::kNone;
  std::string text_ TB_GUARDED_BY(mu_);
  HANDLE out_ TB_GUARDED_BY(mu_) = nullptr;
};

}  // namespace

void WriteStdout(std::string_view text) {
  // Missing or invalid: no standard output, nothing to write.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
  const DWORD type = GetFileType(out);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return;  // not a handle of anything
  if (type == FILE_TYPE_DISK) {
    WriteAll(out, text);  // a file takes the text at once
    return;
  }
  StdoutWriter::Instance().Write(out, text);
}

}  // namespace tb::platform
