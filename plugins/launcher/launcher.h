// The hand-off: from the tetherbridge link on the command line to the authorization code delivered
// to the host service and its result logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "framework/rpc/records.h"

namespace tb::launcher {

// Everything the link carries, decoded and checked.
struct Handoff {
  rpc::Context context;
  std::string state;  // the state parameter as it came (the Base64 text)
  std::string code;   // the authorization code, possibly empty
};

// Decodes a link of the form tetherbridge:authcode?state=<base64url JSON>&code=<code>. Refused
// (nullopt) when the link, its scheme (any letter case) or opaque part ("authcode", exact), the
// Base64 or the JSON of the state is malformed, or when the Context lacks a port, fp, module or token.
// A module or token holding CR, LF or NUL is refused as well: both are written line by line into the
// tunnel handshake, and the module names the log files.
std::optional<Handoff> ParseHandoff(const std::string& link);

// What the hand-off needs from the rest of the program: the log and the RPC client. The program
// passes the real ones; tests pass doubles.
class HandoffPort {
 public:
  virtual ~HandoffPort() = default;
  // Gives up, for the rest of the process, what a hand-off to `context` will not need (writing files
  // outside the logs folder, starting programs, connecting to any other port): called once the link
  // is decoded, before InitLog starts the log's thread and before Connect. Never fails the run;
  // returns the one-line account of what was and was not applied, which the hand-off logs once the
  // log is on.
  virtual std::string Confine(const rpc::Context& context) = 0;
  virtual void InitLog(const std::string& module, int64_t min_level) = 0;
  virtual Status Connect(const rpc::Context& context) = 0;
  // Returns the message id, or 0 when nothing was sent. Returns once the host service has answered
  // the call or the call has failed.
  virtual int64_t SendMessage(const std::string& device_id, uint8_t service_id, const std::string& data,
                              rpc::OnMessageResultFunc handler) = 0;
  virtual void Disconnect() = 0;
};

struct HandoffOptions {
  std::chrono::milliseconds result_wait{5000};  // counted from the return of SendMessage
  std::chrono::milliseconds final_pause{100};   // after Disconnect
};

// Where a run ended; the exit status is 0 on every path.
enum class HandoffEnd {
  kRefused,        // no argument or a link refused by ParseHandoff: nothing opened, nothing written
  kConnectFailed,  // logged "connect to tb rpc server error:..."
  kResult,         // logged "Send code result:..."
  kTimeout,        // logged "Send code timeout"
};

struct HandoffReport {
  HandoffEnd end = HandoffEnd::kRefused;
  int64_t result = 0;  // for kResult
};

// Runs one hand-off. `args` are the command-line arguments after the program name; only the first is
// used. Confines the process before it starts the log (see HandoffPort::Confine). Logs with the tag
// "lancher" once the log is started. Runs on the main thread, before any other thread; never throws.
HandoffReport RunHandoff(const std::vector<std::string>& args, HandoffPort& port,
                         const HandoffOptions& options = {});

}  // namespace tb::launcher
