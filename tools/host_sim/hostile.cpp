#include "tools/host_sim/hostile.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/hex.h"
#include "base/mutex.h"
#include "framework/mux/frame.h"
#include "framework/rpc/codec/ints.h"

namespace tb::host_sim {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLauncherStream = 3;  // the first stream a client session opens
constexpr uint32_t kHostStream = 2;      // the first id of the accepting side

// ---- Value messages, written by hand so that they can lie (integers and texts as the codec writes them)
// ----

using codec::AppendInt;
using codec::AppendText;
using codec::AppendUint;

Bytes Message(const Bytes& payload) {
  Bytes out;
  AppendUint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct FieldDef {
  std::string name;
  int64_t type_id;
};

// The definition message of a record type: TypeDefinition{2: StructDefinition{0: TypeCommon{name, id},
// 1: fields}}.
Bytes StructDefinition(int64_t id, std::string_view name, const std::vector<FieldDef>& fields) {
  Bytes p;
  AppendInt(p, -id);
  p.push_back(3);  // TypeDefinition field 2
  p.push_back(1);  // StructDefinition field 0: TypeCommon
  p.push_back(1);
  AppendText(p, name);
  p.push_back(1);
  AppendInt(p, id);
  p.push_back(0);
  if (!fields.empty()) {
    p.push_back(1);  // StructDefinition field 1: the field list
    AppendUint(p, fields.size());
    for (const FieldDef& f : fields) {
      p.push_back(1);
      AppendText(p, f.name);
      p.push_back(1);
      AppendInt(p, f.type_id);
      p.push_back(0);
    }
  }
  p.push_back(0);
  p.push_back(0);
  return Message(p);
}

constexpr int64_t kResponseId = 70;
constexpr int64_t kTextId = 6;
constexpr int64_t kUintId = 3;

Bytes ResponseDefinition() {
  return StructDefinition(kResponseId, "Response",
                          {{"ServiceMethod", kTextId}, {"Seq", kUintId}, {"Error", kTextId}});
}

Bytes ResponseHeader(std::string_view method, uint64_t seq) {
  Bytes p;
  AppendInt(p, kResponseId);
  p.push_back(1);
  AppendText(p, method);
  if (seq != 0) {
    p.push_back(1);
    AppendUint(p, seq);
  }
  p.push_back(0);
  return Message(p);
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A reply for a call nobody made whose body is a record nested far beyond any sane depth: `types`
// distinct record types, each with one field of the next type, the last one holding itself.
Bytes DeeplyNestedReply(int types, int values) {
  Bytes out = ResponseDefinition();
  constexpr int64_t kFirst = 100;
  const int64_t last = kFirst + types - 1;
  for (int64_t id = last; id >= kFirst; --id) {
    const int64_t next = id == last ? last : id + 1;
    Append(out, StructDefinition(id, "Deep" + std::to_string(id), {{"Next", next}}));
  }
  Append(out, ResponseHeader("pairdeskRpc.SendMessage", 99));
  Bytes p;
  AppendInt(p, kFirst);
  p.insert(p.end(), static_cast<size_t>(values), 1);      // field 0 of each level
  p.insert(p.end(), static_cast<size_t>(values) + 1, 0);  // and the end of each record
  Append(out, Message(p));
  return out;
}

// Calls from the host on its own stream, pipelined: "Request" and "WebsocketMessage" are defined in
// front of the first call; each call is a request header with the next sequence number and its
// argument.
class HostCalls {
 public:
  Bytes Call(std::string_view method, std::string_view data, int64_t msg_id, int64_t result) {
    Bytes out;
    if (!defined_) {
      Append(out, StructDefinition(kRequestId, "Request", {{"ServiceMethod", kTextId}, {"Seq", kUintId}}));
      Append(out, StructDefinition(kMessageId, "WebsocketMessage",
                                   {{"Sid", kTextId},
                                    {"DeviceId", kTextId},
                                    {"ServiceId", kUintId},
                                    {"LocalIp", kTextId},
                                    {"RemoteIp", kTextId},
                                    {"Data", kTextId},
                                    {"MsgId", kIntId},
                                    {"Result", kIntId}}));
      defined_ = true;
    }
    Bytes header;
    AppendInt(header, kRequestId);
    header.push_back(1);
    AppendText(header, method);
    if (seq_ != 0) {
      header.push_back(1);
      AppendUint(header, seq_);
    }
    header.push_back(0);
    Append(out, Message(header));
    ++seq_;
    // Fields 2 (ServiceId), 5 (Data), 6 (MsgId) and 7 (Result), those that are not zero; the others
    // are empty.
    Bytes body;
    AppendInt(body, kMessageId);
    int last = -1;
    auto field = [&body, &last](int number) {
      AppendUint(body, static_cast<uint64_t>(number - last));
      last = number;
    };
    field(2);
    AppendUint(body, 28);
    if (!data.empty()) {
      field(5);
      AppendText(body, data);
    }
    if (msg_id != 0) {
      field(6);
      AppendInt(body, msg_id);
    }
    if (result != 0) {
      field(7);
      AppendInt(body, result);
    }
    body.push_back(0);
    Append(out, Message(body));
    return out;
  }

 private:
  static constexpr int64_t kRequestId = 65;
  static constexpr int64_t kMessageId = 66;
  static constexpr int64_t kIntId = 2;
  bool defined_ = false;
  uint64_t seq_ = 0;
};

// The reply to the launcher's first call (pairdeskRpc.SendMessage, sequence number 0): the message id.
Bytes SendMessageReply(int64_t msg_id) {
  Bytes out = ResponseDefinition();
  Append(out, ResponseHeader("pairdeskRpc.SendMessage", 0));
  Bytes body;
  AppendInt(body, 2);  // a signed integer, not a record: a 00 byte, then the value
  body.push_back(0);
  AppendInt(body, msg_id);
  Append(out, Message(body));
  return out;
}

// Definitions of new record types with `fields` text fields each, about `bytes` long in all; their ids
// count on from `next_id`.
Bytes NewDefinitions(int64_t& next_id, int fields, size_t bytes) {
  std::vector<FieldDef> list;
  list.reserve(static_cast<size_t>(fields));
  for (int i = 0; i < fields; ++i) list.push_back({"F" + std::to_string(i), kTextId});
  Bytes out;
  while (out.size() < bytes) {
    Append(out, StructDefinition(next_id, "T" + std::to_string(next_id), list));
    ++next_id;
  }
  return out;
}

// More than the launcher's whole receive budget (4 MiB): what stray replies and calls behind a waiting
// result call amount to in the scripts that send them.
constexpr size_t kStrayBytes = size_t{6} << 20;

// ---- Frames ----

Bytes Frame(uint8_t command, uint32_t stream_id, std::span<const uint8_t> payload = {},
            uint8_t version = mux::kVersion1, std::optional<uint16_t> length = std::nullopt) {
  // Sized once and filled in place (an insert after the header trips GCC 12's bounds warning).
  Bytes out(mux::kHeaderSize + payload.size());
  mux::EncodeFrame({version, command, length.value_or(static_cast<uint16_t>(payload.size())), stream_id},
                   payload, out);
  return out;
}

// Data frames for `stream_id` carrying `bytes`, cut into frames of at most `frame` bytes.
Bytes DataFrames(uint32_t stream_id, std::span<const uint8_t> bytes, size_t frame = 32768) {
  Bytes out;
  for (size_t at = 0; at < bytes.size(); at += frame) {
    Append(out, Frame(mux::kCmdData, stream_id, bytes.subspan(at, std::min(frame, bytes.size() - at))));
  }
  return out;
}

std::string Hex(std::span<const uint8_t> bytes, size_t most = 24) {
  std::string s = HexOf(bytes.first(std::min(bytes.size(), most)), " ");
  if (bytes.size() > most) s += " ... (" + std::to_string(bytes.size()) + " bytes)";
  return s;
}

// Reads the launcher's frames on a thread of its own until the connection ends, and tells the
// script when the launcher's first call has arrived on its stream.
class LauncherFrames {
 public:
  LauncherFrames(ByteStream& carrier, Trace& trace) : carrier_(carrier), trace_(trace) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  // Owns a thread that refers to this object.
  LauncherFrames(const LauncherFrames&) = delete;
  LauncherFrames& operator=(const LauncherFrames&) = delete;
  ~LauncherFrames() { reader_.join(); }

  // True once a data frame arrived on the launcher's stream (its request leaves in one flush, so in
  // one frame), false when the connection ended or `limit` passed first.
  bool WaitForCall(milliseconds limit) TB_EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MutexLock lock(mu_);
    while (!call_arrived_ && !ended_ && changed_.WaitUntil(lock, deadline)) {
    }
    return call_arrived_;
  }
  // Waits until the launcher's side of the connection has ended.
  void WaitForEnd() TB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!ended_) changed_.Wait(lock);
  }

