// The Linux side of the Windows TLS client test: TLS servers on 127.0.0.1 for the Windows test program,
// which runs under Wine as this program's child.
//
//   tb_windows_tls_peer -- wine-run.sh tb_tls_windows_test.exe [args...]
//
// Starts the servers below, runs the command with their ports (and certificates) in its environment,
// and exits with the command's exit status.
//
//   TB_PEER_ECHO_PORT    echoes every byte back until the client ends the stream; a connection that
//                        starts with one of these lines instead gets its answer line, then the end of
//                        the stream:
//                          "pin-accept N?\n"    the outcome of the N-th handshake on the pin port ("ok"
//                                               or the server's error text)
//                          "stall-resume N\n"   lets the N-th connection on the stall port read ("resumed")
//                          "stall-outcome N?\n" once that connection has ended: "<bytes read> <bytes read
//                                               before the first one other than 0x5a>"
//   TB_PEER_CLOSE_PORT   writes "last words", then closes (close_notify)
//   TB_PEER_SILENT_PORT  completes TCP connections but never speaks TLS
//   TB_PEER_PIN_PORT     handshakes and reads until the end; only the outcome is recorded
//   TB_PEER_SINK_PORT    handshakes, then neither reads nor writes while the connection lasts
//   TB_PEER_CHAIN_PORT   like echo, with a leaf signed by a CA and the CA sent after it
//   TB_PEER_STALL_PORT   handshakes, then reads nothing until resumed (above); then writes "reading
//                        again" and reads until the end of the stream or a failure
//   TB_PEER_LEAF_DER, TB_PEER_CHAIN_LEAF_DER   hex of the DER leaf served on the ports above
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/tls_server.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX names it nowhere else

namespace tb::platform {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    (void)std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

[[noreturn]] void Fail(const std::string& what) {
  (void)std::fprintf(stderr, "tb_windows_tls_peer: %s\n", what.c_str());
  std::_Exit(2);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Fail(std::string(what) + ": " + r.status().text());
  return std::move(r).value();
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Outcomes of the handshakes on the pin port, in order.
class PinOutcomes {
 public:
  void Add(std::string outcome) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    outcomes_.push_back(std::move(outcome));
    added_.NotifyAll();
  }
  // The n-th outcome (1-based), waiting up to 20 s for it.
  std::string Get(size_t n) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool there = added_.WaitFor(lock, std::chrono::seconds(20),
                                      [&]() TB_REQUIRES(mu_) { return outcomes_.size() >= n; });
    return there ? outcomes_[n - 1] : "no handshake seen";
  }

 private:
  Mutex mu_;
  CondVar added_;
  std::vector<std::string> outcomes_ TB_GUARDED_BY(mu_);
};

PinOutcomes g_pin_outcomes;

// The connections of the stall port, numbered from 1 in the order they were accepted: which may read,
// and what each read.
class Stalls {
 public:
  size_t Add() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return ++count_;
  }
  void Resume(size_t n) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    resumed_.insert(n);
    changed_.NotifyAll();
  }
  // Waits until connection n may read (at most 60 s: a client that never says so is a failed test).
  void WaitResumed(size_t n) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    (void)changed_.WaitFor(lock, std::chrono::seconds(60),
                           [&]() TB_REQUIRES(mu_) { return resumed_.contains(n); });
  }
  void SetOutcome(size_t n, std::string outcome) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    outcomes_[n] = std::move(outcome);
    changed_.NotifyAll();
  }
  // What connection n read, waiting up to 20 s for it to end.
  std::string Outcome(size_t n) TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const bool there = changed_.WaitFor(lock, std::chrono::seconds(20),
                                        [&]() TB_REQUIRES(mu_) { return outcomes_.contains(n); });
    return there ? outcomes_[n] : "still reading";
  }

 private:
  Mutex mu_;
  CondVar changed_;
  size_t count_ TB_GUARDED_BY(mu_) = 0;
  std::set<size_t> resumed_ TB_GUARDED_BY(mu_);
  std::map<size_t, std::string> outcomes_ TB_GUARDED_BY(mu_);
};

Stalls g_stalls;

// The answer line to a command that starts a connection on the echo port; nullopt for none.
std::optional<std::string> Answer(const std::string& head) {
  if (head.empty() || head.back() != '\n') return std::nullopt;
  unsigned n = 0;
  if (std::sscanf(head.c_str(), "pin-accept %u?\n", &n) == 1) return g_pin_outcomes.Get(n);
  if (std::sscanf(head.c_str(), "stall-resume %u\n", &n) == 1) {
    g_stalls.Resume(n);
    return "resumed";
  }
  if (std::sscanf(head.c_str(), "stall-outcome %u?\n", &n) == 1) return g_stalls.Outcome(n);
  return std::nullopt;
}

