/*
 * Checks the log's line formatter against expected text written out in full, then the helpers that
 * feed it: escaping, level letters, local time, source base names, and task and thread ids. Most
 * tests walk a table of inputs and wanted results. The table tests of whole lines pass fixed times
 * and ids to appendLogLine, so their results depend on neither the clock nor the process; the last
 * test uses the real ids instead. The task id checks need the test bodies to run on the main
 * thread, which took number 1 during static initialisation.
 */
#include "common/log/line_format.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/log/log_test_util.h"

namespace tb::log {
namespace {

using testing::LocalTimePoint;

// The year is fixed because the time field does not print it.
platform::LocalTime At(int month, int day, int hour, int minute, int second, int millisecond) {
  platform::LocalTime t;
  t.year = 2024;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.millisecond = millisecond;
  return t;
}

TEST(LineFormat, LinesInEveryColumnWidth) {
  struct Row {
    platform::LocalTime time;
    int64_t pid;
    uint32_t tid;
    uint64_t gid;
    int64_t level;
    std::string_view want;
  };
  // The ids show padding and overflow of the five columns: 123 gets two blanks, 1234567 is wider
  // and stays whole. For -1 the sign counts towards the width, so three blanks come before it.
  const Row rows[] = {
      {At(1, 4, 8, 5, 3, 99), 123, 456, 1, 1, "01-04 08:05:03.099   123   456     1 D [tag] text"},
      {At(12, 31, 23, 59, 59, 999), 1234567, 98765432, 123456, 4,
       "12-31 23:59:59.999 1234567 98765432 123456 E [tag] text"},
      {At(4, 1, 0, 0, 0, 0), 12345, 0, 0, 3, "04-01 00:00:00.000 12345     0     0 W [tag] text"},
      {At(4, 1, 0, 0, 0, 0), -1, 1, 2, 2, "04-01 00:00:00.000    -1     1     2 I [tag] text"},
  };
  for (const Row& row : rows) {
    std::string line;
    appendLogLine(line, row.time, row.pid, row.tid, row.gid, levelLetter(row.level), "tag", "text");
    EXPECT_EQ(line, row.want);
  }
}

// Whatever the tag and content hold, the entry stays one line, and a terminal shown the log receives
// no control sequences; ordinary text, UTF-8 and backslashes come through byte for byte.
TEST(LineFormat, ControlCharactersAreShownNotObeyed) {
  // The explicit length keeps the NUL and the b; built from the literal alone, the string would
  // end after the a.
  const std::string nul("a\0b", 3);
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // without the split, the 2 of "2J" and the letters b and c would be read as part of the escape
  // before them.
  const std::pair<std::string, std::string_view> rows[] = {
      {"plain text, 100% as is: {}[]()<>&\"'", "plain text, 100% as is: {}[]()<>&\"'"},
      {R"(C:\Users\u\AppData\Roaming\n)", R"(C:\Users\u\AppData\Roaming\n)"},
      {"data\n04-01 09:00:00.000     1     1     1 E [lancher] forged",
       "data\\n04-01 09:00:00.000     1     1     1 E [lancher] forged"},
      {"a\rb", "a\\rb"},
      {"a\r\nb", "a\\r\\nb"},
      {"ends with a line feed\n", "ends with a line feed\\n"},
      {"\n", "\\n"},
      {"col\tumn\t", "col\tumn\t"},  // a tab forges nothing: written as it is
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\x07)"},
      {nul, "a\\x00b"},
      {"\x01\x1f\x7f \x7e", R"(\x01\x1f\x7f ~)"},
      {"next\xC2\x85line", "next\\u0085line"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u009b2J"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c",
       "a\\u2028b\\u2029c"},
      // Neighbours of the escaped code points stay.
      {"\xC2\xA0\xC2\xA9 \xE2\x80\xA7\xE2\x80\xB0 \xE2\x82\xAC",
       "\xC2\xA0\xC2\xA9 \xE2\x80\xA7\xE2\x80\xB0 \xE2\x82\xAC"},
      {"\xE6\x97\xA5\xE5\xBF\x97 \xC3\xBC \xF0\x9F\x99\x82",
       "\xE6\x97\xA5\xE5\xBF\x97 \xC3\xBC \xF0\x9F\x99\x82"},
      // Bytes that are not UTF-8, and sequences cut off at the end, pass unchanged.
      {"\x85\xff\xC2", "\x85\xff\xC2"},
      {"\xE2\x80", "\xE2\x80"},
      {"", ""},
  };
  // The same text serves as tag and as content, so a field appended without escaping would fail
  // here.
  for (const auto& [text, want] : rows) {
    std::string line;
    appendLogLine(line, At(4, 1, 9, 0, 0, 0), 1, 2, 3, "E", text, text);
    const std::string prefix = "04-01 09:00:00.000     1     2     3 E [";
    EXPECT_EQ(line, prefix + std::string(want) + "] " + std::string(want)) << "text: " << text;
    // The length 4 puts NUL and ESC into the searched set; without it the set would stop at the
    // NUL and hold just the two line ends.
    EXPECT_EQ(line.find_first_of(std::string("\n\r\0\x1b", 4)), std::string::npos);
  }
  // Appending goes after what the buffer holds.
  std::string out = "kept\n";
  // The line feed already in the buffer must survive: escaping applies to the appended text, not
  // to what out held before.
  appendEscaped(out, "x\ny");
  EXPECT_EQ(out, "kept\nx\\ny");
}

// Ordinary text is passed over in blocks of eight bytes: a control must be found at every offset,
// next to every neighbour, also right at the edges of a block and of the text.
TEST(LineFormat, ControlCharactersAreFoundAtEveryOffset) {
  // Space and ~ are the two ends of the printable range and must pass the block test. The two
  // bytes of \xC3\xA9 fail it but need no escape, so the scan has to go on byte by byte without
  // losing them.
  const std::pair<std::string, std::string> specials[] = {{std::string(1, '\0'), "\\x00"},
                                                          {"\n", "\\n"},
                                                          {"\t", "\t"},
                                                          {"\x1f", "\\x1f"},
                                                          {"\x7f", "\\x7f"},
                                                          {"\xC2\x85", "\\u0085"},
                                                          {"\xE2\x80\xA9", "\\u2029"},
                                                          {"\xC3\xA9", "\xC3\xA9"},
                                                          {" ", " "},
                                                          {"~", "~"}};
  for (const auto& [special, shown] : specials) {
    // At 8, 16 and 24 the special follows whole blocks that were skipped; at 7 it is the last byte
    // of the first block tried, and a longer one reaches past that block. Of the tails, 7 is too
    // short for a block, 8 fills one exactly up to the end of the text, and 9 leaves one byte
    // over.
    for (size_t at = 0; at <= 24; ++at) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
        const std::string before(at, 'a');
        const std::string rest(after, '~');
        std::string text = before;
        text += special;
        text += rest;
        std::string want = before;
        want += shown;
        want += rest;
        std::string out;
        appendEscaped(out, text);
        EXPECT_EQ(out, want) << "at " << at << ", after " << after << ": " << shown;
      }
    }
  }
}

