#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/gate.h"
#include "base/testing/memory_pipe.h"
#include "framework/mux/mux.h"
#include "framework/mux/testing/fake_carrier.h"
#include "framework/mux/testing/scripted_peer.h"
#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/framing/call_client.h"
#include "framework/rpc/framing/call_server.h"
#include "framework/rpc/framing/headers.h"
#include "framework/rpc/records.h"
#include "platform/testing/socket_pair.h"

namespace tb::framing {
namespace {

using namespace std::chrono_literals;
using rpc::BroadcastMessage;
using rpc::WebsocketMessage;

// Generous: the machine is shared and slow; nothing here should take more than milliseconds.
constexpr auto kPatience = 20s;

std::pair<std::shared_ptr<ByteStream>, std::shared_ptr<ByteStream>> Pipe() {
  auto [a, b] = testing::MakeMemoryPipe();
  return {std::shared_ptr<ByteStream>(std::move(a)), std::shared_ptr<ByteStream>(std::move(b))};
}

WebsocketMessage Message(int64_t id) {
  WebsocketMessage m;
  m.Sid = "s-1";
  m.ServiceId = 28;
  m.Data = "{}";
  m.MsgId = id;
  return m;
}

// The other end of a client's stream, speaking the framing by hand.
class ScriptedServer {
 public:
  // Its reads give up after kPatience (a client that never sends fails the test instead of hanging it).
  explicit ScriptedServer(std::shared_ptr<ByteStream> end)
      : end_(std::move(end)), writer_(*end_), encoder_(writer_), decoder_(*end_) {
    end_->SetReadDeadline(std::chrono::steady_clock::now() + kPatience);
  }

  Status ReadRequest(RequestHeader* header, codec::Dest argument) {
    Status st = decoder_.ReadValue(header);
    return st.ok() ? decoder_.ReadValue(argument) : st;
  }
  void Reply(uint64_t seq, const std::string& error, const codec::Value& body) {
    ASSERT_TRUE(encoder_.WriteValue(ReplyHeader{"pairdeskRpc.SendMessage", seq, error}).ok());
    ASSERT_TRUE(encoder_.WriteValue(body).ok());
    ASSERT_TRUE(writer_.Flush().ok());
  }
  ByteStream& end() { return *end_; }

 private:
  std::shared_ptr<ByteStream> end_;
  codec::BufferedWriter writer_;
  codec::ValueEncoder encoder_;
  codec::ValueDecoder decoder_;
};

// Starts a call; the reply lands in `reply`.
struct Started {
  CallClient* client;
  std::shared_ptr<int64_t> reply = std::make_shared<int64_t>(-1);
  std::shared_ptr<PendingCall> call;

  Started(CallClient& c, int64_t msg_id, std::string method = "pairdeskRpc.SendMessage") : client(&c) {
    call = c.StartCall(std::move(method), Message(msg_id), reply);
  }
  // The call's error once it finished ("<not finished>" when it does not in time). The client's reply
  // reader finishes it; this only waits.
  std::string Finish() const {
    if (!client->Wait(call, std::chrono::steady_clock::now() + kPatience)) return "<not finished>";
    return call->error.text();
  }
};

// Splits raw bytes into message payloads (lengths below 128 only, as in these tests).
std::vector<std::vector<uint8_t>> Payloads(const std::vector<uint8_t>& raw) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = raw[i];
    out.emplace_back(raw.begin() + static_cast<ptrdiff_t>(i + 1),
                     raw.begin() + static_cast<ptrdiff_t>(i + 1 + n));
    i += 1 + n;
  }
  return out;
}

std::vector<uint8_t> ReadAvailable(ByteStream& s, size_t want) {
  std::vector<uint8_t> raw(want);
  s.SetReadDeadline(std::chrono::steady_clock::now() + kPatience);
  EXPECT_TRUE(ReadFull(s, raw).ok());
  return raw;
}

// ---------------------------------------------------------------------------------------------
// Client

TEST(CallClient, FirstCallHasNoSeqOnTheWireAndTheSecondHasSeqOne) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  const std::string method = "pairdeskRpc.SendMessage";
  Started first(*client, 0);
  Started second(*client, 0);

  // The definitions' sizes are fixed by the records: "Request" 48 bytes, "WebsocketMessage" 121,
  // the headers 29 and 31, the argument 15.
  std::vector<uint8_t> raw = ReadAvailable(*theirs, 48 + 29 + 121 + 15 + 31 + 15);
  auto payloads = Payloads(raw);
  ASSERT_EQ(payloads.size(), 6u);
  // Header payloads: the type id (2 bytes), then the fields.
  auto fields = [](const std::vector<uint8_t>& p) { return std::vector<uint8_t>(p.begin() + 2, p.end()); };
  std::vector<uint8_t> want_first = {0x01, 0x17};
  want_first.insert(want_first.end(), method.begin(), method.end());
  std::vector<uint8_t> want_second = want_first;
  want_first.push_back(0x00);                                 // "Seq" 0 left out
  want_second.insert(want_second.end(), {0x01, 0x01, 0x00});  // field 1, value 1
  EXPECT_EQ(fields(payloads[1]), want_first);
  EXPECT_EQ(fields(payloads[4]), want_second);
  EXPECT_EQ(payloads[3], payloads[5]);  // the argument again, without its definition

  ASSERT_TRUE(theirs->Close().ok());
  EXPECT_EQ(first.Finish(), "unexpected EOF");
  EXPECT_EQ(second.Finish(), "unexpected EOF");
}

TEST(CallClient, ConcurrentCallsGetTheirOwnRepliesInEitherOrder) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);

  std::vector<std::unique_ptr<Started>> calls(2);
  std::thread a([&] { calls[0] = std::make_unique<Started>(*client, 100); });
  std::thread b([&] { calls[1] = std::make_unique<Started>(*client, 200); });
  a.join();
  b.join();

  // Both requests arrive whole, numbered 0 and 1 in stream order, whichever thread came first.
  std::vector<std::pair<uint64_t, int64_t>> seen;
  for (int i = 0; i < 2; ++i) {
    RequestHeader h;
    WebsocketMessage arg;
    ASSERT_TRUE(server.ReadRequest(&h, &arg).ok());
    EXPECT_EQ(h.ServiceMethod, "pairdeskRpc.SendMessage");
    EXPECT_EQ(h.Seq, static_cast<uint64_t>(i));
    seen.emplace_back(h.Seq, arg.MsgId);
  }
  // Replies in the other order; each answer is the argument's MsgId plus 1.
  std::reverse(seen.begin(), seen.end());
  for (const auto& [seq, msg_id] : seen) server.Reply(seq, "", msg_id + 1);
  EXPECT_EQ(calls[0]->Finish(), "");
  EXPECT_EQ(calls[1]->Finish(), "");
  EXPECT_EQ(*calls[0]->reply, 101);
  EXPECT_EQ(*calls[1]->reply, 201);
  ASSERT_TRUE(theirs->Close().ok());
}

