// Log files: names, the scan for the next number, the banner, and the consumer's per-entry writer.
// Internal to the log module.
//
// Names: "%s_%s_%03d.log" (local date YYYY-MM-DD of the entry that opened the file, module name,
// number), e.g. 2024-04-01_launcher_001.log; the panic file uses the module name followed by "_panic".
// The number is one more than the highest three-digit number among the files of the same day (see
// highestNumberOfDay); numbers from 1000 on take four or more digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log_queue.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace tb::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// A file holds at most this many entries after its banner; the next entry opens a new file.
inline constexpr uint64_t kMaxEntriesPerFile = 100000;

// Files dated further back than this (from their date's midnight, UTC) never count for the numbering,
// even on the same day of the year.
inline constexpr std::chrono::hours kLookBack{72};

// True when module can be one component of a file name: no '/', '\', ':' or NUL. Other names make no
// files at all, so that a name can never reach outside the logs folder.
bool isFileNameComponent(std::string_view module);

// Where a folder entry's name shows a numbered file of module.
struct ScanMatch {
  std::string_view date;  // "YYYY-MM-DD", ten characters, digits where the form has them
  int number = 0;         // the three-digit number, 0..999
};

// Finds, anywhere in name (not anchored), the first place that holds, in this order: four digits,
// '-', two digits, '-', two digits, '_', module as literal text (every character stands for itself),
// '_', three digits, '.', and "log" or "gz" (what follows is not looked at). Digits are the ASCII digits. The
// match that starts leftmost wins; its date and number are returned, views into name. Nothing when
// there is no such place.
//
// A plain scan: no recursion and no allocation, so that a module name as long as a link can make it
// needs no more stack than a short one. Time is at most (name length) x (module length) character
// comparisons, in practice one pass over name.
std::optional<ScanMatch> scanName(std::string_view name, std::string_view module);

// The highest number among entries (files only, folders skipped) that match the scan pattern of module
// and count for the time t: the file's date is a real calendar date, t lies before that date's
// midnight (UTC) plus 72 hours, and the date's day of the year equals t's local day of the year.
// 0 when none counts.
int highestNumberOfDay(const std::vector<platform::DirEntry>& entries, std::string_view module,
                       std::chrono::system_clock::time_point t);

// "%s_%s_%03d.log" with the local date of t.
std::string logFileName(std::chrono::system_clock::time_point t, std::string_view module, int number);

// An open log file and its full path.
struct LogFile {
  platform::AppendFile file;
  std::string path;
};

// Opens the next log file of module for the time t in logs_dir: makes the folder (and its parents,
// 0755; failure ignored), lists it (an unlistable folder counts as empty), picks the next number and
// opens the file for appending (0666). Nothing when module is not a file-name component or the open
// fails. An existing file of the chosen name is appended to, never emptied.
std::optional<LogFile> newLoggerFile(const std::string& logs_dir, std::string_view module,
                                     std::chrono::system_clock::time_point t);

// Opens the file at path for appending (created when missing, 0666), as the log writer writes it.
using FileOpener = std::function<Result<std::unique_ptr<platform::WritableFile>>(const std::string& path)>;

// The program's opener: a platform::AppendFile.
FileOpener OpenAppendFile();

// newLoggerFile for a log writer: the same folder, scan, name and lock, the file opened by open.
struct WriterFile {
  std::unique_ptr<platform::WritableFile> file;
  std::string path;
};
std::optional<WriterFile> newLoggerFile(const std::string& logs_dir, std::string_view module,
                                        std::chrono::system_clock::time_point t, const FileOpener& open);

// The first line of every log file (without the line end): a line of the usual format made now, by
// the calling (consumer) thread, with letter "I", tag "Log" and content "<file>:<line> <path>".
std::string formatBeginLog(const std::string& path, std::chrono::system_clock::time_point now);

// What one consumer thread writes to, and its per-entry steps. Owned by that thread alone.
//
// At its first entry it opens a log file (written with a banner; "file mode") or, when none can be
// opened, uses standard output for the rest of its life. In file mode it moves on to a new file when
// the current one already holds kMaxEntriesPerFile entries or when the entry's local day of the year
// differs from that of the entry that opened the current file; when that new file cannot be opened,
// it stays with the current one and tries again at the next entry. Each entry is one write, with a
// line feed added unless present.
//
// A write that fails (a full disk, a file-size limit, an I/O error) loses its line and nothing else:
// a part of it that went in is cut back off (platform::AppendWhole), so a file holds whole lines
// only, and the next entry is written to the same file as if nothing had happened. Files are opened
// through `open` (the program's: OpenAppendFile).
class LogWriter {
 public:
  LogWriter(std::string logs_dir, std::string module, Clock now, FileOpener open = OpenAppendFile());

  // One owner for the open file; movable so that it can be handed to the thread that owns it.
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  LogWriter(LogWriter&&) = default;
  LogWriter& operator=(LogWriter&&) = delete;

  // Writes item (its content is consumed). Returns the write's failure: the entry is then lost (the
  // consumer reports it nowhere; the log is where it would go). Standard output's writes report none.
  Status Write(LogItem& item);

  // Closes the current file, if any, and returns the close's failure.
  Status Close();

 private:
  // Makes file the output, writes its banner and starts counting afresh.
  void Adopt(WriterFile file, std::chrono::system_clock::time_point reference);

  enum class Output { kNone, kStandardOutput, kFile };

  const std::string logs_dir_;
  const std::string module_;
  const Clock now_;
  const FileOpener open_;
  Output output_ = Output::kNone;
  std::optional<WriterFile> current_;
  uint64_t entries_ = 0;        // entries counted into the current file
  int reference_year_day_ = 0;  // local day of the year of the entry that opened the current file
};

}  // namespace tb::log
