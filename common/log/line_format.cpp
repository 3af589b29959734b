#include "common/log/line_format.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/hex.h"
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

// True when all eight bytes at p are printable ASCII (0x20..0x7E). Bit tricks on one 64-bit word: a
// byte below 0x20, DEL, or a byte with the top bit set each leave a top bit in the result.
bool PrintableAscii8(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kTops = 0x8080808080808080ULL;
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const uint64_t below_space = (w - kOnes * 0x20) & ~w;
  const uint64_t del = w ^ (kOnes * 0x7F);
  const uint64_t is_del = (del - kOnes) & ~del;
  return ((below_space | is_del | w) & kTops) == 0;
}

// How many bytes at text[i] appendEscaped replaces, and with what; 0 when the byte stays.
size_t EscapeAt(std::string_view text, size_t i, char (&escape)[8], size_t& escape_size) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(i);
  if (b == '\t') return 0;  // a tab neither ends a line nor drives a terminal: written as it is
  if (b < 0x20 || b == 0x7F) {
    escape[0] = '\\';
    switch (b) {
      case '\n':
        escape[1] = 'n';
        escape_size = 2;
        break;
      case '\r':
        escape[1] = 'r';
        escape_size = 2;
        break;
      default:
        escape[1] = 'x';
        escape[2] = kHexDigits[b >> 4];
        escape[3] = kHexDigits[b & 0xF];
        escape_size = 4;
        break;
    }
    return 1;
  }
  unsigned code = 0;  // the code point to show as "\uXXXX"
  size_t length = 0;
  if (b == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F) {
    code = byte(i + 1);  // U+0080..U+009F
    length = 2;
  } else if (b == 0xE2 && i + 2 < text.size() && byte(i + 1) == 0x80 &&
             (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
    code = 0x2000U | (byte(i + 2) - 0x80U);  // U+2028, U+2029
    length = 3;
  } else {
    return 0;
  }
  escape[0] = '\\';
  escape[1] = 'u';
  for (int k = 0; k < 4; ++k) escape[2 + k] = kHexDigits[(code >> (12 - 4 * k)) & 0xF];
  escape_size = 6;
  return length;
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

void appendEscaped(std::string& out, std::string_view text) {
  size_t plain = 0;  // start of the bytes not yet appended
  for (size_t i = 0; i < text.size(); ++i) {
    // Ordinary text goes eight bytes at a time: a block of printable ASCII needs no closer look.
    while (i + 8 <= text.size() && PrintableAscii8(text.data() + i)) i += 8;
    if (i >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b != 0x7F && b != 0xC2 && b != 0xE2) continue;
    char escape[8];
    size_t escape_size = 0;
    const size_t replaced = EscapeAt(text, i, escape, escape_size);
    if (replaced == 0) continue;
    out.append(text.substr(plain, i - plain));
    out.append(escape, escape_size);
    i += replaced - 1;
    plain = i + 1;
  }
  out.append(text.substr(plain));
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
  appendEscaped(out, tag);
  out += "] ";
  appendEscaped(out, content);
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