 private:
  // The first frames are traced one by one; the replies to a call flood would bury the rest.
  static constexpr uint64_t kTracedFrames = 200;

  void ReadLoop() {
    std::array<uint8_t, mux::kHeaderSize> header{};
    Bytes payload;
    uint64_t frames = 0;  // frames other than keep-alives
    for (;;) {
      Status st = ReadFull(carrier_, header);
      if (!st.ok()) {
        trace_.Line("the launcher's side ended: " + st.text());
        break;
      }
      mux::FrameHeader h = mux::DecodeHeader(header);
      const size_t n = h.command == mux::kCmdData ? h.length : h.command == mux::kCmdWindowUpdate ? 8 : 0;
      payload.resize(n);
      if (n > 0 && !(st = ReadFull(carrier_, payload)).ok()) {
        trace_.Line("the launcher's side ended inside a frame: " + st.text());
        break;
      }
      if (h.command != mux::kCmdNoop && ++frames <= kTracedFrames) {
        trace_.Line("frame <- cmd=" + std::to_string(h.command) + " stream=" + std::to_string(h.stream_id) +
                    " len=" + std::to_string(h.length));
      }
      if (h.command == mux::kCmdData && h.stream_id == kLauncherStream && n > 0) {
        MutexLock lock(mu_);
        call_arrived_ = true;
        changed_.NotifyAll();
      }
    }
    if (frames > kTracedFrames)
      trace_.Line("(" + std::to_string(frames - kTracedFrames) + " more frames from the launcher not shown)");
    MutexLock lock(mu_);
    ended_ = true;
    changed_.NotifyAll();
  }