TEST(LineFormat, LevelLetters) {
  const std::pair<int64_t, std::string_view> rows[] = {
      {0, "V"}, {1, "D"}, {2, "I"}, {3, "W"}, {4, "E"}, {5, "D"}, {7, "D"}, {-1, "D"}, {INT64_MIN, "D"}};
  for (const auto& [level, letter] : rows) EXPECT_EQ(levelLetter(level), letter) << level;
}

// 99900 microseconds are 99.9 ms and must show as .099, and 999999 must not carry into the next
// day. The 1969 row lies before the epoch where local time is UTC: half a second before it floors
// to second -1 plus 500 ms, while truncating towards zero would give a negative millisecond part.
TEST(LineFormat, TimeFieldCutsMillisecondsAndUsesLocalTime) {
  const struct {
    std::chrono::system_clock::time_point t;
    std::string_view want;
  } rows[] = {
      {LocalTimePoint(2024, 1, 4, 8, 5, 3, 99900), "01-04 08:05:03.099"},
      {LocalTimePoint(2024, 4, 1, 23, 59, 59, 999999), "04-01 23:59:59.999"},
      {LocalTimePoint(2024, 4, 2, 0, 0, 0, 0), "04-02 00:00:00.000"},
      {LocalTimePoint(1969, 12, 31, 23, 59, 59, 500000), "12-31 23:59:59.500"},
  };
  for (const auto& row : rows) {
    const std::string field = formatTimeField(localTimeOf(row.t));
    EXPECT_EQ(field, row.want);
    EXPECT_EQ(field.size(), 18U);
  }
}

