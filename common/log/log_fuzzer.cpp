// Fuzzes the parts of the log that read text they do not control: the format parser (any format, with
// arguments of every kind) and the file scan (any module name against any folder entry name).
//
// Input: "<format>\n<module>"; the format also serves as the entry name that the scan looks at. The
// build runs it with inputs up to 96 KiB: a link of 32,767 UTF-16 units is up to three times as many
// bytes of UTF-8, and its module name reaches the scan.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/log/log_files.h"
#include "common/log/printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view format = input.substr(0, cut);
  const std::string module(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

  const int64_t negative = -42;
  const uint8_t byte = 200;
  const double real = 2.5;
  const char* null_text = nullptr;
  const auto none = tb::log::MakePrintfArgs();
  const auto three = tb::log::MakePrintfArgs(negative, byte, real);
  const auto six = tb::log::MakePrintfArgs(negative, byte, real, true, 'x', module);
  const auto nine =
      tb::log::MakePrintfArgs(negative, byte, real, true, 'x', module, null_text, &real, UINT64_MAX);
  const std::array<tb::log::PrintfArgs, 4> arg_sets = {none, three, six, nine};
  // Formats are the program's own short texts, arguments may be as long as a link; a long format with
  // a long argument would only measure memory (every "%s" copies the argument).
  if (format.size() <= 1024) {
    for (const tb::log::PrintfArgs& args : arg_sets) {
      const std::string out = tb::log::Sprintf(format, args);
      // Each directive or left-over argument yields at most a bounded width (4096) or one argument.
      if (out.size() > (format.size() + 9 + 1) * (4200 + module.size())) __builtin_trap();
    }
  }

  // Module names reach the scan at any length a link can carry (the build runs this target with inputs
  // up to the longest Windows command line); the scan must neither recurse with them nor read outside
  // the name, and what it finds must be what it claims.
  const std::string_view name = format;
  if (const std::optional<tb::log::ScanMatch> match = tb::log::scanName(name, module)) {
    const size_t at = static_cast<size_t>(match->date.data() - name.data());
    if (match->date.size() != 10 || at > name.size() || match->number < 0 || match->number > 999)
      __builtin_trap();
    if (name.substr(at + 10, module.size() + 2) != "_" + module + "_") __builtin_trap();
  }
  if (tb::log::isFileNameComponent(module)) {
    const int highest = tb::log::highestNumberOfDay({{std::string(format), false}}, module,
                                                    std::chrono::system_clock::time_point{});
    if (highest < 0 || highest > 999) __builtin_trap();
  }
  return 0;
}
