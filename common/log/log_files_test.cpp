#include "common/log/log_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <utility>

#include "base/testing/small_stack.h"
#include "common/log/log_test_util.h"

namespace tb::log {
namespace {

using testing::LocalTimePoint;
using testing::ReadFile;
using testing::ReadLines;
using testing::TempDir;

const auto kApril1 = LocalTimePoint(2024, 4, 1, 12, 0, 0);

// newLoggerFile against real folder contents: each row lays out a folder and names the file that the
// next open must create.
TEST(NewLoggerFile, NumbersFromTheFolderContents) {
  struct Row {
    std::string_view what;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::string module;
    std::chrono::system_clock::time_point t;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"empty folder", {}, {}, "mod", kApril1, "2024-04-01_mod_001.log"},
      {"log and gz both count",
       {"2024-04-01_mod_001.log", "2024-04-01_mod_004.gz"},
       {},
       "mod",
       kApril1,
       "2024-04-01_mod_005.log"},
      {"other dates, folders and non-matching names are ignored",
       {"2024-03-31_mod_007.log", "2024-04-02_mod_008.log", "2024-04-01_mod_01.log", "2024-04-01_mod_abc.log",
        "notes.txt", "2024-04-01_mod_002.txt"},
       {"2024-04-01_mod_009.log"},
       "mod",
       kApril1,
       "2024-04-01_mod_001.log"},
      {"panic files do not count for the module",
       {"2024-04-01_mod_panic_002.log", "2024-04-01_mod_001.log"},
       {},
       "mod",
       kApril1,
       "2024-04-01_mod_002.log"},
      {"module files do not count for the panic series",
       {"2024-04-01_mod_003.log", "2024-04-01_mod_panic_001.log"},
       {},
       "mod_panic",
       kApril1,
       "2024-04-01_mod_panic_002.log"},
      {"pattern characters in the module match literally",
       {"2024-04-01_aab_005.log", "2024-04-01_ab_006.log", "2024-04-01_a+b_002.log"},
       {},
       "a+b",
       kApril1,
       "2024-04-01_a+b_003.log"},
      {"more pattern characters",
       {"2024-04-01_x.y_004.log", "2024-04-01_xzy_009.log"},
       {},
       "x.y",
       kApril1,
       "2024-04-01_x.y_005.log"},
      {"the match may sit anywhere in the name",
       {"old-2024-04-01_mod_006.log.bak"},
       {},
       "mod",
       kApril1,
       "2024-04-01_mod_007.log"},
      {"same day of the year, more than 72 hours back",
       {"2024-03-31_mod_005.log"},
       {},
       "mod",
       LocalTimePoint(2025, 4, 1, 9, 0, 0),
       "2025-04-01_mod_001.log"},
      {"dates that do not exist are skipped",
       {"2024-02-30_mod_050.log", "2024-13-01_mod_051.log"},
       {},
       "mod",
       LocalTimePoint(2024, 3, 1, 9, 0, 0),
       "2024-03-01_mod_001.log"},
      {"999 is followed by 1000", {"2024-04-01_mod_999.log"}, {}, "mod", kApril1, "2024-04-01_mod_1000.log"},
      {"four-digit numbers are not seen by the scan",
       {"2024-04-01_mod_999.log", "2024-04-01_mod_1000.log"},
       {},
       "mod",
       kApril1,
       "2024-04-01_mod_1000.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    for (const std::string& name : row.files) dir.Touch(name);
    for (const std::string& name : row.folders) std::filesystem::create_directory(dir.path() / name);
    std::optional<LogFile> file = newLoggerFile(dir.str(), row.module, row.t);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->path, (dir.path() / row.want).string());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / row.want));
  }
}

