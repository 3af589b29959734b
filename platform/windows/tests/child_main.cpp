// A small GUI-subsystem program (no console, like the launcher) that the Windows platform tests start.
//
//   tb_windows_child args OUT [more...]       writes its arguments, one a line, and its parent to OUT
//   tb_windows_child orphan OUT               starts "parent-gone OUT <own id>" and ends at once
//   tb_windows_child parent-gone OUT PID      waits until PID has ended, then writes PID and its parent
//                                            to OUT
//   tb_windows_child stderr PANIC ENDING      makes PANIC its standard error as crash capture does, writes
//                                             through every standard-error path, then ends by ENDING:
//                                             exit | access | throw | abort | overflow
//   tb_windows_child stderr-refused PANIC OUT with a SetStdHandle that fails, tries to make PANIC its
//                                             standard error, writes through every standard-error path,
//                                             and writes to OUT whether that failed and whether
//                                             descriptor 2 named a file before and after
//   tb_windows_child confine OUT              confines itself as the launcher does, then tries to start
//                                             "args OUT.grandchild" and writes the report, the process
//                                             limit of its job and whether that start succeeded to OUT
// OUT and PANIC are UTF-8 paths. Exit status 0 unless the ending says otherwise; 10 on misuse.
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/confine.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/testing/crash_endings.h"
#include "platform/windows/win_util.h"

namespace tb::platform::child {

using testing::CrashByOverflow;
using testing::CrashBySegv;
using testing::CrashByThrow;

uint64_t TaskSeven() noexcept { return 7; }

void Append(const std::string& path, const std::string& text) {
  Result<AppendFile> file = AppendFile::Open(path);
  if (file.ok()) (void)file.value().Write(text);
}

std::string ParentLine() {
  const int64_t parent = ParentProcessId();
  Result<std::string> name = ParentProcessName();
  return "parent=" + std::to_string(parent) + ":" + (name.ok() ? name.value() : "unknown") + "\n";
}

// "none" when descriptor 2 names no file: not open, or open on the runtime's "no console" value.
std::string DescriptorTwo() {
  const intptr_t handle = _get_osfhandle(2);
  return handle == -1 || handle == -2 ? "none" : "open";
}

// One line through each way a program reaches standard error: the C stream, std::cerr, descriptor 2
// and the Windows handle.
void WriteThroughEveryStandardErrorPath() {
  (void)std::fprintf(stderr, "through the stderr stream\n");
  std::cerr << "through std::cerr\n";
  const std::string direct = "through descriptor 2\n";
  (void)_write(2, direct.data(), static_cast<unsigned>(direct.size()));
  const std::string handle = "through the standard-error handle\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), handle.data(), static_cast<DWORD>(handle.size()), &written,
            nullptr);
}

int Run(const std::vector<std::string>& args) {
  if (args.size() < 2) return 10;
  const std::string& mode = args[0];
  if (mode == "args") {
    std::string text;
    for (const std::string& a : args) text += a + "\n";
    Append(args[1], text + ParentLine());
    return 0;
  }
  if (mode == "orphan") {
    Result<std::string> self = ExecutablePath();
    if (!self.ok()) return 10;
    std::wstring command = L"\"" + Widen(self.value()) + L"\" parent-gone \"" + Widen(args[1]) + L"\" " +
                           std::to_wstring(GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
      return 10;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
  }
  if (mode == "confine") {
    const std::string report = ConfineProcess({.writable_dir = args[1], .tcp_port = 1}).Text();
    Result<std::string> self = ExecutablePath();
    if (!self.ok()) return 10;
    std::wstring command = L"\"" + Widen(self.value()) + L"\" args \"" + Widen(args[1]) + L".grandchild\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &info) != 0;
    const DWORD error = started ? 0 : GetLastError();
    if (started) {
      WaitForSingleObject(info.hProcess, 30000);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
    }
    // The limits of the job that holds this process, as the system keeps them (null: the caller's job).
    JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
    const bool queried = QueryInformationJobObject(nullptr, JobObjectBasicLimitInformation, &limits,
                                                   sizeof limits, nullptr) != 0;
    const std::string limit = queried && (limits.LimitFlags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0
                                  ? std::to_string(limits.ActiveProcessLimit)
                              : queried ? "none"
                                        : "unknown " + std::to_string(GetLastError());
    Append(args[1], "report=" + report + "\nprocess_limit=" + limit +
                        "\nstarted=" + (started ? "yes" : "no " + std::to_string(error)) + "\n");
    return 0;
  }
  if (mode == "parent-gone" && args.size() >= 3) {
    const auto pid = static_cast<DWORD>(std::stoul(args[2]));
    OwnedHandle parent(OpenProcess(SYNCHRONIZE, FALSE, pid));
    if (parent.valid()) WaitForSingleObject(parent.get(), 30000);
    parent.reset();  // a handle held here would keep nothing alive, but let go before looking
    Append(args[1], "told=" + args[2] + "\n" + ParentLine());
    return 0;
  }
  if (mode == "stderr-refused" && args.size() >= 3) {
    ReplaceSetStdHandleForTesting([](DWORD, HANDLE) -> BOOL {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    });
    Result<AppendFile> panic = AppendFile::Open(args[1]);
    if (!panic.ok()) return 11;
    const std::string before = DescriptorTwo();
    const Status s = panic.value().BecomeStandardError();
    WriteThroughEveryStandardErrorPath();
    Append(args[2], std::string("refused=") + (s.ok() ? "no" : "yes") + "\nbefore=" + before +
                        "\nafter=" + DescriptorTwo() + "\n");
    return 0;
  }
  if (mode == "stderr" && args.size() >= 3) {
    Result<AppendFile> panic = AppendFile::Open(args[1]);
    if (!panic.ok()) return 11;
    if (Status s = panic.value().BecomeStandardError(); !s.ok()) {
      Append(args[1] + ".error", s.text());
      return 12;
    }
    InstallCrashReporter(&TaskSeven);
    WriteThroughEveryStandardErrorPath();
    const std::string& ending = args[2];
    if (ending == "access") CrashBySegv(0);  // the test expects a fault at address 0
    if (ending == "throw") CrashByThrow();
    if (ending == "abort") std::abort();
    if (ending == "overflow") return CrashByOverflow();
    return 0;
  }
  return 10;
}

}  // namespace tb::platform::child

int main(int argc, char** argv) {
  return tb::platform::child::Run(tb::platform::CommandLineArguments(argc, argv));
}
