// Local calendar time from the system's time-zone rules (the rules in force on the date asked about,
// daylight saving included).
#include <windows.h>

#include "platform/clock.h"

namespace tb::platform {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DayOfYear(int year, int month, int day) {
  static constexpr int kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  return kDaysBefore[month - 1] + day + (month > 2 && IsLeapYear(year) ? 1 : 0);
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  LocalTime out;
  // FILETIME counts 100-nanosecond ticks from 1601-01-01 UTC; the Unix epoch is 11644473600 s later.
  constexpr int64_t kEpochDifference = 11644473600LL;
  const auto whole = floor<seconds>(t);
  const int64_t ticks = (whole.time_since_epoch().count() + kEpochDifference) * 10'000'000LL;
  if (ticks < 0) return out;
  FILETIME utc_file{static_cast<DWORD>(ticks & 0xFFFFFFFF),
                    static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!FileTimeToSystemTime(&utc_file, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return out;
  out.year = local.wYear;
  out.month = local.wMonth;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  out.millisecond = static_cast<int>(floor<milliseconds>(t - whole).count());
  out.year_day = DayOfYear(out.year, out.month, out.day);
  return out;
}

}  // namespace tb::platform