TEST(CallClient, UnknownSeqIsDroppedAndErrorRepliesFailTheirCall) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);

  Started failing(*client, 1);
  Started fine(*client, 2);
  RequestHeader h;
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());

  server.Reply(99, "", BroadcastMessage{"nobody", "waits", "for this"});  // no such call: dropped
  server.Reply(0, "host says no", codec::EmptyRecord{});
  server.Reply(1, "", int64_t{7});
  EXPECT_EQ(failing.Finish(), "host says no");
  EXPECT_EQ(*failing.reply, -1);  // untouched
  EXPECT_EQ(fine.Finish(), "");
  EXPECT_EQ(*fine.reply, 7);

  // The client still works.
  Started later(*client, 3);
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
  EXPECT_EQ(h.Seq, 2u);
  server.Reply(2, "", int64_t{8});
  EXPECT_EQ(later.Finish(), "");
  ASSERT_TRUE(theirs->Close().ok());
}

TEST(CallClient, StreamEndAndFailureShutTheClientDown) {
  struct Row {
    const char* name;
    bool close_own_end;  // else the peer closes
    std::string want;
  };
  const Row rows[] = {
      {"peer ends the stream", false, "unexpected EOF"},
      {"stream fails", true, "io: read/write on closed pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [mine, theirs] = Pipe();
    auto client = NewCallClient(mine).value();
    Started waiting(*client, 1);
    ASSERT_TRUE((row.close_own_end ? mine : theirs)->Close().ok());
    EXPECT_EQ(waiting.Finish(), row.want);
    ASSERT_TRUE(client->WaitShutDown(kPatience));
    Started later(*client, 2);
    EXPECT_EQ(later.Finish(), "connection is shut down");
  }
}

TEST(CallClient, UndecodableBodyFailsItsCallAndShutsDown) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);
  Started wrong(*client, 1);
  Started other(*client, 2);
  RequestHeader h;
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());

  server.Reply(0, "", true);  // a truth value where a signed integer is expected
  const std::string decoder_text = "codec: type mismatch: received bool, destination is int64";
  EXPECT_EQ(wrong.Finish(), "reading body " + decoder_text);
  EXPECT_EQ(other.Finish(), decoder_text);
  ASSERT_TRUE(client->WaitShutDown(kPatience));
  Started later(*client, 3);
  EXPECT_EQ(later.Finish(), "connection is shut down");
  ASSERT_TRUE(theirs->Close().ok());
}

// A reply's body must be read whether or not anybody waits for it, to reach the next reply: an error
// reply's body, or a reply's for a call never made (it is dropped), that cannot be read ends the client.
// The call the error reply was for keeps its error; the calls still waiting get the reading failure.
TEST(CallClient, AnUnreadableBodyShutsDownWithItsText) {
  struct Row {
    const char* name;
    ReplyHeader header;
    std::string want;
  };
  const Row rows[] = {
      {"error reply", {"x.y", 0, "failed"}, "failed"},
      {"reply nobody waits for",
       {"x.y", 99, ""},
       "reading error body: codec: undefined type id 120 or corrupted data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [mine, theirs] = Pipe();
    auto client = NewCallClient(mine).value();
    ScriptedServer server(theirs);
    Started call(*client, 1);
    RequestHeader h;
    ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
    codec::StreamWriter raw(server.end());
    codec::ValueEncoder enc(raw);
    ASSERT_TRUE(enc.WriteValue(row.header).ok());
    const uint8_t undefined_body[] = {0x02, 0xFF, 0xF0};  // type id 120, never defined
    ASSERT_TRUE(server.end().Write(undefined_body).status.ok());
    EXPECT_EQ(call.Finish(), row.want);
    ASSERT_TRUE(client->WaitShutDown(kPatience));
    Started later(*client, 2);
    EXPECT_EQ(later.Finish(), "connection is shut down");
    ASSERT_TRUE(theirs->Close().ok());
  }
}

// A message length of 5 MiB, over the limit of a call stream: the bytes need never follow.
const std::vector<uint8_t> kFiveMiBLength = {0xFD, 0x50, 0x00, 0x00};
const std::string kFiveMiBTooLarge = "codec: message too large: 5242880 bytes, limit 4194304";

TEST(CallClient, ReplyAnnouncingMoreThanTheLimitFailsTheCallAndShutsDown) {
  struct Row {
    const char* name;
    bool header_sent;  // a good reply header comes first; the body is the huge message
    std::string want;
  };
  const Row rows[] = {
      {"huge header", false, kFiveMiBTooLarge},
      {"huge body", true, "reading body " + kFiveMiBTooLarge},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [mine, theirs] = Pipe();
    auto client = NewCallClient(mine).value();
    Started call(*client, 1);
    {
      ScriptedServer server(theirs);
      RequestHeader h;
      ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
      if (row.header_sent) {
        codec::StreamWriter raw(server.end());
        codec::ValueEncoder enc(raw);
        ASSERT_TRUE(enc.WriteValue(ReplyHeader{"pairdeskRpc.SendMessage", 0, ""}).ok());
      }
      ASSERT_TRUE(server.end().Write(kFiveMiBLength).status.ok());
    }
    EXPECT_EQ(call.Finish(), row.want);
    ASSERT_TRUE(client->WaitShutDown(kPatience));
    Started later(*client, 2);
    EXPECT_EQ(later.Finish(), "connection is shut down");
    ASSERT_TRUE(theirs->Close().ok());
  }
}

TEST(CallClient, RequestThatCannotBeSentFailsAndTheClientStaysUsable) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);
  const WebsocketMessage* absent = nullptr;
  auto call = client->StartCall("pairdeskRpc.SendMessage", absent, codec::Dest(), nullptr);
  ASSERT_TRUE(call->done()) << "a call that cannot be sent comes back finished";
  EXPECT_EQ(call->error.text(), codec::kAbsentValueText);

  // Nothing of it reached the stream: the next request is the first the peer sees, with Seq 1.
  Started next(*client, 5);
  RequestHeader h;
  WebsocketMessage arg;
  ASSERT_TRUE(server.ReadRequest(&h, &arg).ok());
  EXPECT_EQ(h.Seq, 1u);
  EXPECT_EQ(arg.MsgId, 5);
  server.Reply(1, "", int64_t{9});
  EXPECT_EQ(next.Finish(), "");
  ASSERT_TRUE(theirs->Close().ok());
}

