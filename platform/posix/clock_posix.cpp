/*
 * Splits a system_clock time into local calendar fields and milliseconds; when the conversion
 * fails, a default LocalTime is returned.
 */
#include <ctime>

#include "platform/clock.h"

namespace tb::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Rounding down rather than toward zero keeps millisecond within 0 to 999 before 1970 too: -1 ms
  // becomes second -1 plus 999 ms.
  const auto whole = floor<seconds>(t);
  const time_t secs = static_cast<time_t>(whole.time_since_epoch().count());
  struct tm parts {};
  LocalTime out;
  // localtime_r (unlike localtime) shares no result buffer between threads.
  if (::localtime_r(&secs, &parts) == nullptr) return out;
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  out.millisecond = static_cast<int>(floor<milliseconds>(t - whole).count());
  out.year_day = parts.tm_yday + 1;
  return out;
}

}  // namespace tb::platform
