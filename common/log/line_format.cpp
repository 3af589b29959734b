#include "common/log/line_format.h"

#include <atomic>
#include <charconv>

#include "platform/fs.h"
#include "platform/process.h"

namespace tb::log {
namespace {

// The separators that end a folder in a compiler's source path on this platform.
constexpr std::string_view kSourceSeparators = platform::kPathSeparator == '\\' ? "/\\" : "/";

std::atomic<uint64_t> g_next_task_id{1};
thread_local uint64_t t_task_id = 0;  // 0: not asked yet
thread_local uint32_t t_thread_id = 0;

// The main thread asks first, before main runs, so that it is task 1.
[[maybe_unused]] const uint64_t kMainTaskId = getGid();

void AppendTwo(std::string& out, int value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

// "%5d": at least five columns, blanks on the left.
void AppendRight5(std::string& out, uint64_t value, bool negative) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const size_t length = static_cast<size_t>(end - digits) + (negative ? 1 : 0);
  if (length < 5) out.append(5 - length, ' ');
  if (negative) out.push_back('-');
  out.append(digits, end);
}

void AppendTimeField(std::string& out, const platform::LocalTime& t) {
  AppendTwo(out, t.month);
  out.push_back('-');
  AppendTwo(out, t.day);
  out.push_back(' ');
  AppendTwo(out, t.hour);
  out.push_back(':');
  AppendTwo(out, t.minute);
  out.push_back(':');
  AppendTwo(out, t.second);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + t.millisecond / 100 % 10));
  out.push_back(static_cast<char>('0' + t.millisecond / 10 % 10));
  out.push_back(static_cast<char>('0' + t.millisecond % 10));
}

struct LocalTimeCache {
  int64_t second = INT64_MIN;  // the whole second that `local` describes
  platform::LocalTime local;
};
thread_local LocalTimeCache t_local_time_cache;

}  // namespace

std::string_view levelLetter(int64_t level) {
  switch (level) {
    case 0:
      return "V";
    case 1:
      return "D";
    case 2:
      return "I";
    case 3:
      return "W";
    case 4:
      return "E";
    default:
      return "D";
  }
}

std::string formatTimeField(const platform::LocalTime& t) {
  std::string out;
  AppendTimeField(out, t);
  return out;
}

void appendLogLine(std::string& out, const platform::LocalTime& time, int64_t pid, uint32_t tid, uint64_t gid,
                   std::string_view letter, std::string_view tag, std::string_view content) {
  out.reserve(out.size() + 45 + tag.size() + content.size());
  AppendTimeField(out, time);
  out.push_back(' ');
  AppendRight5(out, pid < 0 ? 0 - static_cast<uint64_t>(pid) : static_cast<uint64_t>(pid), pid < 0);
  out.push_back(' ');
  AppendRight5(out, tid, false);
  out.push_back(' ');
  AppendRight5(out, gid, false);
  out.push_back(' ');
  out += letter;
  out += " [";
  out += tag;
  out += "] ";
  out += content;
}

std::string formatLog(std::chrono::system_clock::time_point time, std::string_view letter,
                      std::string_view tag, std::string_view content) {
  std::string line;
  appendLogLine(line, localTimeOf(time), cachedProcessId(), cachedThreadId(), getGid(), letter, tag, content);
  return line;
}

uint64_t getGid() noexcept {
  if (t_task_id == 0) t_task_id = g_next_task_id.fetch_add(1, std::memory_order_relaxed);
  return t_task_id;
}

uint32_t cachedThreadId() noexcept {
  if (t_thread_id == 0) t_thread_id = platform::CurrentThreadId();
  return t_thread_id;
}

int64_t cachedProcessId() noexcept {
  static const int64_t pid = platform::ProcessId();
  return pid;
}

std::string_view fileBaseName(const char* path) {
  if (path == nullptr || *path == '\0') return "???";
  std::string_view name(path);
  const size_t cut = name.find_last_of(kSourceSeparators);
  if (cut == std::string_view::npos || cut == 0) return name;
  return name.substr(cut + 1);
}

platform::LocalTime localTimeOf(std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const auto whole = floor<seconds>(t);
  const int64_t second = whole.time_since_epoch().count();
  LocalTimeCache& cache = t_local_time_cache;
  if (cache.second != second) {
    cache.local = platform::ToLocalTime(whole);
    cache.second = second;
  }
  platform::LocalTime out = cache.local;
  out.millisecond = static_cast<int>(floor<milliseconds>(t - whole).count());
  return out;
}

}  // namespace tb::log
