/*
 * Forwards the free logging functions to the one process-wide logger.
 */
#include "common/log/log.h"

#include "common/log/logger.h"

namespace tb::log {

void OnProgramStart() { processLogger().OnProgramStart(); }

void Init(const std::string& module, int64_t min_level) { processLogger().Init(module, min_level); }

void WaitUntilWritten(std::chrono::milliseconds limit) { (void)processLogger().WaitForQueuedWritten(limit); }

void LogPrint(int64_t level, std::string_view tag, std::string_view content) {
  // Direct callers bypass detail::Log, so the filter is applied here: with min_level 3, level 1
  // returns.
  if (!detail::g_filter.Wants(level)) return;
  processLogger().LogPrint(level, tag, content);
}

namespace detail {

// Does not check the filter itself; detail::Log does so before packing the arguments.
void logForGo(int64_t level, std::string_view tag, const LogFormat& format, PrintfArgs args) {
  processLogger().logForGo(level, tag, format, args);
}

}  // namespace detail
}  // namespace tb::log