void Echo(const std::shared_ptr<TlsConnection>& conn) {
  std::vector<uint8_t> buf(size_t{64} * 1024);
  bool first = true;
  for (;;) {
    IoResult r = conn->Read(buf);
    if (first && r.n > 0) {
      first = false;
      if (auto answer = Answer(std::string(reinterpret_cast<const char*>(buf.data()), r.n))) {
        (void)conn->Write(Bytes(*answer + "\n"));
        (void)conn->Close();
        return;
      }
    }
    if (r.n > 0 && !conn->Write(std::span(buf.data(), r.n)).status.ok()) break;
    if (!r.status.ok()) break;
  }
  (void)conn->Close();
}

void Serve(std::unique_ptr<TlsListener> listener, void (*handle)(const std::shared_ptr<TlsConnection>&),
           bool record_outcomes) {
  std::thread([l = std::move(listener), handle, record_outcomes] {
    for (;;) {
      Result<std::shared_ptr<TlsConnection>> conn = l->Accept();
      if (record_outcomes) g_pin_outcomes.Add(conn.ok() ? "ok" : conn.status().text());
      if (!conn.ok()) continue;
      std::thread(handle, conn.value()).detach();
    }
  }).detach();
}

void SayLastWords(const std::shared_ptr<TlsConnection>& conn) {
  (void)conn->Write(Bytes("last words"));
  (void)conn->Close();
}

// Connections of the sink port, held open and never read.
Mutex g_sink_mu;
std::vector<std::shared_ptr<TlsConnection>> g_sink TB_GUARDED_BY(g_sink_mu);

void Hold(const std::shared_ptr<TlsConnection>& conn) {
  MutexLock lock(g_sink_mu);
  g_sink.push_back(conn);
}

void Drain(const std::shared_ptr<TlsConnection>& conn) {
  std::vector<uint8_t> buf(4096);
  while (conn->Read(buf).status.ok()) {
  }
}

void Stall(const std::shared_ptr<TlsConnection>& conn) {
  const size_t n = g_stalls.Add();
  g_stalls.WaitResumed(n);
  (void)conn->Write(Bytes("reading again"));
  std::vector<uint8_t> buf(size_t{64} * 1024);
  size_t read = 0;
  size_t leading = 0;  // bytes before the first one other than 0x5a
  for (;;) {
    IoResult r = conn->Read(buf);
    for (size_t i = 0; i < r.n && leading == read + i; ++i) {
      if (buf[i] == 0x5a) ++leading;
    }
    read += r.n;
    if (!r.status.ok()) break;
  }
  g_stalls.SetOutcome(n, std::to_string(read) + " " + std::to_string(leading));
  (void)conn->Close();
}

}  // namespace
}  // namespace tb::platform

int main(int argc, char** argv) {
  using namespace tb::platform;  // NOLINT(google-build-using-namespace)
  int first = 1;
  while (first < argc && std::strcmp(argv[first], "--") != 0) ++first;
  if (first + 1 >= argc) Fail("usage: tb_windows_tls_peer -- command [args...]");

  const TlsCertificate leaf = Must(MakeCertificate(), "certificate");
  const TlsCertificate ca = Must(MakeCertificate({"Test CA"}), "CA certificate");
  const TlsCertificate chained = Must(MakeCertificate({"localhost", &ca}), "chained certificate");
  auto listen = [](const TlsServerOptions& options) {
    return Must(TlsListener::Listen("127.0.0.1", 0, options), "listen");
  };

  std::vector<std::string> env;
  auto echo = listen({leaf, {}});
  env.push_back("TB_PEER_ECHO_PORT=" + std::to_string(echo->port()));
  auto closing = listen({leaf, {}});
  env.push_back("TB_PEER_CLOSE_PORT=" + std::to_string(closing->port()));
  auto silent = listen({leaf, {}});  // never accepted: the kernel completes the TCP handshake alone
  env.push_back("TB_PEER_SILENT_PORT=" + std::to_string(silent->port()));
  auto pin = listen({leaf, {}});
  env.push_back("TB_PEER_PIN_PORT=" + std::to_string(pin->port()));
  auto sink = listen({leaf, {}});
  env.push_back("TB_PEER_SINK_PORT=" + std::to_string(sink->port()));
  auto chain = listen({chained, {ca}});
  env.push_back("TB_PEER_CHAIN_PORT=" + std::to_string(chain->port()));
  auto stall = listen({leaf, {}});
  env.push_back("TB_PEER_STALL_PORT=" + std::to_string(stall->port()));
  env.push_back("TB_PEER_LEAF_DER=" + Hex(leaf.der));
  env.push_back("TB_PEER_CHAIN_LEAF_DER=" + Hex(chained.der));

  Serve(std::move(echo), Echo, false);
  Serve(std::move(closing), SayLastWords, false);
  Serve(std::move(pin), Drain, true);
  Serve(std::move(sink), Hold, false);
  Serve(std::move(chain), Echo, false);
  Serve(std::move(stall), Stall, false);

  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, argv[first + 1], nullptr, nullptr, argv + first + 1, envp.data());
      rc != 0) {
    Fail(std::string("cannot start ") + argv[first + 1] + ": " +
         std::strerror(rc));  // NOLINT(concurrency-mt-unsafe)
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // The listeners' threads are still waiting: leave without unwinding them.
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
