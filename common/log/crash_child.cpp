// A small program for the log's tests: starts the log as the launcher does, writes a few entries and
// then ends the way its first argument says.
//
//   tb_log_crash_child MODE MODULE MIN_LEVEL
//     MODE: exit | segv | abort | throw | overflow
//
// The logs folder comes from APPDATA as in the program. Before it ends it waits (up to a minute) until
// the consumer has written what was queued, so that the test can read the files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "common/global/global.h"
#include "common/log/log.h"
#include "common/log/logger.h"
#include "platform/testing/crash_endings.h"

int main(int argc, char** argv) {
  using namespace tb::platform::testing;  // NOLINT(google-build-using-namespace)
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  tb::global::InitLocations();
  tb::log::OnProgramStart();
  const int64_t min_level = std::stoll(argv[3]);
  tb::log::Init(argv[2], min_level);
  tb::log::D("lancher", "debug entry %d", 1);
  tb::log::W("lancher", "warning entry %s", "w");

  // Both of the program's standard-error paths must land in the panic file.
  std::cerr << "written through std::cerr\n";
  (void)std::fputs("written through stderr\n", stderr);

  if (tb::log::detail::g_filter.on.load()) {
    // The start-up line, then the two entries above as far as the minimum level lets them through.
    const uint64_t expected =
        1 + (min_level <= tb::log::kDebug ? 1 : 0) + (min_level <= tb::log::kWarning ? 1 : 0);
    (void)tb::log::processLogger().WaitForWritten(expected, std::chrono::minutes(1));
  }

  if (mode == "segv") CrashBySegv();
  if (mode == "abort") std::abort();
  if (mode == "throw") CrashByThrow();
  if (mode == "overflow") return CrashByOverflow();
  // As the launcher ends: a pause, then no destructors and no joins.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::_Exit(0);
}
