// tb-host-sim: plays the host service for one or more hand-offs. Prints the hand-off link to use and
// a trace of everything it receives. Run with --help for the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/host_sim/simulator.h"

namespace {

constexpr const char* kUsage = R"(usage: tb-host-sim [options]

Plays the host service: listens for TLS on 127.0.0.1 with a certificate made at start, prints a
hand-off link for the launcher, checks module and token, answers the tunnel handshake, serves
pairdeskRpc.SendMessage and calls pairdeskRpc.OnMessageResult. The trace goes to standard output;
when nobody reads it, lines are dropped (and counted) rather than the simulator kept waiting.

  --port N              listen on port N (default: a free port)
  --module NAME         module name in the link (default demo)
  --token TEXT          token in the link (default: fresh and random)
  --code TEXT           authorization code in the link (default demo-code)
  --log-level N         logLevel in the link (default 0)
  --url-file PATH       also write the link to PATH (once listening)
  --connections N       connections to serve before exiting; 0 = until killed (default 1)
  --concurrent N        connections served at once; more wait to be accepted (default 16)

  --result N            result value sent with OnMessageResult (default 0)
  --result-delay-ms N   wait N ms after the reply before sending the result
  --reply-delay-ms N    wait N ms before replying to SendMessage
  --no-result           never send the result
  --result-first        send the result before replying to SendMessage
  --duplicate-result    send the result twice
  --on-message          call OnMessage before the result
  --broadcast           call OnBroadcast before the result

  --wrong-cert          serve a certificate other than the one the link names
  --status TEXT         answer with this status text instead of "200 Connected to Go RPC"
  --no-sid              answer without a sid header
  --answer-with-frame   send the answer and the session's first frame in one write
  --answer-delay-ms N   wait N ms before answering the tunnel request
  --close-after WHEN    hang up early: tls, request, answer or send
  --no-stream           never open the stream for calls to the launcher

  --wrong-leaf          serve another leaf, with the named certificate second in the chain
  --unknown-stream-bytes N
                        send N bytes of data frames for a stream never opened, before the session
  --hostile SCRIPT      after the answer, play a hostile script on the raw connection instead of
                        the session: bad-version, bad-command, noop-with-payload,
                        window-update-short, header-cut, payload-cut, only-keep-alive, budget-flood,
                        tiny-frame-flood, open-flood, never-answer, garbage-answer, huge-length,
                        lying-length, deep-nesting, reply-cut, unbounded-message, call-flood,
                        call-flood-no-read, result-flood, stray-replies, calls-behind-result,
                        definition-flood, never-read, results-for-others, replies-stalled
  --flood-bytes N       most bytes a flood script sends (default 64 MiB)
  --calls N             calls a call flood script makes (default: the script's own number)
  --receive-buffer N    the listening socket's receive buffer in bytes (SO_RCVBUF; default: the system's)
  --on-message-data TEXT
                        the Data of the OnMessage call (with --on-message); C escapes \n \r \e \\
)";

[[noreturn]] void Usage(const char* problem) {
  if (problem != nullptr) (void)std::fprintf(stderr, "tb-host-sim: %s\n\n", problem);
  (void)std::fputs(kUsage, problem != nullptr ? stderr : stdout);
  std::exit(problem != nullptr ? 2 : 0);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

int64_t Number(const char* text, const char* option) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') Usage((std::string(option) + " needs a number").c_str());
  return v;
}

