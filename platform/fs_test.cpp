// The volume part of Windows paths: pure text, so tested on every platform. What CreateDirectories
// makes of it on Windows is tested there (platform/windows/tests).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/fs.h"

namespace tb::platform {
namespace {

TEST(WindowsVolumePrefix, EveryPathFormNamesItsVolume) {
  struct Row {
    std::string_view path;
    std::string_view volume;  // the prefix that must not be created as a folder
  };
  const Row rows[] = {
      // Drives.
      {R"(C:\Users\u\AppData\Roaming)", R"(C:\)"},
      {"C:/Users/u", "C:/"},
      {R"(c:\)", R"(c:\)"},
      {"C:", "C:"},
      {"C:relative", "C:"},
      // UNC shares: what folder redirection puts APPDATA on.
      {R"(\\server\share\Users\u\AppData\Roaming\PairDesk\logs)", R"(\\server\share\)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\server\share\)", R"(\\server\share\)"},
      {"//server/share/dir", "//server/share/"},
      {R"(\\server)", R"(\\server)"},
      {R"(\\server\)", R"(\\server\)"},
      {R"(\\)", R"(\\)"},
      {R"(\\10.0.0.5\c$\logs)", R"(\\10.0.0.5\c$\)"},
      // The long-path namespace.
      {R"(\\?\C:\Users\u)", R"(\\?\C:\)"},
      {R"(\\?\C:)", R"(\\?\C:)"},
      {R"(\\?\UNC\server\share\Users\u)", R"(\\?\UNC\server\share\)"},
      {R"(\\?\unc\server\share\x)", R"(\\?\unc\server\share\)"},
      {R"(\\?\UNC\server)", R"(\\?\UNC\server)"},
      {R"(\\?\Volume{0b8f8a5e-1b2c-4d3e-9f00-123456789abc}\dir)",
       R"(\\?\Volume{0b8f8a5e-1b2c-4d3e-9f00-123456789abc}\)"},
      {R"(\\?\)", R"(\\?\)"},
      // The device namespace.
      {R"(\\.\C:\dir)", R"(\\.\C:\)"},
      {R"(\\.\UNC\server\share\dir)", R"(\\.\UNC\server\share\)"},
      {R"(\\.\pipe\name)", R"(\\.\pipe\)"},
      // Servers whose names look like the namespaces without being them.
      {R"(\\?x\share\dir)", R"(\\?x\share\)"},
      {R"(\\.server\share\dir)", R"(\\.server\share\)"},
      {R"(\\server\UNC\dir)", R"(\\server\UNC\)"},
      // The current drive's root, and relative paths.
      {R"(\Users\u)", R"(\)"},
      {"/", "/"},
      {R"(PairDesk\logs)", ""},
      {"1:x", ""},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.path.substr(0, WindowsVolumePrefixLength(row.path)), row.volume) << row.path;
  }
}

}  // namespace
}  // namespace tb::platform
