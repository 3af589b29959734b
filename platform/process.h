// Process-level services of the operating system: environment, executable path, ids and names.
// Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace tb::platform {

// Makes the process safe against what its parent handed it; the launcher's first call, before
// anything opens a file or a socket or loads a library. Call it once, from the main thread, before
// other threads start.
// - POSIX: each of descriptors 0, 1 and 2 that is closed is opened on the null device (so no file or
//   socket opened later takes its number and receives what is meant for standard output or error),
//   and SIGPIPE and SIGXFSZ are ignored (a write to a pipe without reader, or past RLIMIT_FSIZE, fails
//   with an error value instead of killing the process). Library search needs nothing: the launcher
//   carries no RUNPATH, so the loader searches only what the system and the caller's environment name.
// - Windows: a library named without a folder (by this program or inside a system DLL) is then looked
//   for in the system folder only: not beside the exe, which a per-user install puts in a folder that
//   anything running as the user can write to, nor in the working folder or PATH. Missing or invalid
//   standard handles need nothing here: writers treat them as absent.
// Errors: the first step the system refused (the null device cannot be opened, sigaction or
// SetDefaultDllDirectories failed); every step is tried whatever an earlier one gave.
Status HardenProcess();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> GetEnv(const char* name);

// The command-line arguments after the program name, as UTF-8 (argc/argv as main received them; on
// Windows the wide command line is read instead, since argv there is in the ANSI code page).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Full path of the running program's executable file.
Result<std::string> ExecutablePath();

// Id of this process.
int64_t ProcessId();

// Id of the process that created this one, or -1 when it cannot be found. Given even after that
// process has ended, when the id may already name another process: ask ParentProcessName for a name.
int64_t ParentProcessId();

// Executable file name (no folder) of the process that created this one. Fails when that process has
// ended, cannot be inspected, or cannot be found, and on Windows also when its id now names a process
// started after this one (the system reuses the ids of ended processes).
Result<std::string> ParentProcessName();

// Executable file name (no folder) of the running process with this id. Fails when the process does
// not exist, has ended, or cannot be inspected.
Result<std::string> ProcessName(int64_t pid);

// The operating system's id of the calling thread (the kernel thread id on Linux,
// GetCurrentThreadId on Windows).
uint32_t CurrentThreadId();

}  // namespace tb::platform