// The scan's rules, one name at a time: what counts as a numbered file of the module, and what only
// looks like one.
TEST(ScanName, FindsTheFirstNumberedFileOfTheModule) {
  struct Row {
    std::string name;
    std::string module;
    std::optional<std::pair<std::string, int>> want;  // date and number
  };
  const std::string nul("a\0b", 3);
  const std::vector<Row> rows = {
      {"2024-04-01_mod_001.log", "mod", {{"2024-04-01", 1}}},
      {"2024-04-01_mod_999.gz", "mod", {{"2024-04-01", 999}}},
      {"2024-04-01_mod_000.log", "mod", {{"2024-04-01", 0}}},
      // Not anchored: anything before, anything after the extension.
      {"old-2024-04-01_mod_006.log.bak", "mod", {{"2024-04-01", 6}}},
      {"2024-04-01_mod_002.logfile", "mod", {{"2024-04-01", 2}}},
      {"2024-04-01_mod_002.gzip", "mod", {{"2024-04-01", 2}}},
      {"12024-04-01_mod_003.log", "mod", {{"2024-04-01", 3}}},
      // The leftmost match wins, also over a higher number further on.
      {"2024-04-01_mod_004.log 2024-04-02_mod_009.log", "mod", {{"2024-04-01", 4}}},
      // A failed attempt does not hide a match that starts inside it.
      {"2024-04-01_2024-04-03_mod_005.log", "mod", {{"2024-04-03", 5}}},
      {"2024-04-01_mod_2024-04-03_mod_006.gz", "mod", {{"2024-04-03", 6}}},
      // The date's form only; whether it is a real date is decided later.
      {"2024-13-45_mod_007.log", "mod", {{"2024-13-45", 7}}},
      {"0000-00-00_mod_008.log", "mod", {{"0000-00-00", 8}}},
      // Near misses.
      {"2024-04-01_mod_01.log", "mod", std::nullopt},
      {"2024-04-01_mod_0001.log", "mod", std::nullopt},
      {"2024-04-01_mod_1000.log", "mod", std::nullopt},
      {"2024-04-01_mod_abc.log", "mod", std::nullopt},
      {"2024-04-01_mod_002.txt", "mod", std::nullopt},
      {"2024-04-01_mod_002.lo", "mod", std::nullopt},
      {"2024-04-01_mod_002.g", "mod", std::nullopt},
      {"2024-04-01_mod_002.LOG", "mod", std::nullopt},
      {"2024-04-01_mod_002log", "mod", std::nullopt},
      {"2024-04-01-mod_002.log", "mod", std::nullopt},
      {"2024-04-01_mod-002.log", "mod", std::nullopt},
      {"2024-4-01_mod_002.log", "mod", std::nullopt},
      {"2024_04_01_mod_002.log", "mod", std::nullopt},
      {"2024-04-01_MOD_002.log", "mod", std::nullopt},
      {"2024-04-01_mo_002.log", "mod", std::nullopt},
      {"2024-04-01_modd_002.log", "mod", std::nullopt},
      {"2024-04-01__mod_002.log", "mod", std::nullopt},
      {"", "mod", std::nullopt},
      {"2024-04-01_mod_002.l", "mod", std::nullopt},
      // Only ASCII digits: Arabic-Indic and full-width digits are not digits here.
      {"2024-04-01_mod_\xD9\xA1\xD9\xA2\xD9\xA3.log", "mod", std::nullopt},
      {"\xEF\xBC\x92"
       "2024-04-01_mod_002.log",
       "mod",
       {{"2024-04-01", 2}}},
      // The panic series and the module series are told apart by the literal module.
      {"2024-04-01_mod_panic_002.log", "mod", std::nullopt},
      {"2024-04-01_mod_panic_002.log", "mod_panic", {{"2024-04-01", 2}}},
      {"2024-04-01_mod_003.log", "mod_panic", std::nullopt},
      // Characters that mean something in a regular expression stand for themselves.
      {"2024-04-01_a+b_002.log", "a+b", {{"2024-04-01", 2}}},
      {"2024-04-01_aab_002.log", "a+b", std::nullopt},
      {"2024-04-01_ab_002.log", "a+b", std::nullopt},
      {"2024-04-01_x.y_004.log", "x.y", {{"2024-04-01", 4}}},
      {"2024-04-01_xzy_004.log", "x.y", std::nullopt},
      {"2024-04-01_.*_004.log", ".*", {{"2024-04-01", 4}}},
      {"2024-04-01_anything_004.log", ".*", std::nullopt},
      {"2024-04-01_(a|b)[c]{2}^$?_004.log", "(a|b)[c]{2}^$?", {{"2024-04-01", 4}}},
      {"2024-04-01_a_004.log", "(a|b)", std::nullopt},
      {"2024-04-01_\\d_004.log", "\\d", {{"2024-04-01", 4}}},
      {"2024-04-01_5_004.log", "\\d", std::nullopt},
      // Module names beyond ASCII and with control characters are plain bytes too.
      {"2024-04-01_\xE6\x97\xA5\xE5\xBF\x97_010.log", "\xE6\x97\xA5\xE5\xBF\x97", {{"2024-04-01", 10}}},
      {"2024-04-01_" + nul + "_011.log", nul, {{"2024-04-01", 11}}},
      {"2024-04-01_a_011.log", nul, std::nullopt},
      // An empty module: the two separators meet.
      {"2024-04-01__012.log", "", {{"2024-04-01", 12}}},
      {"2024-04-01_x_012.log", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("name \"" + row.name + "\", module \"" + row.module + "\"");
    const std::optional<ScanMatch> got = scanName(row.name, row.module);
    ASSERT_EQ(got.has_value(), row.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->date, row.want->first);
    EXPECT_EQ(got->number, row.want->second);
  }
}

// The scan replaced a search with the regular expression "(\\d{4}-\\d{2}-\\d{2})_" + escaped module +
// "_(\\d{3})\\.(log|gz)"; on short names, where the regular expression library copes, both must find
// the same date and number for every name and module. Each name starts as a matching sequence of
// pieces that random edits (drop, repeat, swap, replace, insert) turn into near misses and
// overlapping matches.
TEST(ScanName, FindsWhatTheRegularExpressionFound) {
  const std::vector<std::string> modules = {"m", "a+b", "x.y", "m_m", "(", "[a]", "\\d", "", "2024", "_"};
  const std::vector<std::string> spare = {"2024-04-01", "1999-12-31", "_",    "-",   ".",        "log",
                                          "gz",         "lo",         "0",    "12",  "123",      "7",
                                          "x",          "+",          "2024", "_m_", "2024-04-0"};
  std::mt19937 random(20240401);  // fixed: a failure must repeat
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  int matches = 0;
  int misses = 0;
  for (const std::string& module : modules) {
    std::string pattern = R"((\d{4}-\d{2}-\d{2})_)";
    for (char c : module) {
      if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern.push_back('\\');
      pattern.push_back(c);
    }
    pattern += R"(_(\d{3})\.(log|gz))";
    const std::regex regex(pattern);
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> parts = {
          "2024-04-01", "_", module, "_", "042", ".", pick(2) == 0 ? "log" : "gz"};
      for (size_t edits = pick(4); edits > 0; --edits) {
        const size_t at = pick(parts.size());
        switch (pick(5)) {
          case 0:
            if (parts.size() > 1) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          case 1:
            parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), parts[at]);
            break;
          case 2:
            std::swap(parts[at], parts[pick(parts.size())]);
            break;
          case 3:
            parts[at] = spare[pick(spare.size())];
            break;
          default:
            parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(at), spare[pick(spare.size())]);
            break;
        }
      }
      std::string name;
      for (const std::string& part : parts) name += part;
      std::smatch m;
      const bool found = std::regex_search(name, m, regex);
      const std::optional<ScanMatch> got = scanName(name, module);
      ASSERT_EQ(got.has_value(), found) << "name \"" << name << "\", module \"" << module << "\"";
      if (!found) {
        ++misses;
        continue;
      }
      ++matches;
      EXPECT_EQ(got->date, m[1].str()) << name;
      EXPECT_EQ(got->number, std::stoi(m[2].str())) << name;
    }
  }
  // Both outcomes must be common for the comparison to mean something.
  EXPECT_GT(matches, 3000);
  EXPECT_GT(misses, 3000);
}

