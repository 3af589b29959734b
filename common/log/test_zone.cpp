// The log's tests run in a time zone that is neither UTC nor a whole number of hours away from it
// (UTC+5:30, no daylight saving), so that a date or time taken in UTC by mistake shows.
//
// On Windows local time comes from the system's time-zone settings, not from TZ: the tests there run
// in the machine's own zone.
#include <cstdlib>
#include <ctime>

namespace {

#ifndef _WIN32
const bool kZoneSet = [] {
  ::setenv("TZ", "XST-5:30", 1);  // NOLINT(concurrency-mt-unsafe): static initialisation, one thread
  ::tzset();
  return true;
}();
#endif

}  // namespace
