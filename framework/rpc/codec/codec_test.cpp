#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/rpc/codec/decoder.h"
#include "framework/rpc/codec/encoder.h"
#include "framework/rpc/codec/ints.h"
#include "framework/rpc/framing/headers.h"
#include "framework/rpc/records.h"
#include "platform/testing/thread_stacks.h"
#include "platform/thread.h"

namespace tb::codec {
namespace {

using Bytes = std::vector<uint8_t>;
using framing::ReplyHeader;
using framing::RequestHeader;
using rpc::BroadcastMessage;
using rpc::WebsocketMessage;

// "2F FF 81" -> {0x2F, 0xFF, 0x81}; spaces and line breaks ignored.
Bytes Hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(std::string_view s) {
  Bytes out;
  AppendText(out, s);
  return out;
}

// Test-side builders, written from the grammar independently of the encoder's own code.
Bytes U(uint64_t v) {
  if (v < 128) return {static_cast<uint8_t>(v)};
  Bytes be;
  for (; v != 0; v >>= 8) be.insert(be.begin(), static_cast<uint8_t>(v));
  be.insert(be.begin(), static_cast<uint8_t>(256 - be.size()));
  return be;
}
Bytes I(int64_t v) { return U(v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1); }
Bytes Msg(const Bytes& payload) { return Cat({U(payload.size()), payload}); }

struct WireField {
  std::string name;
  int64_t id;
};
// The payload of a record type's definition: TypeDefinition{StructDefinition{TypeCommon, fields}}.
Bytes StructDefPayload(int64_t id, std::string_view name, const std::vector<WireField>& fields) {
  Bytes common =
      name.empty() ? Cat({{0x02}, I(id), {0x00}}) : Cat({{0x01}, Text(name), {0x01}, I(id), {0x00}});
  Bytes list;
  if (!fields.empty()) {
    list = Cat({{0x01}, U(fields.size())});
    for (const auto& f : fields) list = Cat({list, {0x01}, Text(f.name), {0x01}, I(f.id), {0x00}});
  }
  return Cat({I(-id), {0x03, 0x01}, common, list, {0x00, 0x00}});
}
Bytes StructDef(int64_t id, std::string_view name, const std::vector<WireField>& fields) {
  return Msg(StructDefPayload(id, name, fields));
}

// Collects every write, so tests can check that each message arrives whole in one write.
class RecordingWriter final : public Writer {
 public:
  Status Write(std::span<const uint8_t> data) override {
    if (fail_next > 0) {
      --fail_next;
      return Status::Error("writer broke");
    }
    writes.emplace_back(data.begin(), data.end());
    return Status::Ok();
  }
  Bytes All() const {
    Bytes out;
    for (const Bytes& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  std::vector<Bytes> writes;
  int fail_next = 0;
};

// A stream that hands out fixed bytes, `step` at a time, then ends with `end` ("EOF" by default).
class BytesStream final : public ByteStream {
 public:
  explicit BytesStream(Bytes bytes, size_t step = 1 << 20, Status end = Status::Eof())
      : bytes_(std::move(bytes)), step_(step), end_(std::move(end)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == bytes_.size()) return {0, end_};
    size_t n = std::min({buf.size(), step_, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, Status::Ok()};
  }
  IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Status::Ok()}; }
  Status Close() override { return Status::Ok(); }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
  size_t step_;
  Status end_;
};

// ---------------------------------------------------------------------------------------------
// Integers

TEST(Integers, UnsignedAndSignedTables) {
  struct Row {
    bool is_signed;
    int64_t value;  // for unsigned rows, the bits of the unsigned value
    const char* hex;
  };
  const Row rows[] = {
      {false, 0, "00"},
      {false, 127, "7F"},
      {false, 128, "FF 80"},
      {false, 255, "FF FF"},
      {false, 256, "FE 01 00"},
      {false, 1000, "FE 03 E8"},
      {false, 65536, "FD 01 00 00"},
      {false, -1 /* 2^64-1 */, "F8 FF FF FF FF FF FF FF FF"},
      {true, 0, "00"},
      {true, 1, "02"},
      {true, -1, "01"},
      {true, 7, "0E"},
      {true, 63, "7E"},
      {true, 64, "FF 80"},
      {true, 65, "FF 82"},
      {true, -65, "FF 81"},
      {true, 66, "FF 84"},
      {true, -66, "FF 83"},
      {true, 1000, "FE 07 D0"},
      {true, INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.is_signed ? "signed " : "unsigned ") + std::to_string(row.value));
    Bytes got;
    if (row.is_signed) {
      AppendInt(got, row.value);
    } else {
      AppendUint(got, static_cast<uint64_t>(row.value));
    }
    EXPECT_EQ(got, Hex(row.hex));

    MessageCursor cur(got);
    if (row.is_signed) {
      int64_t back = 0;
      ASSERT_TRUE(cur.ReadInt(&back).ok());
      EXPECT_EQ(back, row.value);
    } else {
      uint64_t back = 0;
      ASSERT_TRUE(cur.ReadUint(&back).ok());
      EXPECT_EQ(back, static_cast<uint64_t>(row.value));
    }
    EXPECT_TRUE(cur.empty());
  }
}

TEST(Integers, ReadsStayInsideTheMessage) {
  struct Row {
    const char* hex;
    std::string want;
  };
  const Row rows[] = {
      {"", "EOF"},                                                     // nothing where a byte is due
      {"FE 01", "unexpected EOF"},                                     // value bytes cut off
      {"F7 01 02 03 04 05 06 07 08 09", std::string(kUintRangeText)},  // nine value bytes
  };
  for (const Row& row : rows) {
    Bytes b = Hex(row.hex);
    MessageCursor cur(b);
    uint64_t v = 0;
    EXPECT_EQ(cur.ReadUint(&v).text(), row.want) << row.hex;
  }
  Bytes text = Hex("05 61 62");  // a 5-byte text with 2 bytes left
  MessageCursor cur(text);
  std::string_view s;
  EXPECT_EQ(cur.ReadBytes(&s).text(), kLengthPastEndText);
}

// ---------------------------------------------------------------------------------------------
// The worked example of a hand-off, byte for byte.

const char* const kRequestDef =
    "2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64"
    " 01 0C 00 01 03 53 65 71 01 06 00 00 00";
const char* const kRequestHeader0 =
    "1C FF 82 01 17 70 61 69 72 64 65 73 6B 52 70 63 2E 53 65 6E 64 4D 65 73 73 61 67 65 00";
const char* const kRequestHeader1 =
    "1E FF 82 01 17 70 61 69 72 64 65 73 6B 52 70 63 2E 53 65 6E 64 4D 65 73 73 61 67 65 01 01 00";
const char* const kMessageDef =
    "78 FF 83 03 01 01 10 57 65 62 73 6F 63 6B 65 74 4D 65 73 73 61 67 65 01 FF 84 00 01 08 01 03 53 69 64 01"
    " 0C 00 01 08 44 65 76 69 63 65 49 64 01 0C 00 01 09 53 65 72 76 69 63 65 49 64 01 06 00 01 07 4C 6F 63"
    " 61 6C 49 70 01 0C 00 01 08 52 65 6D 6F 74 65 49 70 01 0C 00 01 04 44 61 74 61 01 0C 00 01 05 4D 73 67"
    " 49 64 01 04 00 01 06 52 65 73 75 6C 74 01 04 00 00 00";
const char* const kMessageValue = "0E FF 84 01 03 73 2D 31 02 1C 03 02 7B 7D 00";
const char* const kResponseDef =
    "3A FF 85 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 86 00 01 03 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F"
    " 64 01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00";

WebsocketMessage ExampleMessage() {
  WebsocketMessage m;
  m.Sid = "s-1";
  m.ServiceId = 28;
  m.Data = "{}";
  return m;
}

TEST(WorkedExample, EncodesEveryMessageByteForByte) {
  TypeTable table;  // a fresh process as far as ids go
  RecordingWriter launcher_stream;
  ValueEncoder enc(launcher_stream, table);

  // The first call: Request gets 65, WebsocketMessage 66; four messages, each one write.
  ASSERT_TRUE(enc.WriteValue(RequestHeader{"pairdeskRpc.SendMessage", 0}).ok());
  ASSERT_TRUE(enc.WriteValue(ExampleMessage()).ok());
  ASSERT_EQ(launcher_stream.writes.size(), 4u);
  EXPECT_EQ(launcher_stream.writes[0], Hex(kRequestDef));
  EXPECT_EQ(launcher_stream.writes[0].size(), 48u);
  EXPECT_EQ(launcher_stream.writes[1], Hex(kRequestHeader0));
  EXPECT_EQ(launcher_stream.writes[2], Hex(kMessageDef));
  EXPECT_EQ(launcher_stream.writes[2].size(), 121u);
  EXPECT_EQ(launcher_stream.writes[3], Hex(kMessageValue));

  // The second call on the same stream: no definitions, "Seq" 1.
  launcher_stream.writes.clear();
  ASSERT_TRUE(enc.WriteValue(RequestHeader{"pairdeskRpc.SendMessage", 1}).ok());
  ASSERT_TRUE(enc.WriteValue(ExampleMessage()).ok());
  EXPECT_EQ(launcher_stream.All(), Cat({Hex(kRequestHeader1), Hex(kMessageValue)}));

  // The answer on the host service's stream: Response gets 67.
  RecordingWriter callback_stream;
  ValueEncoder reply_enc(callback_stream, table);
  ASSERT_TRUE(reply_enc.WriteValue(ReplyHeader{"pairdeskRpc.OnMessageResult", 0, ""}).ok());
  ASSERT_TRUE(reply_enc.WriteValue(true).ok());
  const std::string method = "pairdeskRpc.OnMessageResult";
  EXPECT_EQ(callback_stream.All(), Cat({Hex(kResponseDef), Hex("20 FF 86 01 1B"),
                                        Bytes(method.begin(), method.end()), Hex("00"), Hex("03 02 00 01")}));

  // A failed reply's empty record, which is the next new type: 68.
  callback_stream.writes.clear();
  ASSERT_TRUE(reply_enc.WriteValue(EmptyRecord{}).ok());
  ASSERT_TRUE(reply_enc.WriteValue(EmptyRecord{}).ok());
  EXPECT_EQ(callback_stream.All(), Hex("0A FF 87 03 01 02 FF 88 00 00 00  03 FF 88 00  03 FF 88 00"));

  // The host service's reply value: the message id 7 as a single signed value.
  callback_stream.writes.clear();
  ASSERT_TRUE(reply_enc.WriteValue(int64_t{7}).ok());
  EXPECT_EQ(callback_stream.All(), Hex("03 04 00 0E"));
}

TEST(WorkedExample, ReadsBackIntoTheRecords) {
  BytesStream launcher_stream(Cat({Hex(kRequestDef), Hex(kRequestHeader0), Hex(kMessageDef),
                                   Hex(kMessageValue), Hex(kRequestHeader1), Hex(kMessageValue)}),
                              /*step=*/7);  // trickled, so messages straddle reads
  ValueDecoder dec(launcher_stream);

  for (uint64_t seq : {0u, 1u}) {
    RequestHeader h;
    ASSERT_TRUE(dec.ReadValue(&h).ok());
    EXPECT_EQ(h, (RequestHeader{"pairdeskRpc.SendMessage", seq}));
    WebsocketMessage m;
    ASSERT_TRUE(dec.ReadValue(&m).ok());
    EXPECT_EQ(m, ExampleMessage());
  }
  RequestHeader after;
  EXPECT_EQ(dec.ReadValue(&after).text(), "EOF");

  // The reply side: Response under 67, the true result, an empty record, the message id 7.
  const std::string method = "pairdeskRpc.OnMessageResult";
  BytesStream callback_stream(
      Cat({Hex(kResponseDef), Hex("20 FF 86 01 1B"), Bytes(method.begin(), method.end()),
           Hex("00 03 02 00 01  0A FF 87 03 01 02 FF 88 00 00 00  03 FF 88 00"), Hex("03 04 00 0E")}));
  ValueDecoder reply_dec(callback_stream);
  ReplyHeader rh;
  ASSERT_TRUE(reply_dec.ReadValue(&rh).ok());
  EXPECT_EQ(rh, (ReplyHeader{method, 0, ""}));
  bool ok = false;
  ASSERT_TRUE(reply_dec.ReadValue(&ok).ok());
  EXPECT_TRUE(ok);
  EmptyRecord empty;
  ASSERT_TRUE(reply_dec.ReadValue(&empty).ok());
  int64_t msg_id = 0;
  ASSERT_TRUE(reply_dec.ReadValue(&msg_id).ok());
  EXPECT_EQ(msg_id, 7);
}

// ---------------------------------------------------------------------------------------------
// Encoder

TEST(Encoder, ZeroFieldsSingleValuesAndRanges) {
  TypeTable table;
  RecordingWriter w;
  ValueEncoder enc(w, table);
  ASSERT_TRUE(enc.WriteValue(WebsocketMessage{}).ok());  // id 65: definition, then 65 and 00
  EXPECT_EQ(w.writes.back(), Hex("03 FF 82 00"));

  struct Row {
    Value value;
    const char* hex;
  };
  WebsocketMessage wide;
  wide.ServiceId = 200;
  wide.MsgId = -1;
  wide.Result = 64;
  const std::string hello = "hi";
  const Row rows[] = {
      {false, "03 02 00 00"},  // a false single value is written, not left out
      {true, "03 02 00 01"},
      {int64_t{-1}, "03 04 00 01"},
      {int32_t{-65}, "04 04 00 FF 81"},
      {uint8_t{200}, "04 06 00 FF C8"},
      {hello, "05 0C 00 02 68 69"},
      {wide, "0B FF 82 03 FF C8 04 01 01 FF 80 00"},
  };
  for (const Row& row : rows) {
    w.writes.clear();
    ASSERT_TRUE(enc.WriteValue(row.value).ok()) << row.hex;
    ASSERT_EQ(w.writes.size(), 1u) << row.hex;
    EXPECT_EQ(w.writes[0], Hex(row.hex)) << row.hex;
  }
}

TEST(Encoder, RefusesAbsentValuesAndOverlongPayloadsWritingNothing) {
  RecordingWriter w;
  ValueEncoder enc(w);
  const WebsocketMessage* none = nullptr;
  EXPECT_EQ(enc.WriteValue(Value()).text(), kAbsentValueText);
  EXPECT_EQ(enc.WriteValue(none).text(), kAbsentValueText);
  EXPECT_EQ(enc.WriteValue(std::shared_ptr<BroadcastMessage>()).text(), kAbsentValueText);
  EXPECT_TRUE(w.writes.empty());
  // A payload of 2^33 bytes cannot be built in a test; the limit itself is checked here.
  EXPECT_TRUE(CheckPayloadLength((uint64_t{1} << 33) - 1).ok());
  EXPECT_EQ(CheckPayloadLength(uint64_t{1} << 33).text(), kTooLongText);
}

TEST(Encoder, DefinitionOncePerStreamAndOneIdPerProcess) {
  TypeTable table;
  RecordingWriter a;
  RecordingWriter b;
  ValueEncoder enc_a(a, table);
  ValueEncoder enc_b(b, table);
  ASSERT_TRUE(enc_a.WriteValue(ExampleMessage()).ok());
  ASSERT_TRUE(enc_a.WriteValue(ExampleMessage()).ok());
  ASSERT_TRUE(enc_b.WriteValue(BroadcastMessage{}).ok());
  ASSERT_TRUE(enc_b.WriteValue(ExampleMessage()).ok());
  // Stream a: definition (65), value, value. Stream b: BroadcastMessage definition (66) and value,
  // then WebsocketMessage's definition again under the same id 65, and its value.
  ASSERT_EQ(a.writes.size(), 3u);
  ASSERT_EQ(b.writes.size(), 4u);
  EXPECT_EQ(a.writes[0], b.writes[2]);
  EXPECT_EQ(a.writes[1], b.writes[3]);
  EXPECT_EQ(Bytes(b.writes[0].begin() + 1, b.writes[0].begin() + 3), Hex("FF 83"));  // -66
}

TEST(Encoder, FailedDefinitionIsSentAgain) {
  TypeTable table;
  RecordingWriter w;
  ValueEncoder enc(w, table);
  w.fail_next = 1;
  EXPECT_EQ(enc.WriteValue(ExampleMessage()).text(), "writer broke");
  EXPECT_TRUE(w.writes.empty());
  ASSERT_TRUE(enc.WriteValue(ExampleMessage()).ok());
  ASSERT_EQ(w.writes.size(), 2u);   // the definition went out this time, then the value
  EXPECT_EQ(w.writes[0][2], 0x81);  // -65: the id given on the first attempt is kept
}

TEST(Encoder, SameTypeGetsOneIdUnderConcurrentFirstUse) {
  TypeTable table;
  constexpr int kStreams = 4;
  std::vector<RecordingWriter> writers(kStreams);
  std::vector<std::thread> threads;
  threads.reserve(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      ValueEncoder enc(writers[static_cast<size_t>(i)], table);
      EXPECT_TRUE(enc.WriteValue(RequestHeader{"a.b", 1}).ok());
      EXPECT_TRUE(enc.WriteValue(ExampleMessage()).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(table.Lookup(DescOf<RequestHeader>()).id, 65);
  EXPECT_EQ(table.Lookup(DescOf<WebsocketMessage>()).id, 66);
  for (const auto& w : writers) EXPECT_EQ(w.writes[0], writers[0].writes[0]);
}

// A record holding a record, as a peer's richer types might; used to check the order in which the
// definitions go out and that nested values round-trip.
struct Inner {
  std::string Name;
  bool Flag = false;
  friend bool operator==(const Inner&, const Inner&) = default;
};
struct Outer {
  int16_t Small = 0;
  Inner In;
  std::string Tail;
  friend bool operator==(const Outer&, const Outer&) = default;
};
const RecordDesc& WireRecordOf(const Inner*) {
  static constexpr FieldDesc kFields[] = {Field<&Inner::Name>("Name"), Field<&Inner::Flag>("Flag")};
  static constexpr RecordDesc kDesc{"Inner", kFields};
  return kDesc;
}
const RecordDesc& WireRecordOf(const Outer*) {
  static constexpr FieldDesc kFields[] = {Field<&Outer::Small>("Small"), Field<&Outer::In>("In"),
                                          Field<&Outer::Tail>("Tail")};
  static constexpr RecordDesc kDesc{"Outer", kFields};
  return kDesc;
}

TEST(Encoder, NestedRecordGetsItsIdAfterItsContainerAndIsDefinedAfterIt) {
  TypeTable table;
  RecordingWriter w;
  ValueEncoder enc(w, table);
  const Outer zero;
  ASSERT_TRUE(enc.WriteValue(zero).ok());
  ASSERT_EQ(w.writes.size(), 3u);
  EXPECT_EQ(w.writes[0], StructDef(65, "Outer", {{"Small", 2}, {"In", 66}, {"Tail", 6}}));
  EXPECT_EQ(w.writes[1], StructDef(66, "Inner", {{"Name", 6}, {"Flag", 1}}));
  // An all-zero nested record is still written: difference 2, then its own 00.
  EXPECT_EQ(w.writes[2], Hex("05 FF 82 02 00 00"));

  const Outer full{-300, {"n", true}, "t"};
  ASSERT_TRUE(enc.WriteValue(full).ok());
  BytesStream s(w.All());
  ValueDecoder dec(s);
  Outer back1{1, {"x", true}, "y"};
  ASSERT_TRUE(dec.ReadValue(&back1).ok());
  EXPECT_EQ(back1, (Outer{1, {"x", true}, "y"}));  // nothing sent, nothing changed
  Outer back2;
  ASSERT_TRUE(dec.ReadValue(&back2).ok());
  EXPECT_EQ(back2, full);
}

// ---------------------------------------------------------------------------------------------
// Decoder

// The definition of "WebsocketMessage" under id 70 with the usual fields.
Bytes MessageDef70() {
  return StructDef(70, "WebsocketMessage",
                   {{"Sid", 6},
                    {"DeviceId", 6},
                    {"ServiceId", 3},
                    {"LocalIp", 6},
                    {"RemoteIp", 6},
                    {"Data", 6},
                    {"MsgId", 2},
                    {"Result", 2}});
}

enum class Into { kMessage, kRequest, kInt, kBool, kText, kNone };

struct DecodeRow {
  const char* name;
  Bytes stream;
  Into into;
  std::string want;  // error text, "" for success
  WebsocketMessage want_message = {};
  uint64_t limit = kMaxMessageLength;  // the decoder's longest accepted message
};

std::string TooLarge(uint64_t length, uint64_t limit) {
  return std::string(kTooLargeText) + std::to_string(length) + " bytes, limit " + std::to_string(limit);
}

Status DecodeOnce(ValueDecoder& dec, Into into, WebsocketMessage* m) {
  RequestHeader h;
  int64_t i = 0;
  bool b = false;
  std::string t;
  switch (into) {
    case Into::kMessage:
      return dec.ReadValue(m);
    case Into::kRequest:
      return dec.ReadValue(&h);
    case Into::kInt:
      return dec.ReadValue(&i);
    case Into::kBool:
      return dec.ReadValue(&b);
    case Into::kText:
      return dec.ReadValue(&t);
    case Into::kNone:
      return dec.ReadValue(Dest());
  }
  return Status::Ok();
}

TEST(Decoder, FailureTable) {
  WebsocketMessage sid_data;
  sid_data.Sid = "s";
  sid_data.Data = "d";
  WebsocketMessage sid_only;
  sid_only.Sid = "s";
  const std::vector<DecodeRow> rows = {
      {"extra field skipped",
       Cat({StructDef(70, "WebsocketMessage", {{"Sid", 6}, {"Extra", 6}, {"Data", 6}}),
            Msg(Cat({I(70), {0x01}, Text("s"), {0x01}, Text("skip me"), {0x01}, Text("d"), {0x00}}))}),
       Into::kMessage, "", sid_data},
      {"missing field left empty",
       Cat({StructDef(70, "WebsocketMessage", {{"Sid", 6}, {"Data", 6}}),
            Msg(Cat({I(70), {0x01}, Text("s"), {0x01}, Text("d"), {0x00}}))}),
       Into::kMessage, "", sid_data},
      {"ServiceId sent as a signed integer",
       Cat({StructDef(70, "WebsocketMessage", {{"Sid", 6}, {"ServiceId", 2}}), Msg(Cat({I(70), {0x00}}))}),
       Into::kMessage,
       "codec: type mismatch: uint8 field \"ServiceId\" cannot take int in received type "
       "\"WebsocketMessage\""},
      {"ServiceId 256", Cat({MessageDef70(), Msg(Cat({I(70), {0x03}, U(256), {0x00}}))}), Into::kMessage,
       "value for \"ServiceId\" out of range"},
      {"ServiceId 255", Cat({MessageDef70(), Msg(Cat({I(70), {0x03}, U(255), {0x00}}))}), Into::kMessage, "",
       [] {
         WebsocketMessage m;
         m.ServiceId = 255;
         return m;
       }()},
      {"definition of id 64 accepted",
       Cat({StructDef(64, "WebsocketMessage", {{"Sid", 6}}), Msg(Cat({I(64), {0x01}, Text("s"), {0x00}}))}),
       Into::kMessage, "", sid_only},
      {"definition of id 63 refused", StructDef(63, "WebsocketMessage", {{"Sid", 6}}), Into::kMessage,
       "codec: duplicate type id 63"},
      {"duplicate definition", Cat({MessageDef70(), MessageDef70()}), Into::kMessage,
       "codec: duplicate type id 70"},
      {"definition then the end of the stream", MessageDef70(), Into::kMessage, "unexpected EOF"},
      {"end of the stream before a value", {}, Into::kMessage, "EOF"},
      {"end inside a length", Hex("FE 01"), Into::kMessage, "unexpected EOF"},
      {"end inside a message", Hex("05 04 00"), Into::kInt, "unexpected EOF"},
      {"record without its 00", Cat({MessageDef70(), Msg(Cat({I(70), {0x01}, Text("s")}))}), Into::kMessage,
       "", sid_only},
      {"single value cut after its type id", Msg(I(2)), Into::kInt, "EOF"},
      {"single value without its 00", Hex("03 04 01 0E"), Into::kInt,
       "codec: corrupted data: single value without its 00 byte"},
      {"single value of another kind", Hex("03 02 00 01"), Into::kInt,
       "codec: type mismatch: received bool, destination is int64"},
      {"text for a record", Hex("04 0C 00 01 61"), Into::kMessage,
       "codec: type mismatch: received string, destination is record \"WebsocketMessage\""},
      {"record for a single value", Cat({MessageDef70(), Msg(Cat({I(70), {0x00}}))}), Into::kBool,
       "codec: type mismatch: received WebsocketMessage, destination is bool"},
      {"undefined type id", Msg(Cat({I(99), {0x00}})), Into::kMessage,
       "codec: undefined type id 99 or corrupted data"},
      {"undefined type id dropped", Msg(Cat({I(99), {0x00}})), Into::kNone,
       "codec: undefined type id 99 or corrupted data"},
      {"length of 2^33", Hex("FB 02 00 00 00 00"), Into::kMessage, "invalid message length"},
      // A length over the limit fails before its bytes are awaited: none follow here.
      {"length over the limit", Hex("04"), Into::kInt, TooLarge(4, 3), {}, 3},
      {"length at the limit", Hex("03 04 00 0E"), Into::kInt, "", {}, 3},
      {"length 2^33 - 1 over 4 MiB",
       Hex("FB 01 FF FF FF FF"),
       Into::kMessage,
       TooLarge((uint64_t{1} << 33) - 1, 4194304),
       {},
       4194304},
      {"length of 2^33 under a limit",
       Hex("FB 02 00 00 00 00"),
       Into::kMessage,
       "invalid message length",
       {},
       4194304},
      {"definition over the limit", MessageDef70(), Into::kMessage, TooLarge(MessageDef70()[0], 8), {}, 8},
      {"length with nine bytes", Hex("F7 00 00 00 00 00 00 00 00 01"), Into::kMessage,
       std::string(kUintRangeText)},
      {"definition of no kind", Msg(Cat({I(-70), {0x00}})), Into::kMessage,
       "codec: type definition must describe exactly one type"},
      // A slice, then a record: both kinds in one definition.
      {"definition of two kinds",
       Msg(Cat({I(-70),
                {0x02, 0x01, 0x01},
                Text("S"),
                {0x01},
                I(70),
                {0x00, 0x01},
                I(6),
                {0x00},
                {0x01, 0x01, 0x01},
                Text("S"),
                {0x01},
                I(70),
                {0x00, 0x00},
                {0x00}})),
       Into::kMessage, "codec: type definition must describe exactly one type"},
      {"extra data after a definition",
       Msg(Cat({StructDefPayload(70, "WebsocketMessage", {{"Sid", 6}}), {0x00}})), Into::kMessage,
       std::string(kExtraDataText)},
      {"empty wire field name",
       Cat({StructDef(70, "WebsocketMessage", {{"", 6}}), Msg(Cat({I(70), {0x00}}))}), Into::kMessage,
       "codec: empty field name in received type \"WebsocketMessage\""},
      {"field number out of bounds", Cat({MessageDef70(), Msg(Cat({I(70), {0x09}, {0x00}}))}), Into::kMessage,
       "codec: field number out of bounds in record \"WebsocketMessage\""},
      {"no field in common", Cat({StructDef(70, "Other", {{"A", 6}}), Msg(Cat({I(70), {0x00}}))}),
       Into::kMessage,
       R"(codec: type mismatch: no field of received type "Other" matches record "WebsocketMessage")"},
      {"text running past its message", Cat({MessageDef70(), Msg(Cat({I(70), {0x01, 0x09, 0x61}}))}),
       Into::kMessage, std::string(kLengthPastEndText)},
      {"dropped at top level", Cat({MessageDef70(), Msg(Cat({I(70), {0x01}, Text("s"), {0x00}}))}),
       Into::kNone, ""},
      {"single dropped at top level", Hex("03 04 00 0E"), Into::kNone, ""},
      {"small text", Hex("05 0C 00 02 68 69"), Into::kText, ""},
  };
  for (const DecodeRow& row : rows) {
    SCOPED_TRACE(row.name);
    for (size_t step : {size_t{1}, size_t{1} << 20}) {
      BytesStream s(row.stream, step);
      ValueDecoder dec(s, row.limit);
      WebsocketMessage m;
      Status st = DecodeOnce(dec, row.into, &m);
      EXPECT_EQ(st.text(), row.want);
      if (st.ok() && row.into == Into::kMessage) {
        EXPECT_EQ(m, row.want_message);
      }
    }
  }
}

TEST(Decoder, StreamFailuresPassThrough) {
  BytesStream s(Hex("03 04"), 1, Status::Error("io: read/write on closed pipe"));
  ValueDecoder dec(s);
  int64_t v = 0;
  EXPECT_EQ(dec.ReadValue(&v).text(), "io: read/write on closed pipe");
}

TEST(Decoder, RecoversAtTheNextMessageAfterAFailure) {
  // A message whose text runs past its end, then a good one; a dropped value, then a good one.
  BytesStream s(Cat({MessageDef70(), Msg(Cat({I(70), {0x01, 0x7F, 0x61, 0x62}})),
                     Msg(Cat({I(70), {0x01}, Text("ok"), {0x00}})), Hex("03 04 00 0E"),
                     Msg(Cat({I(70), {0x06}, Text("d"), {0x00}}))}));
  ValueDecoder dec(s);
  WebsocketMessage bad;
  EXPECT_EQ(dec.ReadValue(&bad).text(), kLengthPastEndText);
  WebsocketMessage good;
  ASSERT_TRUE(dec.ReadValue(&good).ok());  // the definition stored before the failure still counts
  EXPECT_EQ(good.Sid, "ok");
  ASSERT_TRUE(dec.ReadValue(Dest()).ok());
  WebsocketMessage last;
  ASSERT_TRUE(dec.ReadValue(&last).ok());
  EXPECT_EQ(last.Data, "d");
}

TEST(Decoder, RefusedMessageIsDroppedByTheNextRead) {
  // A refused message's bytes are never collected, yet the next read starts after them: one larger
  // than the read buffer, then a good value; the same cut inside the refused bytes.
  const Bytes refused = Msg(Bytes(10000, 0x5A));
  const Bytes good = Hex("03 04 00 0E");
  struct Row {
    const char* name;
    Bytes stream;
    std::string second;  // the second read's error, "" for the good value
  };
  const Row rows[] = {
      {"good value after it", Cat({refused, good}), ""},
      {"stream ends inside it", Bytes(refused.begin(), refused.end() - 10), "unexpected EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BytesStream s(row.stream, 777);
    ValueDecoder dec(s, 4096);
    int64_t v = 0;
    EXPECT_EQ(dec.ReadValue(&v).text(), TooLarge(10000, 4096));
    EXPECT_EQ(dec.ReadValue(&v).text(), row.second);
    if (row.second.empty()) {
      EXPECT_EQ(v, 7);
      EXPECT_EQ(dec.ReadValue(&v).text(), "EOF");  // nothing left behind it
    }
  }
}

TEST(Decoder, RangesOfNarrowDestinations) {
  struct Row {
    Bytes stream;
    std::string want;
  };
  // Outer.Small is an int16.
  const Bytes def = StructDef(70, "Outer", {{"Small", 2}});
  const Row rows[] = {
      {Cat({def, Msg(Cat({I(70), {0x01}, I(32767), {0x00}}))}), ""},
      {Cat({def, Msg(Cat({I(70), {0x01}, I(-32768), {0x00}}))}), ""},
      {Cat({def, Msg(Cat({I(70), {0x01}, I(32768), {0x00}}))}), "value for \"Small\" out of range"},
      {Cat({def, Msg(Cat({I(70), {0x01}, I(-32769), {0x00}}))}), "value for \"Small\" out of range"},
  };
  for (const Row& row : rows) {
    BytesStream s(row.stream);
    ValueDecoder dec(s);
    Outer o;
    EXPECT_EQ(dec.ReadValue(&o).text(), row.want);
  }
  BytesStream s(Cat({Hex("04 04 00 FF FE"), Hex("03 02 00 01")}));  // signed 127; a truth value
  ValueDecoder dec(s);
  int8_t small = 0;
  EXPECT_TRUE(dec.ReadValue(&small).ok());
  EXPECT_EQ(small, 127);
  uint64_t big = 0;
  EXPECT_EQ(dec.ReadValue(&big).text(), "codec: type mismatch: received bool, destination is uint64");
}

TEST(Decoder, DropsListArrayMapInterfaceAndRecordFieldsByTheirDefinitions) {
  // id 70 slice of string, 71 map string->int, 72 array of uint, 73 a nested record, 74 the carrier.
  const Bytes slice_def =
      Msg(Cat({I(-70), {0x02, 0x01, 0x01}, Text("[]string"), {0x00, 0x01}, I(6), {0x00, 0x00}}));
  const Bytes map_def =
      Msg(Cat({I(-71), {0x04, 0x01, 0x02}, I(71), {0x00, 0x01}, I(6), {0x01}, I(2), {0x00, 0x00}}));
  const Bytes array_def = Msg(Cat({I(-72), {0x01, 0x01, 0x00, 0x01}, I(3), {0x01}, I(2), {0x00, 0x00}}));
  const Bytes inner_def = StructDef(73, "Inner", {{"Name", 6}, {"More", 70}});
  const Bytes carrier_def = StructDef(74, "WebsocketMessage",
                                      {{"Sid", 6},
                                       {"List", 70},
                                       {"Map", 71},
                                       {"Array", 72},
                                       {"Nested", 73},
                                       {"Any", 8},
                                       {"Nil", 8},
                                       {"Blob", 5},
                                       {"Pair", 7},
                                       {"Real", 4},
                                       {"Data", 6}});
  const Bytes value = Msg(Cat({I(74),        {0x01},
                               Text("s"),    {0x01},
                               U(2),         Text("a"),
                               Text("bc"),  // List
                               {0x01},       U(1),
                               Text("k"),    I(-5),  // Map
                               {0x01},       U(2),
                               U(1),         U(300),  // Array
                               {0x01, 0x01}, Text("n"),
                               {0x01},       U(1),
                               Text("x"),    {0x00},  // Nested
                               {0x01},       Text("T"),
                               I(80),        Text("abc"),  // Any
                               {0x01},       U(0),         // Nil
                               {0x01},       Text("\x01\x02"),
                               {0x01},       U(1),
                               U(2),  // Blob, Pair
                               {0x01},       U(0xFE),
                               {0x01},       Text("d"),
                               {0x00}}));
  BytesStream s(Cat({slice_def, map_def, array_def, inner_def, carrier_def, value, value}));
  ValueDecoder dec(s);
  WebsocketMessage m;
  ASSERT_TRUE(dec.ReadValue(&m).ok());
  EXPECT_EQ(m.Sid, "s");
  EXPECT_EQ(m.Data, "d");
  ASSERT_TRUE(dec.ReadValue(Dest()).ok());  // the whole carrier dropped without a destination
  EXPECT_EQ(dec.ReadValue(Dest()).text(), "EOF");
}

// A type that encodes itself (TypeDefinition fields 4 to 6, the same grammar each) travels as a
// counted byte string: a record field of that type that the destination lacks is stepped over, and a
// value of it is dropped whole; a count that runs past the message fails as in any text.
TEST(Decoder, DropsSelfEncodingTypesAsByteStrings) {
  for (uint8_t field : {4, 5, 6}) {
    SCOPED_TRACE(static_cast<int>(field));
    // id 75: SelfEncodingDefinition{TypeCommon{"Stamp", 75}}, in TypeDefinition field `field`.
    const Bytes self_def = Msg(Cat({I(-75),
                                    {static_cast<uint8_t>(field + 1), 0x01, 0x01},
                                    Text("Stamp"),
                                    {0x01},
                                    I(75),
                                    {0x00, 0x00, 0x00}}));
    const Bytes carrier_def = StructDef(74, "WebsocketMessage", {{"Sid", 6}, {"Stamp", 75}, {"Data", 6}});
    const Bytes value = Msg(Cat(
        {I(74), {0x01}, Text("s"), {0x01}, Text(std::string("\x00\x03\xff", 3)), {0x01}, Text("d"), {0x00}}));
    const Bytes alone = Msg(Cat({I(75), {0x00}, Text("raw bytes")}));
    const Bytes cut_short = Msg(Cat({I(75), {0x00}, U(40), Text("short")}));
    BytesStream s(Cat({self_def, carrier_def, value, alone, cut_short}));
    ValueDecoder dec(s);
    WebsocketMessage m;
    ASSERT_TRUE(dec.ReadValue(&m).ok());
    EXPECT_EQ(m.Sid, "s");
    EXPECT_EQ(m.Data, "d");
    EXPECT_TRUE(dec.ReadValue(Dest()).ok());
    EXPECT_EQ(dec.ReadValue(Dest()).text(), kLengthPastEndText);
    EXPECT_EQ(dec.ReadValue(Dest()).text(), "EOF");
  }
}

TEST(Decoder, BoundsNestingDepth) {
  // A self-referencing record type "Node" { Next Node } and a value nested far deeper than the limit:
  // dropping or storing it must fail cleanly instead of recursing without end.
  const Bytes def = StructDef(70, "Node", {{"Next", 70}});
  Bytes payload = I(70);
  for (int i = 0; i < 100000; ++i) payload.push_back(0x01);
  BytesStream s(Cat({def, Msg(payload), Msg(payload)}));
  ValueDecoder dec(s);
  EXPECT_EQ(dec.ReadValue(Dest()).text(), "codec: values nested too deeply");
  WebsocketMessage m;  // the wire type has no field in common with it either way
  EXPECT_FALSE(dec.ReadValue(&m).ok());
}

// What the decoder's deepest path costs of a thread's stack: a value nested past the limit, dropped
// and read into a record, recurses to the limit once each. The reply reader and the serving thread,
// which decode what the peer sends, are started with 512 KiB: the decoder is held to 96 KiB (times the
// sanitized builds' factor) so that with their own use (under 32 KiB, held in the client's tests) they
// stay within a quarter of it (docs/limits.md).
TEST(Decoder, NestingLimitFitsTheDecodingThreadsStacks) {
  const Bytes def = StructDef(70, "Node", {{"Next", 70}});
  Bytes payload = I(70);
  for (int i = 0; i < 100000; ++i) payload.push_back(0x01);
  BytesStream s(Cat({def, Msg(payload), Msg(payload)}));
  platform::testing::MeasureThreadStacks measure;
  Result<platform::Thread> t =
      platform::StartThread({.name = "decoder", .stack_size = size_t{1} << 20}, [&s] {
        ValueDecoder dec(s);
        EXPECT_EQ(dec.ReadValue(Dest()).text(), "codec: values nested too deeply");
        WebsocketMessage m;
        EXPECT_FALSE(dec.ReadValue(&m).ok());
      });
  ASSERT_TRUE(t.ok()) << t.status().text();
  t.value().Join();
  std::optional<size_t> used = measure.PeakOf("decoder");
  if (!used) GTEST_SKIP() << "stack use is measured on POSIX only";
  std::printf("decoder at its nesting limit: %zu bytes of stack\n", *used);
  EXPECT_LT(*used, size_t{96} * 1024 * platform::kSanitizedStackFactor);
}

TEST(Decoder, HostileListCountIsRefusedEarly) {
  const Bytes slice_def =
      Msg(Cat({I(-70), {0x02, 0x01, 0x01}, Text("[]E"), {0x00, 0x01}, I(71), {0x00, 0x00}}));
  const Bytes empty_def = StructDef(71, "E", {});
  BytesStream s(Cat({slice_def, empty_def, Msg(Cat({I(70), {0x00}, U(UINT64_MAX)}))}));
  ValueDecoder dec(s);
  EXPECT_EQ(dec.ReadValue(Dest()).text(), "codec: element count exceeds the message");
}

// Definitions are kept for the stream direction's life, so their number and what they hold are capped:
// a peer defining types without end fails the stream instead of growing memory. The caps sit far above
// the handful of definitions an honest peer sends; past them every later read fails too.
TEST(Decoder, DefinitionCountIsCappedAndPassingItFailsTheStream) {
  const Bytes value = Msg(Cat({I(64), {0x01, 0x01, 0x00}}));  // a record of type 64, field 0 = 1
  for (const size_t defined : {kMaxDefinitions, kMaxDefinitions + 1}) {
    SCOPED_TRACE(defined);
    Bytes bytes;
    for (size_t i = 0; i < defined; ++i) {
      const auto id = static_cast<int64_t>(64 + i);
      bytes = Cat({bytes, StructDef(id, "T" + std::to_string(id), {{"Seq", 3}})});
    }
    bytes = Cat({bytes, value, value});
    BytesStream s(bytes);
    ValueDecoder dec(s);
    RequestHeader h;
    if (defined <= kMaxDefinitions) {
      ASSERT_TRUE(dec.ReadValue(&h).ok());
      EXPECT_EQ(h.Seq, 1u);
    } else {
      EXPECT_EQ(dec.ReadValue(&h).text(), kTooManyDefinitionsText);
      EXPECT_EQ(dec.ReadValue(&h).text(), kTooManyDefinitionsText) << "the stream stays failed";
    }
  }
}

TEST(Decoder, DefinitionBytesAreCappedAtTheBoundary) {
  // One definition charged exactly the cap is kept (then no other fits); one byte more is refused.
  constexpr size_t kFields = 100;
  constexpr size_t kNameSize = 10000;
  const size_t last_name = kMaxDefinitionBytes - kDefinitionCharge - kFields * (kFieldCharge + kNameSize) -
                           kFieldCharge;  // the name size that makes the charge exactly the cap
  struct Row {
    size_t last_name;
    bool kept;
  };
  for (const Row& row : {Row{last_name, true}, Row{last_name + 1, false}}) {
    SCOPED_TRACE(row.last_name);
    std::vector<WireField> fields(kFields, WireField{std::string(kNameSize, 'f'), 3});
    fields.push_back({std::string(row.last_name, 'g'), 3});
    BytesStream s(Cat({StructDef(64, "", fields), StructDef(65, "", {}), Msg(Cat({I(64), {0x00}}))}));
    ValueDecoder dec(s);
    EXPECT_EQ(dec.ReadValue(Dest()).text(), kDefinitionsTooLargeText)
        << (row.kept ? "the second definition passes the cap" : "the first definition passes the cap");
    EXPECT_EQ(dec.ReadValue(Dest()).text(), kDefinitionsTooLargeText);
  }
  // Realistic definitions, many times over, are far below the cap.
  Bytes bytes;
  for (int64_t id = 64; id < 64 + 200; ++id) {
    bytes = Cat({bytes, StructDef(id, "WebsocketMessage",
                                  {{"Sid", 6},
                                   {"DeviceId", 6},
                                   {"ServiceId", 3},
                                   {"LocalIp", 6},
                                   {"RemoteIp", 6},
                                   {"Data", 6},
                                   {"MsgId", 2},
                                   {"Result", 2}})});
  }
  BytesStream s(Cat({bytes, Msg(Cat({I(64), {0x00}}))}));
  ValueDecoder dec(s);
  EXPECT_TRUE(dec.ReadValue(Dest()).ok());
}

TEST(Decoder, DefinitionAnnouncingMillionsOfFieldsIsRefusedBeforeItsTable) {
  // 4 million empty FieldDefinitions take one byte each on the wire but some 160 MiB as a table.
  constexpr uint64_t kFields = 4'000'000;
  Bytes payload = Cat({I(-64), {0x03, 0x01}, {0x02}, I(64), {0x00}, {0x01}, U(kFields)});
  payload.resize(payload.size() + kFields, 0x00);
  payload.insert(payload.end(), {0x00, 0x00});
  BytesStream s(Msg(payload));
  ValueDecoder dec(s);
  EXPECT_EQ(dec.ReadValue(Dest()).text(), kDefinitionsTooLargeText);
}

TEST(Decoder, MessagesOverTenMiBArriveWhole) {
  TypeTable table;
  RecordingWriter w;
  ValueEncoder enc(w, table);
  WebsocketMessage big = ExampleMessage();
  big.Data.assign((size_t{23} << 20) + 17, 'x');
  ASSERT_TRUE(enc.WriteValue(big).ok());
  ASSERT_TRUE(enc.WriteValue(ExampleMessage()).ok());
  BytesStream s(w.All(), 1 << 16);
  ValueDecoder dec(s);
  WebsocketMessage back;
  ASSERT_TRUE(dec.ReadValue(&back).ok());
  EXPECT_TRUE(back == big);
  WebsocketMessage small;
  ASSERT_TRUE(dec.ReadValue(&small).ok());
  EXPECT_EQ(small, ExampleMessage());

  // A false length announcing 4 GiB with only a few bytes behind it ends with "unexpected EOF".
  BytesStream liar(Hex("FB 01 00 00 00 00  FF 82 00"));
  ValueDecoder dec2(liar);
  EXPECT_EQ(dec2.ReadValue(&back).text(), "unexpected EOF");
}

TEST(Decoder, BroadcastRoundTripOverAMemoryStream) {
  RecordingWriter w;
  ValueEncoder enc(w);
  const BroadcastMessage b{"sid", "act", std::string("\0\xff", 2)};
  ASSERT_TRUE(enc.WriteValue(b).ok());
  ASSERT_TRUE(enc.WriteValue(b).ok());
  BytesStream s(w.All());
  ValueDecoder dec(s);
  for (int i = 0; i < 2; ++i) {
    BroadcastMessage back;
    ASSERT_TRUE(dec.ReadValue(&back).ok());
    EXPECT_EQ(back, b);
  }
}

}  // namespace
}  // namespace tb::codec