// A link of 32,767 characters (the longest Windows command line) carries a module name of up to about
// 24,000 characters. The scan over such a name must need no more stack than a short one: a scan that
// recursed per character overflowed the program's 2 MiB main-thread stack at that length.
TEST(ScanName, TheLongestModuleNamesNeedLittleStack) {
  const std::string module(32767, 'm');
  const std::vector<platform::DirEntry> entries = {
      {"2024-04-01_" + module + "_007.log", false},                            // counts
      {"2024-04-01_" + module + "_009.lo", false},                             // near miss at the very end
      {"2024-04-01_" + module.substr(1) + "_008.log", false},                  // one character short
      {"x2024-04-01_" + module + "m_011.gz", false},                           // one character too many
      {std::string(65536, '-') + "2024-04-01_" + module + "_12.log", false}};  // long junk, a near match
  int highest = -1;
  ASSERT_TRUE(tb::testing::RunOnSmallStack(
      tb::testing::kSmallStack, [&] { highest = highestNumberOfDay(entries, module, kApril1); },
      std::chrono::seconds(30)));
  EXPECT_EQ(highest, 7);
}

TEST(NewLoggerFile, TheDateIsLocal) {
  // 23:59 local on 1 April is 18:29 UTC and 00:10 local on 2 April is 18:40 UTC the day before: only a
  // local reading of the time gives these names.
  TempDir dir;
  EXPECT_EQ(logFileName(LocalTimePoint(2024, 4, 1, 23, 59, 59), "m", 1), "2024-04-01_m_001.log");
  EXPECT_EQ(logFileName(LocalTimePoint(2024, 4, 2, 0, 10, 0), "m", 12), "2024-04-02_m_012.log");
  dir.Touch("2024-04-02_m_003.log");
  std::optional<LogFile> file = newLoggerFile(dir.str(), "m", LocalTimePoint(2024, 4, 2, 0, 10, 0));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(std::filesystem::path(file->path).filename(), "2024-04-02_m_004.log");
}

