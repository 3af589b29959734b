// Feeds arbitrary links through the whole decoding path, from the command-line argument to the
// Context and the account command JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "plugins/launcher/account_cmd.h"
#include "plugins/launcher/launcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string link(reinterpret_cast<const char*>(data), size);
  std::optional<tb::launcher::Handoff> h = tb::launcher::ParseHandoff(link);
  if (!h) return 0;
  const tb::rpc::Context& c = h->context;
  if (c.Port == 0 || c.Fp.empty() || c.Module.empty() || c.Token.empty()) std::abort();
  if (c.Module.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  if (c.Token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
  std::string json = tb::launcher::MarshalAccountCmd({.Cmd = "code", .Data = h->code, .Ctx = h->state});
  // Whatever the code holds, the command is valid JSON whose first key is "cmd".
  nlohmann::json parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || parsed.value("cmd", "") != "code") std::abort();
  return 0;
}
