// Feeds arbitrary bytes to both readers of the call framing: as the reply stream of a call client
// with calls waiting, and as the request stream of a call server with the callback service's three
// methods. No crash, no hang, and every waiting call is answered once the stream ends.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/testing/memory_pipe.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "framework/rpc/records.h"

namespace {

using tb::Status;
using tb::rpc::BroadcastMessage;
using tb::rpc::WebsocketMessage;

void FeedReplies(const uint8_t* data, size_t size) {
  auto [host, launcher] = tb::testing::MakeMemoryPipe();
  std::shared_ptr<tb::ByteStream> own(std::move(launcher));
  auto client = tb::framing::NewCallClient(own).value();
  WebsocketMessage msg{.Sid = "s-1", .ServiceId = 28, .Data = "{}"};
  auto id_call = client->StartCall("pairdeskRpc.SendMessage", msg, std::make_shared<int64_t>());
  auto flag_call = client->StartCall("pairdeskRpc.OnMessage", msg, std::make_shared<bool>());
  (void)host->Write(std::span(data, size));
  (void)host->Close();
  // The stream has ended: the client's reply reader answers each call with a reply or with the
  // shutdown, never leaving one waiting.
  if (!client->WaitShutDown(std::chrono::seconds(10))) std::abort();
  const auto now = std::chrono::steady_clock::now();
  if (!client->Wait(id_call, now) || !client->Wait(flag_call, now)) std::abort();
}

void FeedRequests(const uint8_t* data, size_t size) {
  auto server = tb::framing::NewCallServer();
  tb::framing::Service svc;
  svc.Method<BroadcastMessage, bool>("OnBroadcast",
                                     [](const BroadcastMessage&, bool* reply) {
                                       *reply = true;
                                       return Status::Ok();
                                     })
      .Method<WebsocketMessage, bool>("OnMessage",
                                      [](const WebsocketMessage&, bool* reply) {
                                        *reply = true;
                                        return Status::Ok();
                                      })
      .Method<WebsocketMessage, bool>("OnMessageResult", [](const WebsocketMessage& m, bool* reply) {
        *reply = m.Result >= 0;
        return m.MsgId == 13 ? Status::Error("refused") : Status::Ok();
      });
  if (!server->RegisterService("pairdeskRpc", std::move(svc)).ok()) std::abort();
  auto [host, launcher] = tb::testing::MakeMemoryPipe();
  (void)host->Write(std::span(data, size));
  (void)host->Close();
  // Returns once the requests have ended and every call has answered.
  server->ServeStream(std::shared_ptr<tb::ByteStream>(std::move(launcher)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FeedReplies(data, size);
  FeedRequests(data, size);
  return 0;
}