TEST(NewLoggerFile, ModuleNamesThatAreNotOneComponentMakeNoFile) {
  for (const std::string& module : {std::string("a/b"), std::string("a\\b"), std::string("c:"),
                                    std::string("..") + "/x", std::string("a\0b", 3)}) {
    TempDir dir;
    const std::filesystem::path logs = dir.path() / "logs";
    EXPECT_FALSE(newLoggerFile(logs.string(), module, kApril1).has_value()) << module;
    EXPECT_FALSE(std::filesystem::exists(logs)) << module;
  }
  EXPECT_TRUE(isFileNameComponent("launcher.v2 (x64)"));
}

TEST(NewLoggerFile, MakesTheFolderAndAppendsToAnExistingFile) {
  TempDir dir;
  const std::filesystem::path logs = dir.path() / "PairDesk" / "logs";
  std::optional<LogFile> first = newLoggerFile(logs.string(), "mod", kApril1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((std::filesystem::status(logs).permissions() & std::filesystem::perms::owner_all),
            std::filesystem::perms::owner_all);
  ASSERT_TRUE(first->file.Write("kept\n").ok());
  EXPECT_TRUE(first->file.Close().ok());
  // 999 forces the name 1000 twice: the second open must append, not truncate.
  testing::TempDir other;
  other.Touch("2024-04-01_mod_999.log");
  for (int i = 0; i < 2; ++i) {
    std::optional<LogFile> f = newLoggerFile(other.str(), "mod", kApril1);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->file.Write("line " + std::to_string(i) + "\n").ok());
  }
  EXPECT_EQ(ReadFile(other.path() / "2024-04-01_mod_1000.log"), "line 0\nline 1\n");
}

TEST(NewLoggerFile, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  dir.Touch("blocker");  // a file where a folder should be
  EXPECT_FALSE(newLoggerFile((dir.path() / "blocker" / "logs").string(), "mod", kApril1).has_value());
}

TEST(FormatBeginLog, NamesTheFileFromTheConsumersOwnPosition) {
  const std::string banner =
      formatBeginLog("/tmp/x/2024-04-01_mod_001.log", LocalTimePoint(2024, 4, 1, 9, 8, 7, 6000));
  const std::regex shape(
      R"(04-01 09:08:07\.006 +\d+ +\d+ +\d+ I \[Log\] log_files\.cpp:\d+ /tmp/x/2024-04-01_mod_001\.log)");
  EXPECT_TRUE(std::regex_match(banner, shape)) << banner;
}

