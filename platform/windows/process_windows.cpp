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

}  // namespace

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
  if (!FindProcessEntry(GetCurrentProcessId(), e)) return -1;
  return e.th32ParentProcessID;
}

Result<std::string> ProcessName(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFF) return Status::Error("invalid process id");
  // The id must name a process that still runs: ids of ended processes are reused.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process.valid()) return WindowsError("OpenProcess", GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return Status::Error("process has ended");
  PROCESSENTRY32W e{};
  if (!FindProcessEntry(static_cast<DWORD>(pid), e)) return Status::Error("process not in snapshot");
  return Narrow(e.szExeFile);
}

uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

}  // namespace tb::platform
