// Fuzzes the parts of the log that read text they do not control: the format parser (any format, with
// arguments of every kind) and the file scan (any module name against any folder entry name).
//
// Input: "<format>\n<module>"; the format also serves as the entry name that the scan looks at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/log/log_files.h"
#include "common/log/printf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tb::log::FormatArg;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\n');
  const std::string_view format = input.substr(0, cut);
  const std::string module(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

  const int64_t negative = -42;
  const uint8_t byte = 200;
  const double real = 2.5;
  const char* null_text = nullptr;
  const std::array args = {FormatArg::Of(negative),  FormatArg::Of(byte),  FormatArg::Of(real),
                           FormatArg::Of(true),      FormatArg::Of('x'),   FormatArg::Of(module),
                           FormatArg::Of(null_text), FormatArg::Of(&real), FormatArg::Of(UINT64_MAX)};
  for (size_t count = 0; count <= args.size(); count += 3) {
    const std::string out = tb::log::Sprintf(format, std::span<const FormatArg>(args.data(), count));
    // Each directive or left-over argument yields at most a clamped width (4096) or one argument.
    if (out.size() > (format.size() + args.size() + 1) * (4200 + module.size())) __builtin_trap();
  }

  // File names are short; so are the module names that can reach the scan.
  if (module.size() <= 255 && tb::log::isFileNameComponent(module)) {
    const int highest = tb::log::highestNumberOfDay({{std::string(format), false}}, module,
                                                    std::chrono::system_clock::time_point{});
    if (highest < 0 || highest > 999) __builtin_trap();
  }
  return 0;
}
