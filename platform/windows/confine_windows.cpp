// Self-confinement on Windows: the process mitigation policies that cost this program nothing, and a
// job object that lets it start no other process.
#include <windows.h>

#include <string>

#include "platform/confine.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

template <typename Policy>
Status SetPolicy(PROCESS_MITIGATION_POLICY which, Policy policy, const char* name) {
  if (!SetProcessMitigationPolicy(which, &policy, sizeof policy)) {
    return WindowsError(std::string("SetProcessMitigationPolicy ") + name, GetLastError());
  }
  return Status::Ok();
}

// A library is then loaded neither from a network share nor from a file marked low integrity (what a
// browser's downloads and sandboxed processes write), and a library named without a folder that the
// system folder holds comes from there, before the program's own folder.
Status LimitImageLoads() {
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY policy{};
  policy.NoRemoteImages = 1;
  policy.NoLowMandatoryLabelImages = 1;
  policy.PreferSystem32Images = 1;
  return SetPolicy(ProcessImageLoadPolicy, policy, "image load");
}

// No legacy extension DLLs: AppInit DLLs, Winsock layered service providers, global window hooks and
// input method editors. A windowless program that only dials the loopback needs none of them.
Status DisableExtensionPoints() {
  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY policy{};
  policy.DisableExtensionPoints = 1;
  return SetPolicy(ProcessExtensionPointDisablePolicy, policy, "extension points");
}

// A use of a handle that is not open (a double close, a stale value an attacker may have made the
// system reuse) raises an exception instead of acting on whatever object holds the number now.
Status CheckHandlesStrictly() {
  PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY policy{};
  policy.RaiseExceptionOnInvalidHandleReference = 1;
  policy.HandleExceptionsPermanentlyEnabled = 1;
  return SetPolicy(ProcessStrictHandleCheckPolicy, policy, "strict handle checks");
}

// Puts the process into a new job that holds at most one process: any attempt to start a program
// (CreateProcess, ShellExecute, a COM server started for us) then fails. The job lives as long as the
// process is in it, so its handle is closed here.
Status AllowNoChildProcess() {
  OwnedHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return WindowsError("CreateJobObject", GetLastError());
  JOBOBJECT_BASIC_LIMIT_INFORMATION limits{};
  limits.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limits.ActiveProcessLimit = 1;
  if (!SetInformationJobObject(job.get(), JobObjectBasicLimitInformation, &limits, sizeof limits)) {
    return WindowsError("SetInformationJobObject", GetLastError());
  }
  if (!AssignProcessToJobObject(job.get(), GetCurrentProcess())) {
    return WindowsError("AssignProcessToJobObject", GetLastError());
  }
  return Status::Ok();
}

}  // namespace

// Left out on purpose: prohibiting dynamic code (security products that inject into processes write
// their hooks as code at run time, and refusing that breaks them or the program), Microsoft-signed
// images only (would refuse those products' own DLLs), and the win32k system-call filter (the system
// DLLs that the program loads bring in user32). Nothing of `needs` applies here: files and sockets
// stay as the user's account allows them.
ConfinementReport ConfineProcess(const ConfinementNeeds& /*needs*/) {
  ConfinementReport report;
  report.steps.push_back({"image load policy", LimitImageLoads()});
  report.steps.push_back({"extension points disabled", DisableExtensionPoints()});
  report.steps.push_back({"strict handle checks", CheckHandlesStrictly()});
  report.steps.push_back({"job without child processes", AllowNoChildProcess()});
  return report;
}

}  // namespace tb::platform
