#include "common/log/log_files.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/mutex.h"
#include "common/log/line_format.h"

namespace tb::log {
namespace {

// Serialises the scan and the open, so that two consumer threads of this process (an old one and its
// successor) never pick the same number. Allocated once and never destroyed: a consumer may still
// open a file while the process exits (and mingw-w64's std::mutex cannot be constant-initialised).
Mutex& ScanAndOpenMutex() {
  static auto* const mu = new Mutex;
  return *mu;
}

// Day of the year (1..366) of a calendar date.
int DayOfYear(std::chrono::year_month_day date) {
  using std::chrono::sys_days;
  return static_cast<int>((sys_days(date) - sys_days(date.year() / std::chrono::January / 1)).count()) + 1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of a run of ASCII digits (at most four here).
int ParseDigits(std::string_view digits) {
  int value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

// "DDDD-DD-DD" at the start of text (which holds at least ten characters).
bool IsDateForm(std::string_view text) {
  for (size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7 ? text[i] != '-' : !IsDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool isFileNameComponent(std::string_view module) {
  return module.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

std::optional<ScanMatch> scanName(std::string_view name, std::string_view module) {
  // date "_" module "_" three digits "." and the shortest extension, "gz".
  constexpr size_t kDate = 10;
  constexpr size_t kNumber = 3;
  const size_t shortest = kDate + 1 + module.size() + 1 + kNumber + 1 + 2;
  if (name.size() < shortest) return std::nullopt;
  for (size_t start = 0; start + shortest <= name.size(); ++start) {
    const std::string_view at = name.substr(start);
    if (!IsDateForm(at) || at[kDate] != '_') continue;
    if (at.substr(kDate + 1, module.size()) != module) continue;
    const std::string_view tail = at.substr(kDate + 1 + module.size());  // "_DDD.log" or "_DDD.gz" and more
    if (tail[0] != '_' || !IsDigit(tail[1]) || !IsDigit(tail[2]) || !IsDigit(tail[3]) || tail[4] != '.')
      continue;
    const std::string_view extension = tail.substr(5);
    if (!extension.starts_with("log") && !extension.starts_with("gz")) continue;
    return ScanMatch{at.substr(0, kDate), ParseDigits(tail.substr(1, kNumber))};
  }
  return std::nullopt;
}

int highestNumberOfDay(const std::vector<platform::DirEntry>& entries, std::string_view module,
                       std::chrono::system_clock::time_point t) {
  const int year_day = platform::ToLocalTime(t).year_day;
  int highest = 0;
  for (const platform::DirEntry& entry : entries) {
    if (entry.is_directory) continue;
    const std::optional<ScanMatch> match = scanName(entry.name, module);
    if (!match) continue;
    const std::chrono::year_month_day date{
        std::chrono::year(ParseDigits(match->date.substr(0, 4))),
        std::chrono::month(static_cast<unsigned>(ParseDigits(match->date.substr(5, 2)))),
        std::chrono::day(static_cast<unsigned>(ParseDigits(match->date.substr(8, 2))))};
    if (!date.ok()) continue;  // month 13, 30 February, ...
    const auto midnight_utc = std::chrono::sys_days(date);
    if (!(t < midnight_utc + kLookBack)) continue;
    if (DayOfYear(date) != year_day) continue;
    highest = std::max(highest, match->number);
  }
  return highest;
}

std::string logFileName(std::chrono::system_clock::time_point t, std::string_view module, int number) {
  const platform::LocalTime local = platform::ToLocalTime(t);
  char date[32];
  (void)std::snprintf(date, sizeof date, "%04d-%02d-%02d", local.year, local.month, local.day);
  char tail[16];
  (void)std::snprintf(tail, sizeof tail, "_%03d.log", number);
  std::string name = date;
  name.push_back('_');
  name += module;
  name += tail;
  return name;
}

std::optional<LogFile> newLoggerFile(const std::string& logs_dir, std::string_view module,
                                     std::chrono::system_clock::time_point t) {
  if (!isFileNameComponent(module)) return std::nullopt;
  MutexLock lock(ScanAndOpenMutex());
  (void)platform::CreateDirectories(logs_dir);  // a failure shows in the open below
  Result<std::vector<platform::DirEntry>> listed = platform::ListDirectory(logs_dir);
  const int highest = listed.ok() ? highestNumberOfDay(listed.value(), module, t) : 0;
  std::string path = logs_dir;
  if (!path.empty() && path.back() != platform::kPathSeparator) path.push_back(platform::kPathSeparator);
  path += logFileName(t, module, highest + 1);
  Result<platform::AppendFile> opened = platform::AppendFile::Open(path);
  if (!opened.ok()) return std::nullopt;
  return LogFile{std::move(opened).value(), std::move(path)};
}

std::string formatBeginLog(const std::string& path, std::chrono::system_clock::time_point now) {
  std::string content(fileBaseName(__FILE__));
  content.push_back(':');
  content += std::to_string(__LINE__);
  content.push_back(' ');
  content += path;
  return formatLog(now, "I", "Log", content);
}

LogWriter::LogWriter(std::string logs_dir, std::string module, Clock now)
    : logs_dir_(std::move(logs_dir)), module_(std::move(module)), now_(std::move(now)) {}

void LogWriter::Adopt(LogFile file, std::chrono::system_clock::time_point reference) {
  current_ = std::move(file);
  output_ = Output::kFile;
  reference_year_day_ = localTimeOf(reference).year_day;
  entries_ = 0;
  std::string banner = formatBeginLog(current_->path, now_());
  banner.push_back('\n');
  (void)current_->file.Write(banner);
}

void LogWriter::Write(LogItem& item) {
  // 1. The output, chosen once.
  if (output_ == Output::kNone) {
    std::optional<LogFile> first = newLoggerFile(logs_dir_, module_, item.time);
    if (first) {
      Adopt(std::move(*first), item.time);
    } else {
      output_ = Output::kStandardOutput;
    }
  }
  // 2. Rotation, by the entry's own time (not the moment of writing).
  if (output_ == Output::kFile) {
    ++entries_;
    if (entries_ > kMaxEntriesPerFile || localTimeOf(item.time).year_day != reference_year_day_) {
      std::optional<LogFile> next = newLoggerFile(logs_dir_, module_, item.time);
      if (next) {
        current_->file.Close();
        Adopt(std::move(*next), item.time);
        entries_ = 1;
      }
    }
  }
  // 3. One write per entry.
  if (item.content.empty() || item.content.back() != '\n') item.content.push_back('\n');
  if (output_ == Output::kFile) {
    (void)current_->file.Write(item.content);
  } else {
    platform::WriteStdout(item.content);
  }
}

void LogWriter::Close() {
  if (current_) current_->file.Close();
  current_.reset();
}

}  // namespace tb::log
