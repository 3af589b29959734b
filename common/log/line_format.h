// The pieces of one log line. Internal to the log module; separate so that tests can pin the format.
//
// Line: "%s %5d %5d %5d %s [%s] %s"
//   time field   "MM-DD HH:MM:SS.mmm", local time, milliseconds cut (not rounded), always 18 characters
//   process id   decimal, right-aligned in at least 5 columns, never cut
//   thread id    the operating system's id of the thread, same form
//   task id      getGid(), same form
//   letter       levelLetter(level)
//   [tag]        the caller's tag between brackets
//   content      for D/W/E: "%s:%d %s" (source base name, line, message)
//
// One entry is always one line: the tag and the content go through appendEscaped, so that text from
// outside (a peer's message, a link) can neither end the line nor send a terminal a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tb::log {

// "V", "D", "I", "W", "E" for 0..4; "D" for every other level, negative ones included.
std::string_view levelLetter(int64_t level);

// The 18-character time field of t: "01-04 08:05:03.099".
std::string formatTimeField(const platform::LocalTime& t);

// Appends text with the characters that could break or disguise a line of the log made visible, and
// everything else byte for byte:
//   line feed "\n", carriage return "\r";
//   the other C0 controls (NUL, ESC, ...) but the tab, and DEL, as "\x" and two lower-case hex digits
//   ("\x1b"); the C1 controls U+0080..U+009F (NEL among them) and the separators U+2028 and U+2029, which
//   some editors take for line ends, as "\u" and four lower-case hex digits ("\u0085", "\u2028"), when they
//   are well-formed UTF-8.
// A backslash stays as it is, so that Windows paths read as usual and text without controls is
// unchanged; the escapes are for reading, not for decoding back (a message that holds the two
// characters "\n" shows like one that held a line feed). A tab is written as it is: it forges nothing,
// and message texts stay as they were given. Bytes that are not UTF-8 pass unchanged: none of them
// ends a line.
void appendEscaped(std::string& out, std::string_view text);

// Appends the whole line (without a line end) to out; tag and content escaped (appendEscaped).
void appendLogLine(std::string& out, const platform::LocalTime& time, int64_t pid, uint32_t tid, uint64_t gid,
                   std::string_view letter, std::string_view tag, std::string_view content);

// The whole line for the calling thread and this process: time, process id, the calling thread's
// id and task id, letter, tag and content.
std::string formatLog(std::chrono::system_clock::time_point time, std::string_view letter,
                      std::string_view tag, std::string_view content);

// The calling thread's task id. Each thread gets the next number of one process-wide counter the
// first time it asks and keeps it for life; the main thread is 1 (it asks during static
// initialisation). Async-signal-safe.
uint64_t getGid() noexcept;

// The calling thread's operating-system id, looked up once per thread.
uint32_t cachedThreadId() noexcept;

// This process's id, looked up once.
int64_t cachedProcessId() noexcept;

// Base name of a source path as the compiler spells it: the text after the last '/' (and after the
// last '\' where that separates folders), except that a separator in the very first position is not
// cut at. A null or empty path gives "???".
std::string_view fileBaseName(const char* path);

// Local time of t, cached per thread for the current second (the time-zone lookup is the costly part of
// a log call, and entries come in bursts).
platform::LocalTime localTimeOf(std::chrono::system_clock::time_point t);

}  // namespace tb::log