// The consumer's per-entry steps, driven directly with entries of chosen times.
class LogWriterTest : public ::testing::Test {
 protected:
  LogItem Entry(std::string content, std::chrono::system_clock::time_point t) {
    return LogItem{1, std::move(content), t};
  }
  std::vector<std::string> Lines(const std::string& name) { return ReadLines(dir_.path() / name); }

  TempDir dir_;
  testing::FakeClock clock_{kApril1};
  LogWriter writer_{dir_.str(), "mod", [this] { return clock_.Now(); }};
};

TEST_F(LogWriterTest, BannerThenOneLinePerEntryWithOneLineFeed) {
  LogItem a = Entry("first", kApril1);
  LogItem b = Entry("second\n", kApril1);
  LogItem c = Entry("", kApril1);
  EXPECT_TRUE(writer_.Write(a).ok());
  EXPECT_TRUE(writer_.Write(b).ok());
  EXPECT_TRUE(writer_.Write(c).ok());
  EXPECT_TRUE(writer_.Close().ok());
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"2024-04-01_mod_001.log"});
  const std::string text = ReadFile(dir_.path() / "2024-04-01_mod_001.log");
  const size_t banner_end = text.find('\n');
  ASSERT_NE(banner_end, std::string::npos);
  EXPECT_NE(text.find("I [Log] log_files.cpp:"), std::string::npos);
  EXPECT_EQ(text.substr(banner_end + 1), "first\nsecond\n\n");
}

TEST_F(LogWriterTest, DayChangeGoesByTheEntrysTimeNotTheClock) {
  LogItem before = Entry("before midnight", LocalTimePoint(2024, 4, 1, 23, 59, 59, 999999));
  LogItem after = Entry("after midnight", LocalTimePoint(2024, 4, 2, 0, 0, 0));
  clock_.Set(LocalTimePoint(2024, 4, 2, 0, 0, 5));  // written after midnight
  EXPECT_TRUE(writer_.Write(before).ok());
  EXPECT_TRUE(writer_.Write(after).ok());
  EXPECT_TRUE(writer_.Close().ok());
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"2024-04-01_mod_001.log", "2024-04-02_mod_001.log"}));
  const auto old_day = Lines("2024-04-01_mod_001.log");
  const auto new_day = Lines("2024-04-02_mod_001.log");
  ASSERT_EQ(old_day.size(), 2U);
  ASSERT_EQ(new_day.size(), 2U);
  EXPECT_EQ(old_day[1], "before midnight");
  EXPECT_EQ(new_day[1], "after midnight");
  EXPECT_TRUE(new_day[0].starts_with("04-02 00:00:05.000")) << new_day[0];  // banners carry the clock's time
}

TEST_F(LogWriterTest, FullFileRotatesAtTheNextEntry) {
  for (uint64_t i = 0; i <= kMaxEntriesPerFile; ++i) {
    LogItem item = Entry("entry " + std::to_string(i), kApril1);
    EXPECT_TRUE(writer_.Write(item).ok());
  }
  EXPECT_TRUE(writer_.Close().ok());
  const auto first = Lines("2024-04-01_mod_001.log");
  const auto second = Lines("2024-04-01_mod_002.log");
  ASSERT_EQ(first.size(), kMaxEntriesPerFile + 1);  // banner + 100000 entries
  EXPECT_EQ(first[1], "entry 0");
  EXPECT_EQ(first.back(), "entry 99999");
  ASSERT_EQ(second.size(), 2U);
  EXPECT_NE(second[0].find("2024-04-01_mod_002.log"), std::string::npos);
  EXPECT_EQ(second[1], "entry 100000");
}

