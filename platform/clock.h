// Local calendar time: the operating system's time-zone rules applied to a point in time.
#pragma once

#include <chrono>

namespace tb::platform {

// A point in time broken down in the local time zone.
struct LocalTime {
  int year = 1970;      // e.g. 2024
  int month = 1;        // 1..12
  int day = 1;          // 1..31
  int hour = 0;         // 0..23
  int minute = 0;       // 0..59
  int second = 0;       // 0..60 (60 only on a leap second, where the zone rules have them)
  int millisecond = 0;  // 0..999, the fraction cut, not rounded
  int year_day = 1;     // 1..366, 1 January is 1
};

// Breaks t down in the process's local time zone (TZ, else the system's zone). Times before 1970 work
// too (the millisecond field still counts forward from the start of the second). Safe to call from
// any thread; the time-zone rules are read once by the C library and then cached.
LocalTime ToLocalTime(std::chrono::system_clock::time_point t);

}  // namespace tb::platform