TEST(LineFormat, LocalTimeCacheFollowsTheSecond) {
  // Same second twice (cache hit), then the next second and a jump back: each must be right.
  const auto base = LocalTimePoint(2024, 4, 1, 12, 0, 0);
  // The offset 990 hits the cached second yet needs its own milliseconds, so these must not come
  // from the cache. The offset -1 floors to the second before base with 999 ms left, which a cache
  // refreshed just for later seconds would get wrong.
  const std::chrono::milliseconds offsets[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(990),
                                               std::chrono::milliseconds(1000),
                                               std::chrono::milliseconds(-1)};
  const std::string_view want[] = {"04-01 12:00:00.010", "04-01 12:00:00.990", "04-01 12:00:01.000",
                                   "04-01 11:59:59.999"};
  for (size_t i = 0; i < std::size(offsets); ++i) {
    EXPECT_EQ(formatTimeField(localTimeOf(base + offsets[i])), want[i]) << i;
  }
}

TEST(LineFormat, SourceBaseName) {
  const std::pair<const char*, std::string_view> rows[] = {
      {"/work/main/plugins/launcher/launcher.cpp", "launcher.cpp"},
      {"launcher.cpp", "launcher.cpp"},
      {"/launcher.cpp", "/launcher.cpp"},  // a separator in the first position is not cut at
      {"a/", ""},
      {"", "???"},
      {nullptr, "???"},
  };
  for (const auto& [path, want] : rows) EXPECT_EQ(fileBaseName(path), want) << (path ? path : "(null)");
}

TEST(TaskIds, MainThreadIsOneAndEachThreadKeepsADistinctNumber) {
  // gtest runs test bodies on the main thread.
  EXPECT_EQ(getGid(), 1U);
  constexpr int kThreads = 8;
  // Sized up front so that each thread writes its own element without a lock; the joins below make
  // the values visible before they are compared.
  std::vector<uint64_t> first(kThreads);
  std::vector<uint64_t> again(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      first[i] = getGid();
      again[i] = getGid();
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<uint64_t> distinct(first.begin(), first.end());
  // Adding the main thread's 1 makes the expected size 9, so a thread that was given 1 as well
  // would be caught. The numbers themselves are not checked, just that they differ.
  distinct.insert(1);
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads) + 1);
  EXPECT_EQ(first, again);
  EXPECT_EQ(getGid(), 1U);
}

TEST(TaskIds, ThreadIdIsTheKernelsAndIsCachedPerThread) {
  uint32_t main_tid = cachedThreadId();
#ifndef _WIN32
  EXPECT_EQ(static_cast<int64_t>(main_tid), cachedProcessId());  // the main thread's id is the process id
#endif
  uint32_t other = 0;
  // The main thread is still alive while the other runs, so the system cannot give both the same
  // id.
  std::thread([&] { other = cachedThreadId(); }).join();
  EXPECT_NE(other, main_tid);
  EXPECT_NE(other, 0U);
}

TEST(LineFormat, FormatLogFillsThisProcessAndThread) {
  const std::string line =
      formatLog(LocalTimePoint(2024, 1, 4, 8, 5, 3, 99900), "W", "RpcClient", "x.cpp:3 hi");
  std::string want;
  // The ids come straight from the platform, not from the cached getters that formatLog uses, so a
  // wrong cached value would show. The task id is the literal 1 of the main thread.
  appendLogLine(want, localTimeOf(LocalTimePoint(2024, 1, 4, 8, 5, 3, 99900)), platform::ProcessId(),
                platform::CurrentThreadId(), 1, "W", "RpcClient", "x.cpp:3 hi");
  EXPECT_EQ(line, want);
}

}  // namespace
}  // namespace tb::log