TEST_F(LogWriterTest, FailedRotationKeepsTheFileAndRetries) {
  LogItem a = Entry("day one", kApril1);
  EXPECT_TRUE(writer_.Write(a).ok());
  // Make the next open fail: the day's next name is a folder we cannot open for writing.
  std::filesystem::create_directory(dir_.path() / "2024-04-02_mod_001.log");
  LogItem b = Entry("day two, kept in the old file", LocalTimePoint(2024, 4, 2, 9, 0, 0));
  EXPECT_TRUE(writer_.Write(b).ok());
  std::filesystem::remove(dir_.path() / "2024-04-02_mod_001.log");
  LogItem c = Entry("day two, new file", LocalTimePoint(2024, 4, 2, 9, 0, 1));
  EXPECT_TRUE(writer_.Write(c).ok());
  EXPECT_TRUE(writer_.Close().ok());
  const auto old_day = Lines("2024-04-01_mod_001.log");
  ASSERT_EQ(old_day.size(), 3U);
  EXPECT_EQ(old_day[2], "day two, kept in the old file");
  const auto new_day = Lines("2024-04-02_mod_001.log");
  ASSERT_EQ(new_day.size(), 2U);
  EXPECT_EQ(new_day[1], "day two, new file");
}

// A log file in memory whose writes follow a script, one step per WriteSome call: take everything,
// take only the first n bytes (a short write), or take nothing and fail. Past the script every write
// takes everything. The bytes and the script outlive the file, which the writer owns and closes.
struct ScriptedDisk {
  struct Step {
    size_t take = SIZE_MAX;      // bytes this write takes (SIZE_MAX: all)
    const char* fail = nullptr;  // when set, the write takes nothing and fails with this text
  };
  std::string bytes;
  std::vector<Step> steps;
  size_t calls = 0;
  const char* truncate_fails = nullptr;
  bool closed = false;
};

class ScriptedFile final : public platform::WritableFile {
 public:
  explicit ScriptedFile(std::shared_ptr<ScriptedDisk> disk) : disk_(std::move(disk)) {}
  Result<size_t> WriteSome(std::span<const uint8_t> data) override {
    const ScriptedDisk::Step step =
        disk_->calls < disk_->steps.size() ? disk_->steps[disk_->calls] : ScriptedDisk::Step{};
    ++disk_->calls;
    if (step.fail != nullptr) return Status::Error(step.fail);
    const size_t n = std::min(step.take, data.size());
    disk_->bytes.append(reinterpret_cast<const char*>(data.data()), n);
    return n;
  }
  Result<uint64_t> Size() override { return static_cast<uint64_t>(disk_->bytes.size()); }
  Status Truncate(uint64_t size) override {
    if (disk_->truncate_fails != nullptr) return Status::Error(disk_->truncate_fails);
    disk_->bytes.resize(static_cast<size_t>(size));
    return Status::Ok();
  }
  Status Close() override {
    disk_->closed = true;
    return Status::Ok();
  }

 private:
  std::shared_ptr<ScriptedDisk> disk_;
};

