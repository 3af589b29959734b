// The tetherbridge launcher: started by the operating system for tetherbridge:authcode links.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "common/global/global.h"
#include "common/log/log.h"
#include "framework/rpc/client/client.h"
#include "platform/confine.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "plugins/launcher/launcher.h"

namespace {

// The real log and RPC client behind the hand-off.
class ProgramPort final : public tb::launcher::HandoffPort {
 public:
  std::string Confine(const tb::rpc::Context& c) override {
    // The log makes its folder anyway for the panic file; confining needs it to exist beforehand.
    const std::string& logs_dir = tb::global::GetLocations().logs_dir;
    (void)tb::platform::CreateDirectories(logs_dir);
    return tb::platform::ConfineProcess({.writable_dir = logs_dir, .tcp_port = c.Port}).Text();
  }
  void InitLog(const std::string& module, int64_t min_level) override { tb::log::Init(module, min_level); }
  tb::Status Connect(const tb::rpc::Context& c) override { return tb::rpc::client::Connect(c, nullptr); }
  int64_t SendMessage(const std::string& device_id, uint8_t service_id, const std::string& data,
                      tb::rpc::OnMessageResultFunc handler) override {
    return tb::rpc::client::SendMessage(device_id, service_id, data, std::move(handler));
  }
  void Disconnect() override { tb::rpc::client::Disconnect(); }
};

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a file or a socket or loads a library (the log, TLS): a refusal changes
  // nothing that follows.
  (void)tb::platform::HardenProcess();
  tb::global::InitLocations();
  tb::log::OnProgramStart();
  try {
    std::vector<std::string> args = tb::platform::CommandLineArguments(argc, argv);
    ProgramPort port;
    (void)tb::launcher::RunHandoff(args, port);
  } catch (const std::exception& e) {
    // Nothing should throw this far; if something does, the run still ends with 0, and the log says why.
    tb::log::E("lancher", "run ended by an exception:%s", e.what());
  } catch (...) {
    tb::log::E("lancher", "run ended by an exception:%s", "unknown");
  }
  // A run that failed early ends right after its error line: give the log consumer a bounded moment to
  // write what is queued, or the line that says why would be lost.
  tb::log::WaitUntilWritten(std::chrono::milliseconds(200));
  // The log consumer, the session and the RPC threads may still run: end the process here, without
  // running destructors of process-wide state under their feet.
  (void)std::fflush(stdout);
  std::_Exit(0);
}