  ByteStream& carrier_;
  Trace& trace_;
  Mutex mu_;
  CondVar changed_;  // signalled when either flag is set
  bool call_arrived_ TB_GUARDED_BY(mu_) = false;
  bool ended_ TB_GUARDED_BY(mu_) = false;
  std::thread reader_;  // last: starts once the members above exist
};

class Script {
 public:
  Script(ByteStream& carrier, Trace& trace) : carrier_(carrier), trace_(trace) {}

  bool Send(const Bytes& bytes, const std::string& what) {
    trace_.Line("raw -> " + what + ": " + Hex(bytes));
    IoResult r = carrier_.Write(bytes);
    if (!r.status.ok())
      trace_.Line("  write failed after " + std::to_string(r.n) + " bytes: " + r.status.text());
    return r.status.ok();
  }
  // Writes `unit` again and again until `total` bytes have gone or a write fails (the launcher
  // closed the connection). Returns the bytes written.
  uint64_t Repeat(const Bytes& unit, uint64_t total, const std::string& what) {
    trace_.Line("raw -> " + what + " (" + std::to_string(unit.size()) + " bytes a write, up to " +
                std::to_string(total) + ")");
    uint64_t sent = 0;
    while (sent < total) {
      IoResult r = carrier_.Write(unit);
      sent += r.n;
      if (!r.status.ok()) {
        trace_.Line("  flood stopped after " + std::to_string(sent) + " bytes: " + r.status.text());
        return sent;
      }
    }
    trace_.Line("  flood done: " + std::to_string(sent) + " bytes");
    return sent;
  }
  void Close(const std::string& why) {
    trace_.Line("closing the connection: " + why);
    (void)carrier_.Close();
  }

