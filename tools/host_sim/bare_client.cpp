// tb-bare-client: the baseline of the hand-off benchmark. It does the least network work a hand-off
// needs, with the same TLS library and no session machinery: dial and pin the host's certificate,
// the tunnel handshake (round trip 1), then one multiplexer stream with one pairdeskRpc.SendMessage
// call written as raw frames, and the frames read until its reply (round trip 2). No threads, no log.
//   tb-bare-client '<hand-off link>'      exit status 0 when the reply arrived
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "framework/mux/frame.h"
#include "framework/rpc/client/fingerprint.h"
#include "framework/rpc/client/handshake.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/framing/headers.h"
#include "framework/rpc/records.h"
#include "platform/tls.h"

namespace {

using tb::Status;

// Collects encoded messages in memory.
class VectorWriter final : public tb::codec::Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return Status::Ok();
  }
  std::vector<uint8_t> bytes;
};

std::string DecodeBase64Url(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = digit(c);
    if (d < 0) return {};
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

void AppendFrame(std::vector<uint8_t>& out, uint8_t command, uint32_t stream,
                 std::span<const uint8_t> payload) {
  std::array<uint8_t, tb::mux::kHeaderSize> header{};
  tb::mux::EncodeHeader({1, command, static_cast<uint16_t>(payload.size()), stream}, header);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

int Fail(const std::string& what) {
  (void)std::fprintf(stderr, "tb-bare-client: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: tb-bare-client '<hand-off link>'");
  const std::string link = argv[1];
  size_t at = link.find("state=");
  if (at == std::string::npos) return Fail("no state in the link");
  std::string state = link.substr(at + 6, link.find('&', at) - at - 6);
  nlohmann::json context = nlohmann::json::parse(DecodeBase64Url(state), nullptr, false);
  if (!context.is_object()) return Fail("state is not a JSON object");
  const int64_t port = context.value("port", int64_t{0});
  const std::string fp = context.value("fp", "");
  const std::string module = context.value("module", "");
  const std::string token = context.value("token", "");

  tb::platform::TlsClientOptions options;
  options.server_name = "localhost";
  options.check_leaf = [&fp](std::span<const uint8_t> der) {
    return tb::rpc::client::CertificateFingerprint(der) == fp ? Status::Ok()
                                                              : Status::Error("fingerprint mismatch");
  };
  auto dialled = tb::platform::DialTls("localhost", port, options);
  if (!dialled.ok()) return Fail(dialled.status().text());
  tb::platform::TlsConnection& conn = *dialled.value();

  // Round trip 1: the tunnel handshake.
  const std::string request = tb::rpc::client::HandshakeRequest(module, token);
  if (!conn.Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size())).status.ok()) {
    return Fail("write");
  }
  auto answer = tb::rpc::client::ReadHandshakeAnswer(conn);
  if (!answer.ok() || !tb::rpc::client::AnswerAccepted(answer.value().answer))
    return Fail("handshake refused");

  // Round trip 2: open stream 3 and call pairdeskRpc.SendMessage on it, in one write.
  VectorWriter call;
  tb::codec::ValueEncoder encoder(call);
  tb::framing::RequestHeader header{"pairdeskRpc.SendMessage", 0};
  tb::rpc::WebsocketMessage msg;
  msg.Sid = answer.value().answer.sid;
  msg.ServiceId = 28;
  msg.Data = R"({"cmd":"code","data":"bench"})";
  if (!encoder.WriteValue(header).ok() || !encoder.WriteValue(msg).ok()) return Fail("encode");
  std::vector<uint8_t> frames;
  AppendFrame(frames, tb::mux::kCmdOpen, 3, {});
  AppendFrame(frames, tb::mux::kCmdData, 3, call.bytes);
  if (!conn.Write(frames).status.ok()) return Fail("write");

  // Read frames (those left over from the answer first) until data arrives on stream 3: the reply.
  std::vector<uint8_t> in = std::move(answer.value().leftover);
  uint8_t buf[4096];
  for (;;) {
    while (in.size() >= tb::mux::kHeaderSize) {
      auto h = tb::mux::DecodeHeader(
          std::span<const uint8_t, tb::mux::kHeaderSize>(in.data(), tb::mux::kHeaderSize));
      size_t payload = h.command == tb::mux::kCmdData           ? h.length
                       : h.command == tb::mux::kCmdWindowUpdate ? tb::mux::kWindowUpdateSize
                                                                : 0;
      if (in.size() < tb::mux::kHeaderSize + payload) break;
      if (h.command == tb::mux::kCmdData && h.stream_id == 3) {
        (void)conn.Close();
        return 0;
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(tb::mux::kHeaderSize + payload));
    }
    tb::IoResult r = conn.Read(buf);
    if (!r.status.ok()) return Fail("read: " + r.status.text());
    in.insert(in.end(), buf, buf + r.n);
  }
}
