#include "plugins/launcher/launcher.h"

#include <memory>
#include <thread>

#include "base/base64.h"
#include "base/mutex.h"
#include "common/log/log.h"
#include "plugins/launcher/account_cmd.h"
#include "plugins/launcher/context_json.h"
#include "plugins/launcher/url.h"

namespace tb::launcher {
namespace {

// Spelled "lancher" on purpose: existing log readers match this exact tag. Do not correct it.
constexpr std::string_view kTag = "lancher";
constexpr uint8_t kAccountServiceId = 28;

// True for text that may stand on one line of the tunnel handshake and inside a file name.
bool IsSingleLine(const std::string& text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// The one-slot queue that the result handler fills. Filled at most once in practice; a second value
// is dropped, so the handler never waits, also after the hand-off has stopped listening.
class ResultSlot {
 public:
  void Offer(int64_t value) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!value_) value_ = value;
    filled_.NotifyAll();
  }
  std::optional<int64_t> WaitFor(std::chrono::milliseconds timeout) TB_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mu_);
    while (!value_ && filled_.WaitUntil(lock, deadline)) {
    }
    return value_;
  }

 private:
  Mutex mu_;
  CondVar filled_;  // signalled when value_ is set
  std::optional<int64_t> value_ TB_GUARDED_BY(mu_);
};

}  // namespace

std::optional<Handoff> ParseHandoff(const std::string& link) {
  std::optional<ParsedUrl> url = ParseUrl(link);
  if (!url || url->scheme != "tetherbridge" || url->opaque != "authcode") return std::nullopt;
  QueryPairs query = ParseQuery(url->query);
  Handoff h;
  h.state = FirstValue(query, "state");
  std::optional<std::string> json = DecodeBase64Url(h.state);
  if (!json) return std::nullopt;
  std::optional<rpc::Context> context = DecodeContextJson(*json);
  if (!context) return std::nullopt;
  h.context = std::move(*context);
  const rpc::Context& c = h.context;
  if (c.Port == 0 || c.Fp.empty() || c.Module.empty() || c.Token.empty()) return std::nullopt;
  if (!IsSingleLine(c.Module) || !IsSingleLine(c.Token)) return std::nullopt;
  h.code = FirstValue(query, "code");
  return h;
}

HandoffReport RunHandoff(const std::vector<std::string>& args, HandoffPort& port,
                         const HandoffOptions& options) {
  HandoffReport report;
  if (args.empty()) return report;
  std::optional<Handoff> handoff = ParseHandoff(args[0]);
  if (!handoff) return report;
  const rpc::Context& ctx = handoff->context;

  // Before the log's consumer thread: confinement binds only the threads started after it.
  const std::string confinement = port.Confine(ctx);
  port.InitLog(ctx.Module, ctx.LogLevel);
  log::D(kTag, "confinement: %s", confinement);
  if (Status st = port.Connect(ctx); !st.ok()) {
    log::E(kTag, "connect to tb rpc server error:%s", st.text());
    report.end = HandoffEnd::kConnectFailed;
    return report;
  }
  log::D(kTag, "connect to tb rpc server success");

  std::string command = MarshalAccountCmd({.Cmd = "code", .Data = handoff->code, .Ctx = handoff->state});
  // The handler may run after this function has returned (a late result): it owns the slot with us.
  auto done = std::make_shared<ResultSlot>();
  rpc::OnMessageResultFunc on_result = [done](const std::string&, uint8_t, int64_t, int64_t result) {
    done->Offer(result);
  };
  (void)port.SendMessage("", kAccountServiceId, command, on_result);

  if (std::optional<int64_t> result = done->WaitFor(options.result_wait)) {
    log::D(kTag, "Send code result:%d", *result);
    report.end = HandoffEnd::kResult;
    report.result = *result;
  } else {
    log::W(kTag, "Send code timeout");
    report.end = HandoffEnd::kTimeout;
  }

  log::D(kTag, "tb rpc disconnect");
  port.Disconnect();
  std::this_thread::sleep_for(options.final_pause);
  return report;
}

}  // namespace tb::launcher