 private:
  ByteStream& carrier_;
  Trace& trace_;
};

constexpr std::array<std::pair<Hostile, std::string_view>, 26> kNames = {{
    {Hostile::kBadVersion, "bad-version"},
    {Hostile::kBadCommand, "bad-command"},
    {Hostile::kNoopWithPayload, "noop-with-payload"},
    {Hostile::kWindowUpdateShort, "window-update-short"},
    {Hostile::kHeaderCut, "header-cut"},
    {Hostile::kPayloadCut, "payload-cut"},
    {Hostile::kOnlyKeepAlive, "only-keep-alive"},
    {Hostile::kBudgetFlood, "budget-flood"},
    {Hostile::kTinyFrameFlood, "tiny-frame-flood"},
    {Hostile::kOpenFlood, "open-flood"},
    {Hostile::kNeverAnswer, "never-answer"},
    {Hostile::kGarbageAnswer, "garbage-answer"},
    {Hostile::kHugeLength, "huge-length"},
    {Hostile::kLyingLength, "lying-length"},
    {Hostile::kDeepNesting, "deep-nesting"},
    {Hostile::kReplyCut, "reply-cut"},
    {Hostile::kUnboundedMessage, "unbounded-message"},
    {Hostile::kCallFlood, "call-flood"},
    {Hostile::kCallFloodNoRead, "call-flood-no-read"},
    {Hostile::kResultFlood, "result-flood"},
    {Hostile::kStrayReplies, "stray-replies"},
    {Hostile::kCallsBehindResult, "calls-behind-result"},
    {Hostile::kDefinitionFlood, "definition-flood"},
    {Hostile::kNeverRead, "never-read"},
    {Hostile::kResultsForOthers, "results-for-others"},
    {Hostile::kRepliesStalled, "replies-stalled"},
}};

}  // namespace

std::string_view HostileName(Hostile h) {
  for (const auto& [value, name] : kNames) {
    if (value == h) return name;
  }
  return "none";
}

std::optional<Hostile> ParseHostile(std::string_view name) {
  for (const auto& [value, n] : kNames) {
    if (n == name) return value;
  }
  return std::nullopt;
}

std::vector<uint8_t> UnknownStreamFrames(uint32_t stream_id, uint64_t bytes) {
  const Bytes filler(static_cast<size_t>(bytes), 0x5a);
  return DataFrames(stream_id, filler, mux::kMaxPayload);
}

namespace {

// Holds the connection without reading until the test stops the simulator (or two minutes pass).
void HoldWithoutReading(const std::atomic<bool>& stopping, Trace& trace) {
  trace.Line("not reading; holding the connection until stopped");
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!stopping && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(milliseconds(20));
}

// `n` OnMessage calls with a short text each.
Bytes OnMessageFlood(HostCalls& calls, uint64_t n) {
  Bytes out;
  for (uint64_t i = 0; i < n; ++i) Append(out, calls.Call("pairdeskRpc.OnMessage", "flood", 0, 0));
  return out;
}

// Waits for the launcher's pairdeskRpc.SendMessage call (at most 20 s); false, traced, when none came.
bool AwaitCall(LauncherFrames& launcher, Trace& trace) {
  if (launcher.WaitForCall(milliseconds(20000))) return true;
  trace.Line("no call from the launcher");
  return false;
}

// Results while SendMessage still waits for its reply: `n` OnMessageResult calls on stream 2, the i-th
// for message id msg_id(i), and a second later the reply to SendMessage (message id 1).
template <typename MsgId>
void ResultsBeforeTheReply(Script& s, uint64_t n, MsgId msg_id, const std::string& what) {
  HostCalls calls;
  Bytes flood;
  for (uint64_t i = 0; i < n; ++i) {
    Append(flood, calls.Call("pairdeskRpc.OnMessageResult", "", msg_id(i), kHostileResult));
  }
  if (!s.Send(DataFrames(kHostStream, flood), what)) return;
  std::this_thread::sleep_for(milliseconds(1000));
  s.Send(DataFrames(kLauncherStream, SendMessageReply(1)), "reply to SendMessage: message id 1");
}

// Scripts that never read what the launcher writes.
bool NeverReads(Hostile script) {
  return script == Hostile::kCallFloodNoRead || script == Hostile::kNeverRead;
}

}  // namespace

