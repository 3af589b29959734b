// Records and handler types shared by the launcher and the RPC client.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "framework/rpc/codec/record.h"

namespace tb::rpc {

// What the host service hands to the launcher inside the hand-off link (JSON keys "port", "fp",
// "module", "token", "logLevel").
struct Context {
  int64_t Port = 0;
  std::string Fp;  // standard Base64 of the SHA-256 of the host's leaf certificate (44 characters)
  std::string Module;
  std::string Token;
  int64_t LogLevel = 0;

  friend bool operator==(const Context&, const Context&) = default;
};

// The argument of pairdeskRpc.SendMessage, OnMessage and OnMessageResult. Field names are part of
// the wire form.
struct WebsocketMessage {
  std::string Sid;
  std::string DeviceId;
  uint8_t ServiceId = 0;
  std::string LocalIp;
  std::string RemoteIp;
  std::string Data;
  int64_t MsgId = 0;
  int64_t Result = 0;

  friend bool operator==(const WebsocketMessage&, const WebsocketMessage&) = default;
};

// Wire form: "WebsocketMessage", fields in this order.
inline const codec::RecordDesc& WireRecordOf(const WebsocketMessage*) {
  static constexpr codec::FieldDesc kFields[] = {
      codec::Field<&WebsocketMessage::Sid>("Sid"),
      codec::Field<&WebsocketMessage::DeviceId>("DeviceId"),
      codec::Field<&WebsocketMessage::ServiceId>("ServiceId"),
      codec::Field<&WebsocketMessage::LocalIp>("LocalIp"),
      codec::Field<&WebsocketMessage::RemoteIp>("RemoteIp"),
      codec::Field<&WebsocketMessage::Data>("Data"),
      codec::Field<&WebsocketMessage::MsgId>("MsgId"),
      codec::Field<&WebsocketMessage::Result>("Result"),
  };
  static constexpr codec::RecordDesc kDesc{"WebsocketMessage", kFields};
  return kDesc;
}

// The argument of pairdeskRpc.OnBroadcast.
struct BroadcastMessage {
  std::string Sid;
  std::string Action;
  std::string Data;

  friend bool operator==(const BroadcastMessage&, const BroadcastMessage&) = default;
};

// Wire form: "BroadcastMessage", fields in this order.
inline const codec::RecordDesc& WireRecordOf(const BroadcastMessage*) {
  static constexpr codec::FieldDesc kFields[] = {
      codec::Field<&BroadcastMessage::Sid>("Sid"),
      codec::Field<&BroadcastMessage::Action>("Action"),
      codec::Field<&BroadcastMessage::Data>("Data"),
  };
  static constexpr codec::RecordDesc kDesc{"BroadcastMessage", kFields};
  return kDesc;
}

// Handlers; each may be empty, and an empty handler is never called. None gets a thread of its own:
// message and broadcast handlers, and the disconnect handler, run on the thread that serves the host's
// calls, after the reply of the call that started them; a result handler runs there too, or, for a
// result that came before SendMessage's reply, on SendMessage's thread right after it is filed. A
// handler that waits holds up the host's later calls (or SendMessage's return), so it should hand its
// work on and return.
using OnMessageFunc =
    std::function<void(const std::string& device_id, uint8_t service_id, const std::string& local_ip,
                       const std::string& remote_ip, const std::string& data)>;
using OnMessageResultFunc =
    std::function<void(const std::string& device_id, uint8_t service_id, int64_t msg_id, int64_t result)>;
using OnBroadcastFunc = std::function<void(const std::string& action, const std::string& data)>;
using OnDisconnectFunc = std::function<void()>;

}  // namespace tb::rpc
