/*
 * Gives the Windows tests their environment values, scratch folders, file contents and child
 * processes. Paths are UTF-8 in the interface and are widened just before each wide Win32 call, so
 * a TempFolder path can go straight into ReadWholeFile or RunChild. RunChild finds the child
 * program through ExecutableFolder and builds its command line with QuoteArgument. Setup problems
 * are mostly recorded as non-fatal test failures, after which the helper returns a fallback such
 * as an empty string or -1.
 */
#include "platform/windows/tests/test_util.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace tb::platform::testing {
namespace {

// Deletes a folder tree through the wide API.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      // Following these two entries would recurse into the same folder again or climb into its
      // parent.
      if (name == L"." || name == L"..") continue;
      const std::wstring full = dir + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(full);
      } else {
        DeleteFileW(full.c_str());
      }
    } while (FindNextFileW(find, &data));
    // The search handle must be closed first, since an open one keeps the folder from being
    // removed.
    FindClose(find);
  }
  RemoveDirectoryW(dir.c_str());
}

}  // namespace

std::string RequiredEnv(const char* name) {
  std::optional<std::string> value = GetEnv(name);
  EXPECT_TRUE(value.has_value()) << name << " is not set: run this test through tb_windows_tls_peer";
  return value.value_or("");
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  // Stops before an unpaired last digit: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

TempFolder::TempFolder() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // Shared by all instances, so several folders in one process get different names; the process id
  // separates concurrent runs.
  static int counter = 0;
  // "tb-Zoë-日本" in UTF-16, then the process id and a counter.
  const std::wstring dir = std::wstring(base, n) + L"tb-Zo\u00eb-\u65e5\u672c-" +
                           std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
  CreateDirectoryW(dir.c_str(), nullptr);
  path_ = Narrow(dir);
}

TempFolder::~TempFolder() { RemoveTree(Widen(path_)); }

std::string ReadWholeFile(const std::string& path) {
  OwnedHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string out;
  if (!file.valid()) return out;
  char buf[4096];
  // At the end of the file ReadFile succeeds with a count of 0, which ends the loop; a read error
  // ends it too, keeping what came before.
  DWORD got = 0;
  while (ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  return out;
}

std::string ExecutableFolder() {
  Result<std::string> exe = ExecutablePath();
  EXPECT_TRUE(exe.ok()) << exe.status().text();
  if (!exe.ok()) return "";
  const std::string& path = exe.value();
  // Without a separator, npos + 1 wraps to 0 and the result is empty.
  return path.substr(0, path.find_last_of("\\/") + 1);
}

std::wstring QuoteArgument(const std::wstring& arg) {
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote; the quote itself is escaped.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');
  out.push_back(L'"');
  return out;
}

int64_t RunChild(const std::vector<std::string>& args, StdHandles handles) {
  const std::wstring program = Widen(ExecutableFolder() + "tb_windows_child.exe");
  std::wstring command = QuoteArgument(program);
  for (const std::string& a : args) command += L" " + QuoteArgument(Widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (handles == StdHandles::kNone) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = nullptr;
    startup.hStdError = nullptr;
  }
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into the command line, hence the mutable buffer.
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE,
                      CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "CreateProcess: " << GetLastError();
    return -1;
  }
  OwnedHandle thread(info.hThread);
  OwnedHandle process(info.hProcess);
  if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    TerminateProcess(process.get(), 99);
    ADD_FAILURE() << "child did not end within a minute";
    return -1;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  // Widening from unsigned DWORD keeps exit codes non-negative: 0xFFFFFFFF returns 4294967295,
  // distinct from -1.
  return code;
}

}  // namespace tb::platform::testing