uint64_t RunHostileScript(Hostile script, ByteStream& carrier, const HostileLimits& limits, Trace& trace,
                          const std::atomic<bool>& stopping) {
  trace.Line("hostile host: " + std::string(HostileName(script)));
  Script s(carrier, trace);
  if (NeverReads(script)) {
    if (s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2") && script == Hostile::kCallFloodNoRead) {
      HostCalls calls;
      const uint64_t n = limits.calls != 0 ? limits.calls : 60000;
      const Bytes flood = OnMessageFlood(calls, n);
      if (s.Send(DataFrames(kHostStream, flood), std::to_string(n) + " OnMessage calls on stream 2"))
        trace.Line("  the launcher took all the calls");
    }
    HoldWithoutReading(stopping, trace);
    return 0;
  }
  if (script == Hostile::kRepliesStalled) {
    // Nothing is read until the launcher's reply writes have run out of time (10 s each).
    const auto start = std::chrono::steady_clock::now();  // the launcher's call follows the open
    if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) return 0;
    HostCalls calls;
    const uint64_t n = limits.calls != 0 ? limits.calls : 75000;
    Bytes flood = OnMessageFlood(calls, n);
    Append(flood, calls.Call("pairdeskRpc.OnMessageResult", "", 1, kHostileResult));
    if (!s.Send(DataFrames(kHostStream, flood), std::to_string(n) +
                                                    " OnMessage calls, then OnMessageResult for "
                                                    "message id 1, on stream 2 (not reading)"))
      return 0;
    std::this_thread::sleep_until(start + milliseconds(8000));
    if (!s.Send(DataFrames(kLauncherStream, SendMessageReply(1)), "reply to SendMessage: message id 1"))
      return 0;
    std::this_thread::sleep_until(start + milliseconds(12000));
    trace.Line("reading again");
    LauncherFrames launcher(carrier, trace);
    launcher.WaitForEnd();
    return 0;
  }
  std::optional<LauncherFrames> reader;
  LauncherFrames& launcher = reader.emplace(carrier, trace);
  const Bytes nothing;
  uint64_t flooded = 0;

  switch (script) {
    case Hostile::kCallFloodNoRead:
    case Hostile::kNeverRead:
      break;  // played above
    case Hostile::kCallFlood: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      HostCalls calls;
      const uint64_t n = limits.calls != 0 ? limits.calls : 5000;
      if (!s.Send(DataFrames(kHostStream, OnMessageFlood(calls, n)),
                  std::to_string(n) + " OnMessage calls on stream 2"))
        break;
      if (!AwaitCall(launcher, trace)) break;
      if (!s.Send(DataFrames(kLauncherStream, SendMessageReply(1)), "reply to SendMessage: message id 1"))
        break;
      s.Send(DataFrames(kHostStream, calls.Call("pairdeskRpc.OnMessageResult", "", 1, kHostileResult)),
             "OnMessageResult for message id 1");
      break;
    }
    case Hostile::kResultFlood: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      if (!AwaitCall(launcher, trace)) break;
      const uint64_t n = limits.calls != 0 ? limits.calls : 3000;
      ResultsBeforeTheReply(
          s, n, [](uint64_t) { return int64_t{1}; },
          std::to_string(n) + " OnMessageResult calls for message id 1");
      break;
    }
    case Hostile::kStrayReplies: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      if (!AwaitCall(launcher, trace)) break;
      Bytes replies = SendMessageReply(1);
      Bytes body;
      AppendInt(body, kTextId);
      body.push_back(0);
      AppendText(body, std::string(30000, 's'));
      uint64_t seq = 1000;
      for (; replies.size() < kStrayBytes; ++seq) {
        Append(replies, ResponseHeader("pairdeskRpc.SendMessage", seq));
        Append(replies, Message(body));
      }
      if (!s.Send(DataFrames(kLauncherStream, replies),
                  "reply to SendMessage: message id 1, then " + std::to_string(seq - 1000) +
                      " replies for calls never made (" + std::to_string(replies.size()) + " bytes)"))
        break;
      HostCalls calls;
      s.Send(DataFrames(kHostStream, calls.Call("pairdeskRpc.OnMessageResult", "", 1, kHostileResult)),
             "OnMessageResult for message id 1");
      break;
    }
    case Hostile::kRepliesStalled:
      break;  // played above
    case Hostile::kResultsForOthers: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      if (!AwaitCall(launcher, trace)) break;
      const uint64_t n = limits.calls != 0 ? limits.calls : 1024;
      ResultsBeforeTheReply(
          s, n + 1, [n](uint64_t i) { return i < n ? static_cast<int64_t>(i) + 2 : int64_t{1}; },
          std::to_string(n) + " OnMessageResult calls for other message ids, then the one for message id 1");
      break;
    }
    case Hostile::kCallsBehindResult: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      if (!AwaitCall(launcher, trace)) break;
      HostCalls calls;
      Bytes flood = calls.Call("pairdeskRpc.OnMessageResult", "", 1, kHostileResult);
      const std::string data(60000, 'd');
      uint64_t n = 0;
      for (; flood.size() < kStrayBytes; ++n) Append(flood, calls.Call("pairdeskRpc.OnMessage", data, 0, 0));
      if (!s.Send(DataFrames(kHostStream, flood), "OnMessageResult for message id 1, then " +
                                                      std::to_string(n) + " OnMessage calls (" +
                                                      std::to_string(flood.size()) + " bytes)"))
        break;
      s.Send(DataFrames(kLauncherStream, SendMessageReply(1)), "reply to SendMessage: message id 1");
      break;
    }
    case Hostile::kDefinitionFlood: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      trace.Line("raw -> definitions of 64 fields each on stream 2, up to " +
                 std::to_string(limits.flood_bytes) + " bytes");
      int64_t next_id = 100;
      while (flooded < limits.flood_bytes) {
        const Bytes batch = NewDefinitions(next_id, 64, 60000);
        IoResult r = carrier.Write(DataFrames(kHostStream, batch));
        flooded += std::min<uint64_t>(r.n, batch.size());
        if (!r.status.ok()) {
          trace.Line("  flood stopped: " + r.status.text());
          break;
        }
      }
      trace.Line("  " + std::to_string(next_id - 100) + " definitions, " + std::to_string(flooded) +
                 " bytes");
      break;
    }
    case Hostile::kNone:
      break;
    case Hostile::kBadVersion:
      s.Send(Frame(mux::kCmdOpen, kHostStream, nothing, /*version=*/2), "open with version 2");
      break;
    case Hostile::kBadCommand:
      s.Send(Frame(5, kHostStream), "command 5");
      break;
    case Hostile::kNoopWithPayload: {
      Bytes frame = Frame(mux::kCmdNoop, 0, Frame(mux::kCmdOpen, kHostStream, nothing, 0x7f));
      s.Send(frame, "keep-alive with 8 bytes behind it, an open with version 0x7f");
      break;
    }
    case Hostile::kWindowUpdateShort: {
      // The open frame is eaten as the window update's payload, so no stream ever opens.
      Bytes frame =
          Frame(mux::kCmdWindowUpdate, kHostStream, Frame(mux::kCmdOpen, kHostStream), mux::kVersion1, 0);
      s.Send(frame, "window update with length 0, then an open frame");
      std::this_thread::sleep_for(milliseconds(200));
      s.Close("after the window update");
      break;
    }
    case Hostile::kHeaderCut: {
      Bytes frame = Frame(mux::kCmdOpen, kHostStream);
      frame.resize(4);
      s.Send(frame, "half a header");
      s.Close("inside a header");
      break;
    }
    case Hostile::kPayloadCut: {
      Bytes frame = Frame(mux::kCmdData, 99, Bytes(100, 0x5a));
      frame.resize(mux::kHeaderSize + 10);
      s.Send(frame, "data frame announcing 100 bytes with 10 of them");
      s.Close("inside a payload");
      break;
    }
    case Hostile::kOnlyKeepAlive: {
      const Bytes noop = Frame(mux::kCmdNoop, 0);
      for (int i = 0; i < 60 && s.Send(noop, "keep-alive"); ++i) {
        // Paces the frames; returns early only when the connection ends (no stream, so no call).
        if (launcher.WaitForCall(milliseconds(500))) break;
      }
      break;
    }
    case Hostile::kBudgetFlood:
      flooded = s.Repeat(Frame(mux::kCmdData, kLauncherStream, Bytes(mux::kMaxPayload, 0x5a)),
                         limits.flood_bytes, "65,535-byte data frames for stream 3");
      break;
    case Hostile::kTinyFrameFlood: {
      Bytes unit;
      const Bytes one(1, 0x5a);
      while (unit.size() + 9 <= 65536) Append(unit, Frame(mux::kCmdData, kLauncherStream, one));
      flooded = s.Repeat(unit, limits.flood_bytes, "1-byte data frames for stream 3");
      break;
    }
    case Hostile::kOpenFlood:
    case Hostile::kNeverAnswer:
    case Hostile::kGarbageAnswer:
    case Hostile::kHugeLength:
    case Hostile::kLyingLength:
    case Hostile::kDeepNesting:
    case Hostile::kReplyCut:
    case Hostile::kUnboundedMessage: {
      if (!s.Send(Frame(mux::kCmdOpen, kHostStream), "open stream 2")) break;
      if (script == Hostile::kOpenFlood) {
        Bytes opens;
        for (uint32_t i = 1; i <= 1100; ++i) Append(opens, Frame(mux::kCmdOpen, kHostStream + 2 * i));
        s.Send(opens, "1,100 more opens");
      }
      if (!AwaitCall(launcher, trace)) break;
      switch (script) {
        case Hostile::kGarbageAnswer: {
          Bytes p;
          AppendInt(p, 1000);  // a type id never defined
          const std::string_view junk = "garbage from the host";
          p.insert(p.end(), junk.begin(), junk.end());
          s.Send(DataFrames(kLauncherStream, Message(p)), "a value of undefined type 1000");
          break;
        }
        case Hostile::kHugeLength:
          s.Send(Frame(mux::kCmdData, kLauncherStream, Bytes{0xFB, 0x02, 0, 0, 0, 0}), "message length 2^33");
          break;
        case Hostile::kLyingLength: {
          Bytes m;
          AppendUint(m, 1000);
          m.insert(m.end(), 10, 0x5a);
          s.Send(Frame(mux::kCmdData, kLauncherStream, m), "message length 1000 with 10 bytes");
          s.Send(Frame(mux::kCmdFinish, kLauncherStream), "finish stream 3");
          break;
        }
        case Hostile::kDeepNesting:
          s.Send(DataFrames(kLauncherStream, DeeplyNestedReply(2000, 100000)),
                 "reply for call 99, 2,000 nested definitions, a value 100,000 deep");
          break;
        case Hostile::kReplyCut: {
          Bytes frame = Frame(mux::kCmdData, kLauncherStream, ResponseDefinition());
          frame.resize(frame.size() - 5);
          s.Send(frame, "a reply frame without its last 5 bytes");
          s.Close("inside the reply frame");
          break;
        }
        case Hostile::kUnboundedMessage: {
          const uint64_t almost = (uint64_t{1} << 33) - 1;
          Bytes m;
          AppendUint(m, almost);
          s.Send(Frame(mux::kCmdData, kLauncherStream, m), "message length 2^33 - 1");
          flooded = s.Repeat(Frame(mux::kCmdData, kLauncherStream, Bytes(32768, 0x5a)), limits.flood_bytes,
                             "the message's bytes");
          s.Close("after the flood");
          break;
        }
        default:
          trace.Line("not answering the call");
          break;
      }
      break;
    }
  }
  trace.Line("hostile script done; waiting for the launcher to end the connection");
  launcher.WaitForEnd();
  return flooded;
}

}  // namespace tb::host_sim
