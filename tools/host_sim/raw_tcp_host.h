// A TCP listener on the loopback address that never becomes a proper TLS server: it stands for a
// host service that is stuck or broken below the tunnel, where the launcher's only defence is its
// dial and handshake limit or the TLS layer's own errors. Linux only, like the rest of the simulator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include "base/mutex.h"

#include "base/status.h"
#include "tools/host_sim/trace.h"

namespace tb::host_sim {

enum class RawTcpMode {
  kSilent,  // accepts the connection and never sends a byte: the TLS handshake never completes
  kAlert,   // reads the client hello and answers with a fatal TLS alert (handshake failure)
};

class RawTcpHost {
 public:
  // Listens on 127.0.0.1 at a free port and prepares a hand-off link naming it. Errors: the socket's.
  static Result<std::unique_ptr<RawTcpHost>> Start(RawTcpMode mode, Trace& trace);
  // Stops and joins the serving thread.
  ~RawTcpHost();
  // Owns a socket and a thread.
  RawTcpHost(const RawTcpHost&) = delete;
  RawTcpHost& operator=(const RawTcpHost&) = delete;

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  uint16_t port() const { return port_; }
  // Connections accepted so far. Any thread.
  int accepted() const { return accepted_.load(); }

  // Closes the listener and any accepted connection, ending the serving thread. Any thread.
  void Stop();

 private:
  RawTcpHost(RawTcpMode mode, Trace& trace) : mode_(mode), trace_(trace) {}
  void Serve();

  const RawTcpMode mode_;
  Trace& trace_;
  int listen_fd_ = -1;  // constant after Start; shut down by Stop
  uint16_t port_ = 0;
  std::string url_;
  std::string token_;
  std::atomic<int> accepted_{0};
  Mutex conn_mu_;
  int conn_fd_ TB_GUARDED_BY(conn_mu_) = -1;  // the accepted connection, or -1
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

}  // namespace tb::host_sim