// A request whose write fails may be on the stream in part, which no later request can follow: the
// client shuts down with that first failure. Its waiting calls fail with it, later calls fail at once
// with "connection is shut down", and a later end of reading changes neither.
TEST(CallClient, ARequestWriteFailureShutsTheClientDown) {
  struct FailingWrites final : ByteStream {
    std::shared_ptr<ByteStream> pipe;
    std::atomic<bool> fail{false};
    IoResult Read(std::span<uint8_t> buf) override { return pipe->Read(buf); }
    IoResult Write(std::span<const uint8_t> data) override {
      if (fail) return {0, Status::Error("io: broken")};
      return pipe->Write(data);
    }
    void SetReadDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
      pipe->SetReadDeadline(d);
    }
    Status Close() override { return pipe->Close(); }
  };
  auto [mine, theirs] = Pipe();
  auto stream = std::make_shared<FailingWrites>();
  stream->pipe = mine;
  auto client = NewCallClient(stream).value();
  ScriptedServer server(theirs);
  Started waiting(*client, 1);
  RequestHeader h;
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());

  stream->fail = true;
  Started failed(*client, 2);
  EXPECT_EQ(failed.Finish(), "io: broken");
  EXPECT_TRUE(client->WaitShutDown(0ms)) << "the client went on after a request was cut";
  EXPECT_EQ(waiting.Finish(), "io: broken");
  stream->fail = false;
  Started later(*client, 3);
  EXPECT_EQ(later.Finish(), "connection is shut down");
  ASSERT_TRUE(theirs->Close().ok());
  Started after_eof(*client, 4);
  EXPECT_EQ(after_eof.Finish(), "connection is shut down");
  EXPECT_EQ(failed.call->error.text(), "io: broken") << "a later failure replaced the first";
}

TEST(CallClient, TimedOutCallIsAbandonedAndItsLateReplyDropped) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);
  int64_t id = 0;
  EXPECT_EQ(client->Call("pairdeskRpc.SendMessage", Message(1), &id, 50ms).text(), kCallTimedOutText);
  RequestHeader h;
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
  server.Reply(h.Seq, "", int64_t{41});  // too late: read and dropped

  std::promise<Status> result;
  std::thread caller(
      [&] { result.set_value(client->Call("pairdeskRpc.SendMessage", Message(2), &id, kPatience)); });
  ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
  server.Reply(h.Seq, "", int64_t{42});
  caller.join();
  EXPECT_TRUE(result.get_future().get().ok());
  EXPECT_EQ(id, 42);
  ASSERT_TRUE(theirs->Close().ok());
}

