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

namespace {

// Picks the next path of module for t in logs_dir and calls open(path) with it, under the scan lock;
// the path when open succeeded.
template <typename Open>
std::optional<std::string> openNextLogFile(const std::string& logs_dir, std::string_view module,
                                           std::chrono::system_clock::time_point t, Open&& open) {
  if (!isFileNameComponent(module)) return std::nullopt;
  MutexLock lock(ScanAndOpenMutex());
  (void)platform::CreateDirectories(logs_dir);  // a failure shows in the open below
  Result<std::vector<platform::DirEntry>> listed = platform::ListDirectory(logs_dir);
  const int highest = listed.ok() ? highestNumberOfDay(listed.value(), module, t) : 0;
  std::string path = logs_dir;
  if (!path.empty() && path.back() != platform::kPathSeparator) path.push_back(platform::kPathSeparator);
  path += logFileName(t, module, highest + 1);
  if (!open(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<LogFile> newLoggerFile(const std::string& logs_dir, std::string_view module,
                                     std::chrono::system_clock::time_point t) {
  std::optional<platform::AppendFile> file;
  std::optional<std::string> path = openNextLogFile(logs_dir, module, t, [&](const std::string& at) {
    Result<platform::AppendFile> opened = platform::AppendFile::Open(at);
    if (!opened.ok()) return false;
    file.emplace(std::move(opened).value());
    return true;
  });
  if (!path) return std::nullopt;
  return LogFile{std::move(*file), std::move(*path)};
}

FileOpener OpenAppendFile() {
  return [](const std::string& path) -> Result<std::unique_ptr<platform::WritableFile>> {
    Result<platform::AppendFile> opened = platform::AppendFile::Open(path);
    if (!opened.ok()) return opened.status();
    return std::unique_ptr<platform::WritableFile>(
        std::make_unique<platform::AppendFile>(std::move(opened).value()));
  };
}

std::optional<WriterFile> newLoggerFile(const std::string& logs_dir, std::string_view module,
                                        std::chrono::system_clock::time_point t, const FileOpener& open) {
  std::unique_ptr<platform::WritableFile> file;
  std::optional<std::string> path = openNextLogFile(logs_dir, module, t, [&](const std::string& at) {
    Result<std::unique_ptr<platform::WritableFile>> opened = open(at);
    if (!opened.ok()) return false;
    file = std::move(opened).value();
    return true;
  });
  if (!path) return std::nullopt;
  return WriterFile{std::move(file), std::move(*path)};
}

std::string formatBeginLog(const std::string& path, std::chrono::system_clock::time_point now) {
  std::string content(fileBaseName(__FILE__));
  content.push_back(':');
  content += std::to_string(__LINE__);
  content.push_back(' ');
  content += path;
  return formatLog(now, "I", "Log", content);
}

LogWriter::LogWriter(std::string logs_dir, std::string module, Clock now, FileOpener open)
    : logs_dir_(std::move(logs_dir)),
      module_(std::move(module)),
      now_(std::move(now)),
      open_(std::move(open)) {}

namespace {

Status WriteText(platform::WritableFile& file, std::string_view text) {
  return platform::AppendWhole(file, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace

void LogWriter::Adopt(WriterFile file, std::chrono::system_clock::time_point reference) {
  current_ = std::move(file);
  output_ = Output::kFile;
  reference_year_day_ = localTimeOf(reference).year_day;
  entries_ = 0;
  std::string banner = formatBeginLog(current_->path, now_());
  banner.push_back('\n');
  (void)WriteText(*current_->file, banner);  // a file without its banner still takes the entries
}

Status LogWriter::Write(LogItem& item) {
  // 1. The output, chosen once.
  if (output_ == Output::kNone) {
    std::optional<WriterFile> first = newLoggerFile(logs_dir_, module_, item.time, open_);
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
      std::optional<WriterFile> next = newLoggerFile(logs_dir_, module_, item.time, open_);
      if (next) {
        (void)current_->file->Close();  // every line in it is whole; a late failure changes nothing
        Adopt(std::move(*next), item.time);
        entries_ = 1;
      }
    }
  }
  // 3. One write per entry.
  if (item.content.empty() || item.content.back() != '\n') item.content.push_back('\n');
  if (output_ == Output::kFile) return WriteText(*current_->file, item.content);
  platform::WriteStdout(item.content);
  return Status::Ok();
}

Status LogWriter::Close() {
  if (!current_) return Status::Ok();
  Status closed = current_->file->Close();
  current_.reset();
  return closed;
}

}  // namespace tb::log
