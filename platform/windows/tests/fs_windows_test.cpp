// File services on Windows: UTF-8 paths with non-ASCII letters reach the wide API intact, files are
// appended to in binary (no carriage return is added), folders are listed with their kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/windows/tests/test_util.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

using testing::ReadWholeFile;
using testing::TempFolder;

TEST(WindowsFsTest, FoldersWithNonAsciiNamesAreCreatedFoundAndListed) {
  TempFolder temp;
  const std::string nested = temp.path() + "\\caf\u00e9\\\u65e5\u672c\u8a9e/mixed";
  EXPECT_FALSE(PathExists(nested));
  ASSERT_TRUE(CreateDirectories(nested).ok());
  EXPECT_TRUE(PathExists(nested));
  EXPECT_TRUE(CreateDirectories(nested).ok()) << "an existing folder is no failure";

  Result<AppendFile> file = AppendFile::Open(temp.path() + "\\caf\u00e9\\\u00fcber.log");
  ASSERT_TRUE(file.ok()) << file.status().text();
  EXPECT_TRUE(file.value().Close().ok());

  Result<std::vector<DirEntry>> listed = ListDirectory(temp.path() + "\\caf\u00e9");
  ASSERT_TRUE(listed.ok()) << listed.status().text();
  std::vector<std::pair<std::string, bool>> names;
  for (const DirEntry& e : listed.value()) names.emplace_back(e.name, e.is_directory);
  std::sort(names.begin(), names.end());
  const std::vector<std::pair<std::string, bool>> expected = {{"\u00fcber.log", false},
                                                              {"\u65e5\u672c\u8a9e", true}};
  EXPECT_EQ(names, expected);

  // A file in the way of a folder.
  const Status blocked = CreateDirectories(temp.path() + "\\caf\u00e9\\\u00fcber.log\\sub");
  EXPECT_FALSE(blocked.ok());
  EXPECT_FALSE(ListDirectory(temp.path() + "\\missing").ok());
}

// Folders are made only below the volume: a path in the long-path namespace (the form a share
// redirected APPDATA takes as \\?\UNC\server\share\...) must not have "\\?" or its drive created.
TEST(WindowsFsTest, FoldersBelowTheVolumePrefixAreCreated) {
  TempFolder temp;
  ASSERT_GE(temp.path().size(), 3U);
  ASSERT_EQ(temp.path()[1], ':') << temp.path();  // a drive path, to be put in the other namespaces
  for (const std::string& prefix : {std::string(R"(\\?\)"), std::string()}) {
    const std::string nested = prefix + temp.path() + (prefix.empty() ? R"(\plain\a\b)" : R"(\long\a\b)");
    const Status made = CreateDirectories(nested);
    EXPECT_TRUE(made.ok()) << nested << ": " << made.text();
    EXPECT_TRUE(PathExists(nested)) << nested;
    EXPECT_TRUE(CreateDirectories(nested).ok()) << nested << " again";
  }
  // A share's root is taken as given: a share that cannot be reached fails at the first folder below
  // it, not at "\\" or "\\server".
  const Status missing = CreateDirectories(R"(\\no-such-server.invalid\share\PairDesk\logs)");
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.text().starts_with(R"(mkdir \\no-such-server.invalid\share\PairDesk:)"))
      << missing.text();
}

TEST(WindowsFsTest, AppendKeepsContentAndWritesBytesUnchanged) {
  TempFolder temp;
  const std::string path = temp.path() + "\\2024-04-01_m\u00f6d_001.log";
  {
    Result<AppendFile> file = AppendFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.status().text();
    ASSERT_TRUE(file.value().Write("first line\n").ok());
  }
  {
    Result<AppendFile> file = AppendFile::Open(path);
    ASSERT_TRUE(file.ok()) << file.status().text();
    ASSERT_TRUE(file.value().Write("second\nthird\r\n\xff\n").ok());
  }
  EXPECT_EQ(ReadWholeFile(path), "first line\nsecond\nthird\r\n\xff\n");
}

TEST(WindowsFsTest, ClosedFileRefusesWrites) {
  TempFolder temp;
  Result<AppendFile> file = AppendFile::Open(temp.path() + "\\x.log");
  ASSERT_TRUE(file.ok());
  AppendFile moved = std::move(file.value());
  EXPECT_FALSE(file.value().is_open());
  EXPECT_TRUE(moved.is_open());
  EXPECT_TRUE(moved.Close().ok());
  EXPECT_FALSE(moved.Write("late").ok());
  EXPECT_FALSE(AppendFile::Open(temp.path() + "\\no such folder\\x.log").ok());
}

// A failure reads "<context>: <system text> (<code>)", the system's text without its full stop and
// line end; a code the system has no text for shows the fallback.
TEST(WindowsErrorTest, SystemTextIsTrimmedAndCodeFollows) {
  for (const DWORD code : {DWORD{ERROR_FILE_NOT_FOUND}, DWORD{ERROR_ACCESS_DENIED}, DWORD{WSAECONNREFUSED}}) {
    SCOPED_TRACE(code);
    const std::string text = SystemMessage(code, "fallback");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text, "fallback");
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text.back(), ' ') << text;
    EXPECT_EQ(WindowsError("open x", code).text(), "open x: " + text + " (" + std::to_string(code) + ")");
  }
  EXPECT_EQ(SystemMessage(0x2000FFFF, "fallback"), "fallback");  // a customer code: no system text
}

}  // namespace
}  // namespace tb::platform