// Each waiter waits for its own call: the reply reader finishes the calls in the order their replies
// come, a waiter whose deadline passes leaves its call filed, and its late reply still finishes it.
TEST(CallClient, RepliesFinishTheirOwnCallsInAnyOrder) {
  auto [mine, theirs] = Pipe();
  auto client = NewCallClient(mine).value();
  ScriptedServer server(theirs);
  Started first(*client, 1);
  Started second(*client, 2);
  Started third(*client, 3);
  RequestHeader h;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());

  auto wait_for = [&](const Started& s, std::chrono::milliseconds limit) {
    return std::async(std::launch::async, [&s, limit, c = client.get()] {
      return c->Wait(s.call, std::chrono::steady_clock::now() + limit);
    });
  };
  auto first_waits = wait_for(first, 300ms);
  std::this_thread::sleep_for(50ms);
  auto second_waits = wait_for(second, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  auto third_waits = wait_for(third, std::chrono::duration_cast<std::chrono::milliseconds>(kPatience));
  ASSERT_EQ(first_waits.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(first_waits.get()) << "nothing came for the first call";
  EXPECT_FALSE(first.call->done());

  server.Reply(2, "", int64_t{30});  // the third call's reply, whoever reads it
  ASSERT_EQ(third_waits.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(third_waits.get());
  EXPECT_EQ(*third.reply, 30);
  EXPECT_EQ(second_waits.wait_for(100ms), std::future_status::timeout) << "its reply has not come";
  server.Reply(1, "", int64_t{20});
  ASSERT_EQ(second_waits.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(second_waits.get());
  EXPECT_EQ(*second.reply, 20);

  // The first call is still filed: its late reply still finishes it.
  server.Reply(0, "", int64_t{10});
  EXPECT_EQ(first.Finish(), "");
  EXPECT_EQ(*first.reply, 10);
  ASSERT_TRUE(theirs->Close().ok());
}

// A caller's deadline ends only its own wait: the reply reader goes on reading, so a reply that was
// nowhere, part way or without its body when the wait ended still finishes the call when the rest
// arrives, and the client stays usable.
TEST(CallClient, AWaitDeadlineEndsOnlyTheWait) {
  struct Row {
    const char* name;
    size_t bytes_before_deadline;  // of the reply pair (definitions included)
  };
  const Row rows[] = {{"nothing arrived", 0}, {"part of the header", 3}, {"header without body", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool header_only = std::string(row.name) == "header without body";
    auto [mine, theirs] = Pipe();
    auto client = NewCallClient(mine).value();
    Started call(*client, 1);
    RequestHeader h;
    ScriptedServer server(theirs);
    ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());

    // The reply pair as the server would write it.
    struct Sink final : codec::Writer {
      std::vector<uint8_t> bytes;
      Status Write(std::span<const uint8_t> d) override {
        bytes.insert(bytes.end(), d.begin(), d.end());
        return Status::Ok();
      }
    } sink;
    codec::TypeTable table;
    codec::ValueEncoder enc(sink, table);
    ASSERT_TRUE(enc.WriteValue(ReplyHeader{"pairdeskRpc.SendMessage", 0, ""}).ok());
    const size_t header_size = sink.bytes.size();
    ASSERT_TRUE(enc.WriteValue(int64_t{77}).ok());
    const std::vector<uint8_t> pair = sink.bytes;

    const size_t early = header_only ? header_size : row.bytes_before_deadline;
    ASSERT_TRUE(theirs->Write(std::span(pair.data(), early)).status.ok());
    EXPECT_FALSE(client->Wait(call.call, std::chrono::steady_clock::now() + 200ms));
    ASSERT_TRUE(theirs->Write(std::span(pair.data() + early, pair.size() - early)).status.ok());
    EXPECT_EQ(call.Finish(), "");
    EXPECT_EQ(*call.reply, 77);
    Started next(*client, 2);
    ASSERT_TRUE(server.ReadRequest(&h, codec::Dest()).ok());
    EXPECT_EQ(h.Seq, 1u) << "the client stayed usable";
    ASSERT_TRUE(theirs->Close().ok());
  }
}

// ---------------------------------------------------------------------------------------------
// Server

// The callback service's shape: three methods, each replying true.
class Callback {
 public:
  Status OnBroadcast(const BroadcastMessage& m, bool* reply) {
    Record("OnBroadcast " + m.Action);
    *reply = true;
    return Status::Ok();
  }
  Status OnMessage(const WebsocketMessage& m, bool* reply) {
    Record("OnMessage " + m.Data);
    *reply = true;
    return Status::Ok();
  }
  Status OnMessageResult(const WebsocketMessage& m, bool* reply) {
    Record("OnMessageResult " + std::to_string(m.MsgId));
    *reply = true;
    return Status::Ok();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Record(std::string s) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }
  std::mutex mu_;  // guards seen_
  std::vector<std::string> seen_;
};

Service CallbackService(const std::shared_ptr<Callback>& cb) {
  Service svc;
  svc.Method("OnBroadcast", cb, &Callback::OnBroadcast)
      .Method("OnMessage", cb, &Callback::OnMessage)
      .Method("OnMessageResult", cb, &Callback::OnMessageResult);
  return svc;
}

// A server serving one end of a pipe on its own thread, and a real client on the other end.
struct Served {
  std::shared_ptr<CallServer> server = NewCallServer();
  std::shared_ptr<ByteStream> client_end;
  std::shared_ptr<CallClient> client;
  std::future<void> serving;

  void Start() {
    auto [a, b] = Pipe();
    client_end = a;
    client = NewCallClient(a).value();
    serving = std::async(std::launch::async, [server = server, b = b] { server->ServeStream(b); });
  }
  ~Served() {
    if (client_end) (void)client_end->Close();  // ends serving; the future waits for it
  }
};

TEST(CallServer, ServesTheCallbackServiceAndAnswersEveryErrorText) {
  Served s;
  auto cb = std::make_shared<Callback>();
  ASSERT_TRUE(s.server->RegisterService("pairdeskRpc", CallbackService(cb)).ok());
  EXPECT_EQ(s.server->RegisterService("pairdeskRpc", Service()).text(),
            "rpc: service already defined: pairdeskRpc");
  s.Start();

  struct Row {
    std::string method;
    codec::Value argument;
    std::string want;
  };
  const WebsocketMessage msg = Message(7);
  const BroadcastMessage bc{"s", "act", "d"};
  const Row rows[] = {
      {"pairdeskRpc.OnMessageResult", msg, ""},
      {"pairdeskRpc.OnBroadcast", bc, ""},
      {"pairdeskRpc.Nope", msg, "rpc: can't find method pairdeskRpc.Nope"},
      {"pairdeskRpc.onmessage", msg, "rpc: can't find method pairdeskRpc.onmessage"},
      {"Other.OnMessage", msg, "rpc: can't find service Other.OnMessage"},
      {"PairdeskRpc.OnMessage", msg, "rpc: can't find service PairdeskRpc.OnMessage"},
      {"nodot", msg, "rpc: service/method request ill-formed: nodot"},
      {"pairdeskRpc.OnMessage", int64_t{5},
       "codec: type mismatch: received int, destination is record \"WebsocketMessage\""},
      {"pairdeskRpc.OnMessage", msg, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    bool reply = false;
    Status st = s.client->Call(row.method, row.argument, &reply, kPatience);
    EXPECT_EQ(st.text(), row.want);
    EXPECT_EQ(reply, row.want.empty());
  }
  EXPECT_EQ(cb->seen(), (std::vector<std::string>{"OnMessageResult 7", "OnBroadcast act", "OnMessage {}"}));
}

TEST(CallServer, SplitsTheMethodNameAtTheLastDot) {
  Served s;
  Service svc;
  svc.Method<WebsocketMessage, int64_t>("SendMessage", [](const WebsocketMessage& m, int64_t* id) {
    *id = m.MsgId * 2;
    return Status::Ok();
  });
  ASSERT_TRUE(s.server->RegisterService("host.pairdeskRpc", std::move(svc)).ok());
  s.Start();
  int64_t id = 0;
  ASSERT_TRUE(s.client->Call("host.pairdeskRpc.SendMessage", Message(21), &id, kPatience).ok());
  EXPECT_EQ(id, 42);
  EXPECT_EQ(s.client->Call("host.pairdeskRpc", Message(1), &id, kPatience).text(),
            "rpc: can't find service host.pairdeskRpc");
}

TEST(CallServer, MethodErrorsGoBackAsTheReplyError) {
  Served s;
  Service svc;
  svc.Method<WebsocketMessage, bool>("Fail", [](const WebsocketMessage&, bool* reply) {
    *reply = true;  // not sent: a failed call's body is the empty record
    return Status::Error("handler failed");
  });
  ASSERT_TRUE(s.server->RegisterService("svc", std::move(svc)).ok());
  s.Start();
  bool reply = false;
  EXPECT_EQ(s.client->Call("svc.Fail", Message(1), &reply, kPatience).text(), "handler failed");
  EXPECT_FALSE(reply);
}

TEST(CallServer, ManyConcurrentCallersEachGetTheirOwnReply) {
  Served s;
  Service svc;
  svc.Method<WebsocketMessage, int64_t>("Echo", [](const WebsocketMessage& m, int64_t* out) {
    *out = m.MsgId;
    return Status::Ok();
  });
  ASSERT_TRUE(s.server->RegisterService("svc", std::move(svc)).ok());
  s.Start();
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  callers.reserve(8);
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        int64_t got = -1;
        const int64_t want = t * 1000 + i;
        if (!s.client->Call("svc.Echo", Message(want), &got, kPatience).ok() || got != want) ++wrong;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The server's end of a stream whose peer sent some bytes and then stopped sending (a half-closed
// stream): reads hand out the bytes, then "EOF"; writes and the close are recorded in order.
class HalfClosedEnd final : public ByteStream {
 public:
  explicit HalfClosedEnd(std::vector<uint8_t> incoming) : incoming_(std::move(incoming)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    size_t n = std::min(buf.size(), incoming_.size() - pos_);
    if (n == 0) return {0, Status::Eof()};
    std::copy_n(incoming_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Status::Ok()};
  }
  IoResult Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closes_ > 0) return {0, Status::Error("io: read/write on closed pipe")};
    written_.insert(written_.end(), data.begin(), data.end());
    return {data.size(), Status::Ok()};
  }
  Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return Status::Ok();
  }
  std::vector<uint8_t> written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  size_t consumed() {
    std::lock_guard lock(mu_);
    return pos_;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::vector<uint8_t> incoming_;
  size_t pos_ = 0;
  std::vector<uint8_t> written_;
  int closes_ = 0;
};

// A decoder over bytes captured from a stream.
struct ValueDecoderOver {
  explicit ValueDecoderOver(std::vector<uint8_t> bytes) : stream(std::move(bytes)), decoder(stream) {}
  HalfClosedEnd stream;
  codec::ValueDecoder decoder;
};

// Requests as a client would write them.
std::vector<uint8_t> EncodeRequests(const std::vector<std::pair<RequestHeader, codec::Value>>& requests) {
  struct Sink final : codec::Writer {
    std::vector<uint8_t> bytes;
    Status Write(std::span<const uint8_t> d) override {
      bytes.insert(bytes.end(), d.begin(), d.end());
      return Status::Ok();
    }
  } sink;
  codec::ValueEncoder enc(sink);
  for (const auto& [h, v] : requests) {
    EXPECT_TRUE(enc.WriteValue(h).ok());
    EXPECT_TRUE(enc.WriteValue(v).ok());
  }
  return sink.bytes;
}

TEST(CallServer, PeerStoppingInsideARequestDrainsRunningCallsThenClosesOnce) {
  auto server = NewCallServer();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Service svc;
  svc.Method<WebsocketMessage, bool>("Slow", [&](const WebsocketMessage&, bool* reply) {
    started.set_value();
    released.wait();
    *reply = true;
    return Status::Ok();
  });
  ASSERT_TRUE(server->RegisterService("svc", std::move(svc)).ok());

  // One whole request, then the peer stops a few bytes into the next header.
  const std::vector<uint8_t> one = EncodeRequests({{{"svc.Slow", 0}, Message(1)}});
  std::vector<uint8_t> bytes = EncodeRequests({{{"svc.Slow", 0}, Message(1)}, {{"svc.Slow", 1}, Message(2)}});
  bytes.resize(one.size() + 5);
  auto end = std::make_shared<HalfClosedEnd>(bytes);
  auto serving = std::async(std::launch::async, [&] { server->ServeStream(end); });

  const bool call_started = started.get_future().wait_for(kPatience) == std::future_status::ready;
  std::this_thread::sleep_for(20ms);  // time for a faulty server to read on and close early
  EXPECT_EQ(end->closes(), 0);        // the running call has not answered: the stream stays open
  release.set_value();
  ASSERT_TRUE(call_started);
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready) << "serving did not end";

  EXPECT_EQ(end->closes(), 1);
  // Exactly one reply went out: the running call's, true for Seq 0.
  ValueDecoderOver reader(end->written());
  ReplyHeader h;
  bool reply = false;
  ASSERT_TRUE(reader.decoder.ReadValue(&h).ok());
  ASSERT_TRUE(reader.decoder.ReadValue(&reply).ok());
  EXPECT_EQ(h, (ReplyHeader{"svc.Slow", 0, ""}));
  EXPECT_TRUE(reply);
  EXPECT_EQ(reader.decoder.ReadValue(&h).text(), "EOF");
}

// Holds calls until Open; counts the calls that entered.
class CallGate : public testing::Gate {
 public:
  Status Hold(const WebsocketMessage&, bool* reply) {
    Wait();
    *reply = true;
    return Status::Ok();
  }
};

// `n` requests for svc.Hold, each with an argument of about `data_size` bytes.
std::vector<uint8_t> HoldRequests(int n, size_t data_size) {
  std::vector<std::pair<RequestHeader, codec::Value>> requests;
  std::vector<WebsocketMessage> args(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    args[static_cast<size_t>(i)] = Message(i);
    args[static_cast<size_t>(i)].Data = std::string(data_size, 'x');
  }
  requests.reserve(args.size());
  for (int i = 0; i < n; ++i)
    requests.push_back({{"svc.Hold", static_cast<uint64_t>(i)}, args[static_cast<size_t>(i)]});
  return EncodeRequests(requests);
}

// Reads the reply pairs in `bytes` (boolean bodies); the Seq of each, in order.
std::vector<uint64_t> RepliedSeqs(const std::vector<uint8_t>& bytes) {
  ValueDecoderOver reader(bytes);
  std::vector<uint64_t> seqs;
  for (;;) {
    ReplyHeader h;
    bool reply = false;
    if (!reader.decoder.ReadValue(&h).ok() || !reader.decoder.ReadValue(&reply).ok()) break;
    EXPECT_TRUE(reply);
    seqs.push_back(h.Seq);
  }
  return seqs;
}

// Calls run on the thread that serves the stream, one at a time in request order, and the work a call
// files with RunAfterReply runs on that thread right after its reply has been written.
TEST(CallServer, CallsRunOnTheServingThreadAndFiledWorkFollowsTheReply) {
  auto server = NewCallServer();
  std::shared_ptr<HalfClosedEnd> end;
  std::mutex mu;
  std::vector<std::string> events;    // guarded by mu
  std::set<std::thread::id> threads;  // guarded by mu
  Service svc;
  svc.Method<WebsocketMessage, bool>("Note", [&](const WebsocketMessage& m, bool* reply) {
    {
      std::lock_guard lock(mu);
      events.push_back("run " + std::to_string(m.MsgId));
      threads.insert(std::this_thread::get_id());
    }
    RunAfterReply([&, id = m.MsgId] {
      // The call's reply is already out: as many replies as calls so far.
      const size_t replies = RepliedSeqs(end->written()).size();
      std::lock_guard lock(mu);
      events.push_back("after " + std::to_string(id) + " with " + std::to_string(replies) + " replies");
      threads.insert(std::this_thread::get_id());
    });
    *reply = true;
    return Status::Ok();
  });
  ASSERT_TRUE(server->RegisterService("svc", std::move(svc)).ok());
  end = std::make_shared<HalfClosedEnd>(EncodeRequests(
      {{{"svc.Note", 0}, Message(1)}, {{"svc.Note", 1}, Message(2)}, {{"svc.Note", 2}, Message(3)}}));
  std::thread::id serving_id;
  auto serving = std::async(std::launch::async, [&] {
    serving_id = std::this_thread::get_id();
    server->ServeStream(end);
  });
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(events, (std::vector<std::string>{"run 1", "after 1 with 1 replies", "run 2",
                                              "after 2 with 2 replies", "run 3", "after 3 with 3 replies"}));
  EXPECT_EQ(threads, std::set<std::thread::id>{serving_id});
  EXPECT_EQ(RepliedSeqs(end->written()), (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(end->closes(), 1);
}

// A peer writing many calls at once gets them run one at a time on the serving thread, never a thread
// each; while a call runs nothing more is read from the stream (the transport's own limits then push
// back on the peer).
TEST(CallServer, ACallFloodIsServedOneCallAtATimeAndReadingWaits) {
  constexpr int kCalls = 40;
  constexpr size_t kDataSize = 2000;
  auto server = NewCallServer();
  auto gate = std::make_shared<CallGate>();
  Service svc;
  svc.Method("Hold", gate, &CallGate::Hold);
  ASSERT_TRUE(server->RegisterService("svc", std::move(svc)).ok());
  const std::vector<uint8_t> bytes = HoldRequests(kCalls, kDataSize);
  auto end = std::make_shared<HalfClosedEnd>(bytes);
  auto serving = std::async(std::launch::async, [&] { server->ServeStream(end); });

  ASSERT_TRUE(gate->WaitEntered(1));
  std::this_thread::sleep_for(300ms);  // time for a faulty server to read on or start more calls
  EXPECT_EQ(gate->entered(), 1);
  // Read: the running call, and one read buffer ahead.
  const size_t per_request = bytes.size() / kCalls;
  EXPECT_LE(end->consumed(), per_request + 4096);
  EXPECT_EQ(serving.wait_for(0ms), std::future_status::timeout);

  gate->Open();
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(gate->entered(), kCalls);
  EXPECT_EQ(end->closes(), 1);
  std::vector<uint64_t> want(kCalls);
  for (int i = 0; i < kCalls; ++i) want[static_cast<size_t>(i)] = static_cast<uint64_t>(i);
  EXPECT_EQ(RepliedSeqs(end->written()), want) << "every call answered, in request order";
}

TEST(CallServer, RequestAnnouncingMoreThanTheLimitIsRefused) {
  auto server = NewCallServer();
  std::atomic<int> runs{0};
  Service svc;
  svc.Method<WebsocketMessage, bool>("Echo", [&](const WebsocketMessage&, bool* reply) {
    runs.fetch_add(1);
    *reply = true;
    return Status::Ok();
  });
  ASSERT_TRUE(server->RegisterService("svc", std::move(svc)).ok());

  // Two requests from one encoder; the first one's argument (a truth value, its last 4 bytes) is
  // then swapped for a 5 MiB message, sent whole.
  const std::vector<uint8_t> first = EncodeRequests({{{"svc.Echo", 0}, true}});
  const std::vector<uint8_t> both = EncodeRequests({{{"svc.Echo", 0}, true}, {{"svc.Echo", 1}, Message(2)}});
  std::vector<uint8_t> huge_argument(both.begin(), both.begin() + static_cast<ptrdiff_t>(first.size() - 4));
  huge_argument.insert(huge_argument.end(), kFiveMiBLength.begin(), kFiveMiBLength.end());
  huge_argument.resize(huge_argument.size() + (size_t{5} << 20), 0x5A);
  huge_argument.insert(huge_argument.end(), both.begin() + static_cast<ptrdiff_t>(first.size()), both.end());

  {
    // A huge argument fails its call with the text; the stream goes on at the next request.
    auto end = std::make_shared<HalfClosedEnd>(huge_argument);
    server->ServeStream(end);
    EXPECT_EQ(end->closes(), 1);
    EXPECT_EQ(runs.load(), 1);
    ValueDecoderOver reader(end->written());
    ReplyHeader refused;
    ASSERT_TRUE(reader.decoder.ReadValue(&refused).ok());
    ASSERT_TRUE(reader.decoder.ReadValue(codec::Dest()).ok());
    EXPECT_EQ(refused, (ReplyHeader{"svc.Echo", 0, kFiveMiBTooLarge}));
    ReplyHeader served;
    bool reply = false;
    ASSERT_TRUE(reader.decoder.ReadValue(&served).ok());
    ASSERT_TRUE(reader.decoder.ReadValue(&reply).ok());
    EXPECT_EQ(served, (ReplyHeader{"svc.Echo", 1, ""}));
    EXPECT_TRUE(reply);
  }
  {
    // A huge header ends serving: nothing is answered, whatever follows.
    std::vector<uint8_t> huge_header = kFiveMiBLength;
    huge_header.insert(huge_header.end(), both.begin(), both.end());
    auto end = std::make_shared<HalfClosedEnd>(huge_header);
    server->ServeStream(end);
    EXPECT_EQ(end->closes(), 1);
    EXPECT_TRUE(end->written().empty());
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(CallServer, ReplyThatCannotBeEncodedIsReportedAndClosesTheStream) {
  Served s;
  Service svc;
  // A reply kind that may be left null, and a null reply cannot be encoded.
  svc.Method<WebsocketMessage, std::shared_ptr<BroadcastMessage>>(
      "Null", [](const WebsocketMessage&, std::shared_ptr<BroadcastMessage>*) { return Status::Ok(); });
  ASSERT_TRUE(s.server->RegisterService("svc", std::move(svc)).ok());
  s.Start();
  ::testing::internal::CaptureStderr();
  BroadcastMessage reply;
  Status st = s.client->Call("svc.Null", Message(1), &reply, kPatience);
  // Serving ends by itself: the stream was closed.
  ASSERT_EQ(s.serving.wait_for(kPatience), std::future_status::ready);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The header had gone out; the body never comes, since the server closed the stream.
  EXPECT_EQ(st.text(), "reading body EOF");
  EXPECT_EQ(err, "rpc: cannot encode reply to svc.Null: codec: cannot encode an absent value\n");
}

// ---------------------------------------------------------------------------------------------
// Both directions of a hand-off over real multiplexed streams on a socketpair.

// A launcher (client) and a host (accepting) session over a socket pair, with the default
// configuration; null sessions when the pair cannot be made.
std::pair<std::shared_ptr<mux::MuxSession>, std::shared_ptr<mux::MuxSession>> SessionPair() {
  auto carriers = platform::testing::MakeSocketPair();
  if (!carriers.ok()) return {};
  auto launcher = mux::NewClientSession(std::shared_ptr<ByteStream>(std::move(carriers.value().first)));
  auto host = mux::NewServerSession(std::shared_ptr<ByteStream>(std::move(carriers.value().second)));
  if (!launcher.ok() || !host.ok()) return {};
  return {std::move(launcher).value(), std::move(host).value()};
}

TEST(OverMux, CallsBothWaysThenTheHostEndsTheLaunchersStream) {
  auto sessions = SessionPair();
  std::shared_ptr<mux::MuxSession> launcher = sessions.first;
  std::shared_ptr<mux::MuxSession> host = sessions.second;
  ASSERT_TRUE(launcher && host);

  // The launcher's stream: the host serves pairdeskRpc.SendMessage (and a method that blocks).
  std::shared_ptr<ByteStream> launcher_out = launcher->OpenOutgoingStream().value();
  std::shared_ptr<ByteStream> host_in = host->AcceptIncomingStream().value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto host_server = NewCallServer();
  Service host_svc;
  host_svc
      .Method<WebsocketMessage, int64_t>("SendMessage",
                                         [](const WebsocketMessage& m, int64_t* id) {
                                           *id = m.ServiceId == 28 ? 7 : 0;
                                           return Status::Ok();
                                         })
      .Method<WebsocketMessage, int64_t>("Block", [&](const WebsocketMessage&, int64_t*) {
        released.wait();
        return Status::Ok();
      });
  ASSERT_TRUE(host_server->RegisterService("pairdeskRpc", std::move(host_svc)).ok());
  auto host_serving = std::async(std::launch::async, [&] { host_server->ServeStream(host_in); });
  auto client = NewCallClient(launcher_out).value();

  // The host's stream: the launcher serves the callback service.
  std::shared_ptr<ByteStream> host_out = host->OpenOutgoingStream().value();
  std::shared_ptr<ByteStream> launcher_in = launcher->AcceptIncomingStream().value();
  auto cb = std::make_shared<Callback>();
  auto launcher_server = NewCallServer();
  ASSERT_TRUE(launcher_server->RegisterService("pairdeskRpc", CallbackService(cb)).ok());
  auto launcher_serving = std::async(std::launch::async, [&] { launcher_server->ServeStream(launcher_in); });
  auto host_client = NewCallClient(host_out).value();

  int64_t id = 0;
  ASSERT_TRUE(client->Call("pairdeskRpc.SendMessage", Message(0), &id, kPatience).ok());
  EXPECT_EQ(id, 7);
  bool answered = false;
  ASSERT_TRUE(host_client->Call("pairdeskRpc.OnMessageResult", Message(7), &answered, kPatience).ok());
  EXPECT_TRUE(answered);
  EXPECT_EQ(cb->seen(), std::vector<std::string>{"OnMessageResult 7"});

  // A call waits while the host ends the launcher's stream: the stream's end is unexpected there.
  Started waiting(*client, 1, "pairdeskRpc.Block");
  std::this_thread::sleep_for(20ms);  // let the request reach the host (the outcome is the same if not)
  (void)host_in->Close();
  EXPECT_EQ(waiting.Finish(), "unexpected EOF");
  Started later(*client, 2);
  EXPECT_EQ(later.Finish(), "connection is shut down");
  release.set_value();
  ASSERT_EQ(host_serving.wait_for(kPatience), std::future_status::ready) << "the host's serving did not end";

  // The launcher ends the session: its callback stream ends, and so does its serving.
  ASSERT_TRUE(launcher->CloseSession().ok());
  ASSERT_EQ(launcher_serving.wait_for(kPatience), std::future_status::ready)
      << "the launcher's serving did not end";
  EXPECT_TRUE(host_client->WaitShutDown(kPatience));
  (void)host->CloseSession();
}

// Each reply's time limit covers that reply's writes only: serving that ends long after the last
// reply still closes the stream with a CmdFinish the peer receives.
TEST(OverMux, AReplyLimitDoesNotOutliveItsReply) {
  auto carriers = platform::testing::MakeSocketPair();
  ASSERT_TRUE(carriers.ok());
  mux::MuxConfig config = mux::DefaultConfig();
  config.keep_alive_disabled = true;
  auto launcher =
      mux::NewClientSession(std::shared_ptr<ByteStream>(std::move(carriers.value().first)), &config).value();
  mux::testing::ScriptedPeer host(std::shared_ptr<ByteStream>(std::move(carriers.value().second)), 5000ms);
  ASSERT_TRUE(host.SendFrame(mux::kCmdOpen, 2).ok());
  std::shared_ptr<ByteStream> launcher_in = launcher->AcceptIncomingStream().value();
  auto server = std::make_shared<CallServer>(100ms);
  ASSERT_TRUE(server->RegisterService("pairdeskRpc", CallbackService(std::make_shared<Callback>())).ok());
  auto serving = std::async(std::launch::async, [&] { server->ServeStream(launcher_in); });

  const std::vector<uint8_t> request = EncodeRequests({{{"pairdeskRpc.OnMessage", 0}, Message(1)}});
  ASSERT_TRUE(host.SendFrame(mux::kCmdData, 2, std::string(request.begin(), request.end())).ok());
  auto reply = host.ReadFrame();
  ASSERT_TRUE(reply.ok()) << reply.status().text();
  EXPECT_EQ(reply.value().header.command, mux::kCmdData);

  std::this_thread::sleep_for(300ms);  // well past the reply's limit
  ASSERT_TRUE(host.SendFrame(mux::kCmdFinish, 2).ok());
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready);
  auto finish = host.ReadFrame();
  ASSERT_TRUE(finish.ok()) << finish.status().text();
  EXPECT_EQ(finish.value().header, (mux::FrameHeader{1, mux::kCmdFinish, 0, 2}));
  (void)launcher->CloseSession();
}

// A reply that runs out of time while another sender holds the carrier closes its stream, and that
// close's CmdFinish still reaches the peer: the reply's limit is not the close's. Without it the
// caller would wait for ever on a stream that never ends. The carrier holds every write until the
// test lets go, so that the other sender surely holds it while the reply waits.
TEST(OverMux, AStreamClosedForALateReplyStillFinishes) {
  const std::vector<uint8_t> request = EncodeRequests({{{"pairdeskRpc.OnMessage", 0}, Message(1)}});
  std::vector<uint8_t> script = mux::testing::FrameBytes(mux::kCmdOpen, 2);
  const std::vector<uint8_t> data =
      mux::testing::FrameBytes(mux::kCmdData, 2, std::string(request.begin(), request.end()));
  script.insert(script.end(), data.begin(), data.end());
  auto carrier = std::make_shared<mux::testing::FakeCarrier>(script, Status::Eof());
  mux::MuxConfig config = mux::DefaultConfig();
  config.keep_alive_disabled = true;
  auto launcher = mux::NewClientSession(carrier, &config).value();
  std::shared_ptr<ByteStream> busy = launcher->OpenOutgoingStream().value();

  carrier->HoldWrites(true);
  auto filler = std::async(std::launch::async, [&] {
    const std::vector<uint8_t> bytes(1000, 'b');
    return busy->Write(bytes).status.text();
  });
  ASSERT_TRUE(carrier->WaitForWriteCalls(2));  // the filler holds the carrier
  carrier->ReleaseReads();                     // the host's open and its call arrive
  std::shared_ptr<ByteStream> launcher_in =
      launcher->AcceptIncomingStream(std::chrono::steady_clock::now() + kPatience).value();
  auto server = std::make_shared<CallServer>(100ms);
  ASSERT_TRUE(server->RegisterService("pairdeskRpc", CallbackService(std::make_shared<Callback>())).ok());
  auto serving = std::async(std::launch::async, [&] { server->ServeStream(launcher_in); });
  // Well past the reply's limit: the reply has given up waiting and the stream's close waits instead.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(carrier->write_calls(), 2u) << "a frame was written while the filler held the carrier";

  carrier->HoldWrites(false);
  ASSERT_EQ(filler.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(filler.get(), "");
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready) << "the late reply did not end serving";
  const auto frames = carrier->written();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames.back(), mux::testing::FrameBytes(mux::kCmdFinish, 2))
      << "the stream closed after the late reply never finished";
  (void)launcher->CloseSession();
}

// Replies that nobody waits for are read and dropped for the client's whole life, not left on the
// stream: 6 MiB of them after the last call, more than the session's whole receive budget, must not
// keep the host's next call on the other stream from being read and answered.
TEST(OverMux, StrayRepliesAfterTheLastCallNeverStallTheSession) {
  auto sessions = SessionPair();
  std::shared_ptr<mux::MuxSession> launcher = sessions.first;
  std::shared_ptr<mux::MuxSession> host = sessions.second;
  ASSERT_TRUE(launcher && host);
  std::shared_ptr<ByteStream> launcher_out = launcher->OpenOutgoingStream().value();
  std::shared_ptr<ByteStream> host_in = host->AcceptIncomingStream().value();
  ScriptedServer host_side(host_in);
  auto client = NewCallClient(launcher_out).value();
  std::shared_ptr<ByteStream> host_out = host->OpenOutgoingStream().value();
  std::shared_ptr<ByteStream> launcher_in = launcher->AcceptIncomingStream().value();
  auto launcher_server = NewCallServer();
  ASSERT_TRUE(
      launcher_server->RegisterService("pairdeskRpc", CallbackService(std::make_shared<Callback>())).ok());
  auto launcher_serving = std::async(std::launch::async, [&] { launcher_server->ServeStream(launcher_in); });
  auto host_client = NewCallClient(host_out).value();

  Started call(*client, 1);
  RequestHeader h;
  ASSERT_TRUE(host_side.ReadRequest(&h, codec::Dest()).ok());
  host_side.Reply(0, "", int64_t{7});
  ASSERT_EQ(call.Finish(), "");

  auto strays = std::async(std::launch::async, [&] {
    const std::string body(32000, 's');
    for (uint64_t seq = 1000; seq < 1200; ++seq) host_side.Reply(seq, "", codec::Value(body));
  });
  bool answered = false;
  EXPECT_EQ(host_client->Call("pairdeskRpc.OnMessageResult", Message(7), &answered, 5s).text(), "");
  EXPECT_TRUE(answered);
  EXPECT_EQ(strays.wait_for(kPatience), std::future_status::ready) << "the stray replies were not all read";
  (void)launcher->CloseSession();
  (void)host->CloseSession();
}

}  // namespace
}  // namespace tb::framing

namespace tb::framing {
namespace {

// A multiplexed stream over a carrier that stops taking bytes once the stream is open, as a peer that
// stops reading makes the TLS connection do: every frame write then blocks until the carrier closes.
struct StalledStream {
  std::shared_ptr<mux::testing::FakeCarrier> carrier =
      std::make_shared<mux::testing::FakeCarrier>(std::vector<uint8_t>{}, Status::Eof());
  std::shared_ptr<mux::MuxSession> session;
  std::shared_ptr<mux::MuxStream> stream;

  StalledStream() {
    mux::MuxConfig config = mux::DefaultConfig();
    config.keep_alive_disabled = true;
    auto created = mux::NewClientSession(carrier, &config);
    EXPECT_TRUE(created.ok());
    session = std::move(created).value();
    auto opened = session->OpenOutgoingStream();
    EXPECT_TRUE(opened.ok());
    stream = std::move(opened).value();
    carrier->HoldWrites(true);
  }
  ~StalledStream() { (void)carrier->Close(); }  // releases whatever still blocks
  StalledStream(const StalledStream&) = delete;
  StalledStream& operator=(const StalledStream&) = delete;
};

// A call's time limit covers writing its request: with a peer that takes no bytes, a call with a
// 200 ms limit returns the timeout text instead of blocking in the write for as long as the peer
// stalls (a request larger than one frame, so part of it is out when the limit passes).
TEST(BlockedWrites, CallLimitCoversTheRequestWrite) {
  StalledStream stalled;
  auto client = NewCallClient(stalled.stream).value();
  WebsocketMessage big = Message(1);
  big.Data = std::string(120000, 'c');
  auto call = std::async(std::launch::async, [&] {
    int64_t id = 0;
    return client->Call("pairdeskRpc.SendMessage", big, &id, 200ms).text();
  });
  ASSERT_EQ(call.wait_for(kPatience), std::future_status::ready) << "the request write was not bounded";
  EXPECT_EQ(call.get(), kCallTimedOutText);
  // Part of the request may be on the stream: the client takes no further call on it.
  int64_t id = 0;
  EXPECT_EQ(client->Call("pairdeskRpc.SendMessage", Message(2), &id, 200ms).text(), kShutDownText);
}

// A peer that sends calls and never reads the replies does not pin the serving thread, and a reply
// that cannot be written costs the calls behind it nothing: once a reply write has passed its limit,
// serving goes on reading and running every call, and the work each files, writing nothing more (the
// stream may hold a cut reply), until the calls end; then it closes the stream.
TEST(BlockedWrites, AFailedReplyCostsTheCallsBehindItNothing) {
  StalledStream stalled;
  auto server = std::make_shared<CallServer>(200ms);
  auto cb = std::make_shared<Callback>();
  ASSERT_TRUE(server->RegisterService("pairdeskRpc", CallbackService(cb)).ok());
  std::atomic<int> filed_runs{0};
  Service work;
  work.Method<WebsocketMessage, bool>("File", [&filed_runs](const WebsocketMessage&, bool* reply) {
    RunAfterReply([&filed_runs] { ++filed_runs; });
    *reply = true;
    return Status::Ok();
  });
  ASSERT_TRUE(server->RegisterService("work", std::move(work)).ok());
  // The requests arrive through the session like any received data: the first call, and the calls
  // behind it only once its reply has failed (so that none of them was read before).
  const std::vector<uint8_t> first = EncodeRequests({{{"pairdeskRpc.OnMessage", 0}, Message(1)}});
  const std::vector<uint8_t> all = EncodeRequests({{{"pairdeskRpc.OnMessage", 0}, Message(1)},
                                                   {{"pairdeskRpc.OnMessage", 1}, Message(2)},
                                                   {{"work.File", 2}, Message(3)},
                                                   {{"pairdeskRpc.OnMessageResult", 3}, Message(7)}});
  auto [theirs, mine] = Pipe();
  ASSERT_TRUE(theirs->Write(first).status.ok());
  // Served: reads from the pipe, writes replies into the stalled stream, and counts what is written
  // after a write failed.
  struct Split final : ByteStream {
    std::shared_ptr<ByteStream> in;
    std::shared_ptr<ByteStream> out;
    std::atomic<bool> failed{false};
    std::promise<void> first_failure;
    std::atomic<int> writes_after_failure{0};
    IoResult Read(std::span<uint8_t> buf) override { return in->Read(buf); }
    IoResult Write(std::span<const uint8_t> data) override {
      if (failed) ++writes_after_failure;
      IoResult r = out->Write(data);
      if (!r.status.ok() && !failed.exchange(true)) first_failure.set_value();
      return r;
    }
    void SetWriteDeadline(std::optional<std::chrono::steady_clock::time_point> d) override {
      out->SetWriteDeadline(d);
    }
    Status Close() override {
      (void)in->Close();
      return out->Close();
    }
  };
  auto split = std::make_shared<Split>();
  split->in = mine;
  split->out = stalled.stream;
  std::future<void> failure = split->first_failure.get_future();
  auto serving = std::async(std::launch::async, [&] { server->ServeStream(split); });
  ASSERT_EQ(failure.wait_for(kPatience), std::future_status::ready)
      << "the first reply never ran out of time";
  // The calls behind the failed reply; then the peer's calls end.
  (void)theirs->Write(std::span<const uint8_t>(all).subspan(first.size()));
  (void)theirs->Close();
  ASSERT_EQ(serving.wait_for(kPatience), std::future_status::ready) << "a blocked reply pinned serving";
  EXPECT_EQ(cb->seen(), (std::vector<std::string>{"OnMessage {}", "OnMessage {}", "OnMessageResult 7"}))
      << "calls behind the failed reply were dropped";
  EXPECT_EQ(filed_runs.load(), 1) << "the work a call behind the failed reply filed never ran";
  EXPECT_EQ(split->writes_after_failure.load(), 0) << "written after a failed write";
  const uint8_t byte = 'x';
  EXPECT_EQ(stalled.stream->Write(std::span<const uint8_t>(&byte, 1)).status.text(),
            "io: read/write on closed pipe")
      << "serving ended without closing its stream";
}

}  // namespace
}  // namespace tb::framing
