// Helpers shared by the Windows platform tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tb::platform::testing {

// The value of an environment variable that the test run must provide; an empty text (and a test
// failure) when it is missing.
std::string RequiredEnv(const char* name);

// Bytes from a text of hexadecimal digit pairs.
std::vector<uint8_t> FromHex(const std::string& hex);

// A fresh folder under the system's temporary folder, removed with everything in it on destruction.
// Its path is UTF-8 and holds non-ASCII letters, so that every use tests the wide-path conversions.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;  // owns the folder on disk
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of a file (UTF-8 path), or an empty vector when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The folder that holds the running test executable, with a trailing backslash.
std::string ExecutableFolder();

// How the child gets its standard handles.
enum class StdHandles {
  kNone,     // none at all (null handles), as when a GUI program is started by the shell
  kDefault,  // whatever CreateProcess passes on by default
};

// Starts tb_windows_child (beside the test executable) with these UTF-8 arguments, waits for it (at
// most a minute) and returns its exit code; -1 when it could not be started or did not end.
int64_t RunChild(const std::vector<std::string>& args, StdHandles handles);

// The command-line form of one argument, as CommandLineToArgvW reads it back.
std::wstring QuoteArgument(const std::wstring& arg);

}  // namespace tb::platform::testing