// Each row scripts the writes of one file: the banner is write 0, then the entries "one", "two" and
// "three", each written once. Whatever fails, the file holds whole lines only, the failed entry alone
// is lost (its error returned), and the next entry goes into the same file.
TEST(LogWriter, AFailedOrShortWriteLeavesWholeLinesAndTheNextLineIsWritten) {
  using Step = ScriptedDisk::Step;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want_lines;   // "<banner>" stands for the banner line
    std::vector<std::string> want_errors;  // per entry, "" for success
  };
  const Row rows[] = {
      {"every write succeeds", {}, {"<banner>", "one", "two", "three"}, {"", "", ""}},
      {"a write that fails at once loses its line",
       {{}, {}, {.fail = "write: No space left on device"}},
       {"<banner>", "one", "three"},
       {"", "write: No space left on device", ""}},
      {"a short write and then a failure are cut back",
       {{}, {}, {.take = 2}, {.fail = "write: File too large"}},
       {"<banner>", "one", "three"},
       {"", "write: File too large", ""}},
      {"several short writes, then a failure, are cut back",
       {{}, {}, {.take = 1}, {.take = 1}, {.fail = "write: Input/output error"}},
       {"<banner>", "one", "three"},
       {"", "write: Input/output error", ""}},
      {"short writes that go on to the end make a whole line",
       {{}, {}, {.take = 1}, {.take = 2}},
       {"<banner>", "one", "two", "three"},
       {"", "", ""}},
      {"a write that takes nothing and reports nothing is a failure",
       {{}, {}, {.take = 0}},
       {"<banner>", "one", "three"},
       {"", "write: no progress", ""}},
      {"a banner cut short is cut back, and the entries follow",
       {{.take = 10}, {.fail = "write: No space left on device"}},
       {"one", "two", "three"},
       {"", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto disk = std::make_shared<ScriptedDisk>();
    disk->steps = row.steps;
    std::vector<std::string> opened;
    LogWriter writer(
        "/logs", "mod", [] { return kApril1; },
        [&](const std::string& path) -> Result<std::unique_ptr<platform::WritableFile>> {
          opened.push_back(path);
          return std::unique_ptr<platform::WritableFile>(std::make_unique<ScriptedFile>(disk));
        });
    std::vector<std::string> errors;
    for (const char* content : {"one", "two", "three"}) {
      LogItem item{1, content, kApril1};
      const Status written = writer.Write(item);
      errors.push_back(written.ok() ? "" : written.text());
    }
    EXPECT_TRUE(writer.Close().ok());
    EXPECT_TRUE(disk->closed);
    EXPECT_EQ(opened.size(), 1U) << "a failed write must not open another file";
    EXPECT_EQ(errors, row.want_errors);
    ASSERT_FALSE(disk->bytes.empty());
    EXPECT_EQ(disk->bytes.back(), '\n') << "the file ends in part of a line";
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < disk->bytes.size()) {
      const size_t end = disk->bytes.find('\n', at);
      std::string line = disk->bytes.substr(at, end - at);
      lines.push_back(line.find(" I [Log] ") != std::string::npos ? "<banner>" : line);
      at = end == std::string::npos ? disk->bytes.size() : end + 1;
    }
    EXPECT_EQ(lines, row.want_lines);
  }
}

// When the part written cannot be cut back, the error tells both failures.
TEST(LogWriter, AFailedCutBackIsReportedWithTheWriteFailure) {
  auto disk = std::make_shared<ScriptedDisk>();
  disk->steps = {{.take = 3}, {.fail = "write: No space left on device"}};
  disk->truncate_fails = "ftruncate: Permission denied";
  ScriptedFile file(disk);
  const std::string text = "a line\n";
  const Status s =
      platform::AppendWhole(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(s.text(),
            "write: No space left on device; cutting back the part written: ftruncate: Permission denied");
  EXPECT_EQ(disk->bytes, "a l");
}

// The operations a cut-back is made of, on a real file: its length, a cut that later appends still
// follow (at the new end), and a close whose second call has nothing left to do.
TEST(AppendFile, SizeTruncateAndCloseOnARealFile) {
  TempDir dir;
  const std::string path = (dir.path() / "cut.log").string();
  Result<platform::AppendFile> opened = platform::AppendFile::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.status().text();
  platform::AppendFile file = std::move(opened).value();
  ASSERT_TRUE(file.Write("whole\npart").ok());
  ASSERT_EQ(file.Size().value(), 10U);
  ASSERT_TRUE(file.Truncate(6).ok());
  EXPECT_EQ(file.Size().value(), 6U);
  ASSERT_TRUE(file.Write("next\n").ok());
  EXPECT_TRUE(file.Close().ok());
  EXPECT_TRUE(file.Close().ok());
  EXPECT_FALSE(file.Write("late\n").ok());
  EXPECT_EQ(ReadFile(dir.path() / "cut.log"), "whole\nnext\n");
}

TEST(LogWriter, WithoutAFileEntriesGoToStandardOutputUnchanged) {
  TempDir dir;
  LogWriter writer(dir.str(), "a/b", [] { return kApril1; });
  LogItem a{1, "to stdout", kApril1};
  LogItem b{1, "again", LocalTimePoint(2024, 4, 2, 9, 0, 0)};
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(writer.Write(a).ok());
  EXPECT_TRUE(writer.Write(b).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "to stdout\nagain\n");
  EXPECT_TRUE(dir.Names().empty());
}

}  // namespace
}  // namespace tb::log