// "\n", "\r", "\e" and "\\" as the bytes they name, so that control characters can be given on a
// command line.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 'e' ? '\x1b' : c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  tb::host_sim::Options options;
  std::string url_file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage((std::string(arg) + " needs a value").c_str());
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(nullptr);
    } else if (arg == "--port") {
      options.port = static_cast<uint16_t>(Number(value(), "--port"));
    } else if (arg == "--module") {
      options.module = value();
    } else if (arg == "--token") {
      options.token = value();
    } else if (arg == "--code") {
      options.code = value();
    } else if (arg == "--log-level") {
      options.log_level = Number(value(), "--log-level");
    } else if (arg == "--url-file") {
      url_file = value();
    } else if (arg == "--connections") {
      options.connections = static_cast<int>(Number(value(), "--connections"));
    } else if (arg == "--concurrent") {
      options.concurrent_connections = static_cast<int>(Number(value(), "--concurrent"));
    } else if (arg == "--result") {
      options.result = Number(value(), "--result");
    } else if (arg == "--result-delay-ms") {
      options.result_delay = std::chrono::milliseconds(Number(value(), "--result-delay-ms"));
    } else if (arg == "--reply-delay-ms") {
      options.reply_delay = std::chrono::milliseconds(Number(value(), "--reply-delay-ms"));
    } else if (arg == "--answer-delay-ms") {
      options.answer_delay = std::chrono::milliseconds(Number(value(), "--answer-delay-ms"));
    } else if (arg == "--no-result") {
      options.send_result = false;
    } else if (arg == "--result-first") {
      options.result_first = true;
    } else if (arg == "--duplicate-result") {
      options.result_count = 2;
    } else if (arg == "--on-message") {
      options.send_on_message = true;
    } else if (arg == "--broadcast") {
      options.send_broadcast = true;
    } else if (arg == "--wrong-cert") {
      options.wrong_certificate = true;
    } else if (arg == "--status") {
      options.status_text = value();
    } else if (arg == "--no-sid") {
      options.send_sid = false;
    } else if (arg == "--answer-with-frame") {
      options.answer_with_first_frame = true;
    } else if (arg == "--close-after") {
      std::string_view when = value();
      if (when == "tls") {
        options.close_at = tb::host_sim::CloseAt::kAfterTls;
      } else if (when == "request") {
        options.close_at = tb::host_sim::CloseAt::kAfterRequest;
      } else if (when == "answer") {
        options.close_at = tb::host_sim::CloseAt::kAfterAnswer;
      } else if (when == "send") {
        options.close_at = tb::host_sim::CloseAt::kOnSendMessage;
      } else {
        Usage("--close-after takes tls, request, answer or send");
      }
    } else if (arg == "--no-stream") {
      options.open_stream = false;
    } else if (arg == "--wrong-leaf") {
      options.wrong_leaf = true;
    } else if (arg == "--unknown-stream-bytes") {
      options.unknown_stream_bytes = static_cast<uint64_t>(Number(value(), "--unknown-stream-bytes"));
    } else if (arg == "--flood-bytes") {
      options.hostile_limits.flood_bytes = static_cast<uint64_t>(Number(value(), "--flood-bytes"));
    } else if (arg == "--calls") {
      options.hostile_limits.calls = static_cast<uint64_t>(Number(value(), "--calls"));
    } else if (arg == "--receive-buffer") {
      options.receive_buffer_bytes = static_cast<int>(Number(value(), "--receive-buffer"));
    } else if (arg == "--on-message-data") {
      options.on_message_data = Unescape(value());
    } else if (arg == "--hostile") {
      std::optional<tb::host_sim::Hostile> script = tb::host_sim::ParseHostile(value());
      if (!script) Usage("--hostile: unknown script");
      options.hostile = *script;
    } else {
      Usage((std::string("unknown option ") + std::string(arg)).c_str());
    }
  }

  tb::host_sim::Trace trace(stdout);
  auto sim = tb::host_sim::Simulator::Start(options, trace);
  if (!sim.ok()) {
    (void)std::fprintf(stderr, "tb-host-sim: %s\n", sim.status().text().c_str());
    return 1;
  }
  trace.Line("hand-off link: " + sim.value()->url());
  if (!url_file.empty()) {
    // Written whole under another name first, so that a reader never sees half a link.
    const std::string partial = url_file + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << sim.value()->url() << "\n";
    }
    if (std::rename(partial.c_str(), url_file.c_str()) != 0) {
      (void)std::fprintf(stderr, "tb-host-sim: cannot write %s\n", url_file.c_str());
      return 1;
    }
  }
  sim.value()->Run();
  return 0;
}
