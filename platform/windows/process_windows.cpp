// Process services over Win32: the wide environment and command line, Toolhelp snapshots.
#include <windows.h>
// Must follow windows.h.
#include <shellapi.h>
#include <tlhelp32.h>

#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

// The snapshot entry of a process, when the snapshot can be taken and lists the id.
bool FindProcessEntry(DWORD pid, PROCESSENTRY32W& out) {
  OwnedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap.get(), &e); ok; ok = Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == pid) {
      out = e;
      return true;
    }
  }
  return false;
}

// A handle on the process with this id while it still runs; invalid when it does not (or cannot be
// opened). Waiting with a zero timeout tells a running process from an ended one whose handle is
// still held somewhere, whatever exit code it chose.
OwnedHandle OpenRunningProcess(DWORD pid) {
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process.valid() || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return OwnedHandle();
  return process;
}

}  // namespace

Status HardenProcess() {
  if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return WindowsError("SetDefaultDllDirectories", GetLastError());
  }
  return Status::Ok();
}

std::optional<std::string> GetEnv(const char* name) {
  std::wstring wname = Widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return Narrow(value);
}

std::vector<std::string> CommandLineArguments(int /*argc*/, char** /*argv*/) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wargs = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wargs == nullptr) return args;
  for (int i = 1; i < n; ++i) args.push_back(Narrow(wargs[i]));
  LocalFree(static_cast<HLOCAL>(wargs));
  return args;
}

Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return WindowsError("GetModuleFileName", GetLastError());
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    if (buf.size() >= 32768) return Status::Error("GetModuleFileName: path too long");
    buf.resize(buf.size() * 2);
  }
}

int64_t ProcessId() { return GetCurrentProcessId(); }

int64_t ParentProcessId() {
  PROCESSENTRY32W e{};
  if (!FindProcessEntry(GetCurrentProcessId(), e) || e.th32ParentProcessID == 0) return -1;
  // The snapshot keeps the id of the creator after it has ended: the id stays the parent's, whatever
  // runs under it now.
  return e.th32ParentProcessID;
}

Result<std::string> ParentProcessName() {
  const int64_t parent_id = ParentProcessId();
  if (parent_id <= 0) return Status::Error("no parent");
  // Windows reuses ids: the id names our parent only while a process with it runs that was created
  // before this one.
  OwnedHandle parent = OpenRunningProcess(static_cast<DWORD>(parent_id));
  if (!parent.valid()) return Status::Error("parent has ended");
  FILETIME parent_created{};
  FILETIME own_created{};
  FILETIME unused1{};
  FILETIME unused2{};
  FILETIME unused3{};
  if (!GetProcessTimes(parent.get(), &parent_created, &unused1, &unused2, &unused3) ||
      !GetProcessTimes(GetCurrentProcess(), &own_created, &unused1, &unused2, &unused3)) {
    return WindowsError("GetProcessTimes", GetLastError());
  }
  if (CompareFileTime(&parent_created, &own_created) > 0) return Status::Error("parent id reused");
  PROCESSENTRY32W e{};
  if (!FindProcessEntry(static_cast<DWORD>(parent_id), e)) return Status::Error("process not in snapshot");
  return Narrow(e.szExeFile);
}

Result<std::string> ProcessName(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFF) return Status::Error("invalid process id");
  // The id must name a process that still runs: ids of ended processes are reused.
  if (!OpenRunningProcess(static_cast<DWORD>(pid)).valid()) return Status::Error("no such process");
  PROCESSENTRY32W e{};
  if (!FindProcessEntry(static_cast<DWORD>(pid), e)) return Status::Error("process not in snapshot");
  return Narrow(e.szExeFile);
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace tb::platform
