// The account command: how the launcher hands an authorization code to the host service.
#pragma once

#include <string>
#include <string_view>

namespace tb::launcher {

struct AccountCmd {
  std::string Cmd;   // "cmd": always "code"
  std::string Data;  // "data": the authorization code
  std::string Ctx;   // "ctx": the state parameter exactly as it came in the link
};

// Compact JSON with the keys in the order cmd, data, ctx; a key whose value is empty is left out.
// Never fails: every byte sequence has a JSON form (see AppendJsonString).
std::string MarshalAccountCmd(const AccountCmd& cmd);

// Appends `text` as a quoted JSON string, escaped the way the host service's own encoder escapes:
// \" \\ \b \f \n \r \t, other control bytes as \u00XX, '<' '>' '&' as \u003c \u003e \u0026 (safe
// inside HTML), U+2028 and U+2029 as \u2028 \u2029 (safe inside JavaScript), and every byte that is
// not part of valid UTF-8 as \ufffd.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace tb::launcher
