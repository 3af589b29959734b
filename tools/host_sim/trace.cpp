#include "tools/host_sim/trace.h"

#include <chrono>
#include <cstdio>

namespace tb::host_sim {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Trace::Trace(std::FILE* out) : out_(out), start_ms_(NowMs()) {}

void Trace::Line(std::string_view text) {
  std::lock_guard lock(out_lock_);
  (void)std::fprintf(out_, "[host-sim %6lld ms] %.*s\n", NowMs() - start_ms_, static_cast<int>(text.size()),
                     text.data());
  (void)std::fflush(out_);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u >= 0x7f) {
      char buf[5];
      (void)std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tb::host_sim
