/*
 * Covers the request text, the answer parser, the chunked reader and PrefixedStream, all without a
 * network. The parser is driven from a table of heads. The reader takes its input from
 * TrickleStream, whose step decides how the bytes are cut into reads. PrefixedStream runs over an
 * in-memory pipe for its data and over a recording channel for its deadlines.
 */
#include "framework/rpc/client/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/testing/memory_pipe.h"
#include "framework/rpc/client/prefixed_stream.h"

namespace tb::rpc::client {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(HandshakeRequestTest, ExactBytes) {
  EXPECT_EQ(HandshakeRequest("m", "t"), "CONNECT /pairdesk/rpc/ HTTP/1.0\nmodule:m\ntoken:t\n\n");
  // 32 bytes of request line, 9 of module, 8 of token and 1 for the empty line, line feeds
  // included; a carriage return slipped in anywhere would raise the sum.
  EXPECT_EQ(HandshakeRequest("m", "t").size(), 50u);
  // Written unchanged: no escaping of characters that would matter to an HTTP parser.
  EXPECT_EQ(HandshakeRequest("a b:c", "x%20y"),
            "CONNECT /pairdesk/rpc/ HTTP/1.0\nmodule:a b:c\ntoken:x%20y\n\n");
}

TEST(HandshakeAnswerTest, ParseTable) {
  struct Row {
    const char* name;
    const char* head;
    const char* error;  // nullptr: parses
    const char* status_text;
    const char* sid;
    bool accepted;
  };
  // Parsing and acceptance are checked apart: "200 OK" with a sid parses but is not accepted,
  // because the whole status text is compared. In the "HTTP/1.10" row the ninth character is '0'
  // where the parser needs a space, so the complete line comes back in the error.
  const Row rows[] = {
      {"plain", "HTTP/1.0 200 Connected to Go RPC\nsid:abc\n\n", nullptr, "200 Connected to Go RPC", "abc",
       true},
      {"1.1, CRLF, Sid, blanks around the value", "HTTP/1.1 200 Connected to Go RPC\r\nSid: \tabc \r\n\r\n",
       nullptr, "200 Connected to Go RPC", "abc", true},
      {"several spaces after the version", "HTTP/1.0   200 Connected to Go RPC\nsid:s\n\n", nullptr,
       "200 Connected to Go RPC", "s", true},
      {"other headers around sid", "HTTP/1.0 200 Connected to Go RPC\nX-A: 1\nSID:first\nsid:second\nB:2\n\n",
       nullptr, "200 Connected to Go RPC", "first", true},
      {"200 OK is refused", "HTTP/1.0 200 OK\nsid:abc\n\n", nullptr, "200 OK", "abc", false},
      {"trailing space in the status text", "HTTP/1.0 200 Connected to Go RPC \nsid:abc\n\n", nullptr,
       "200 Connected to Go RPC ", "abc", false},
      {"other letter case in the status text", "HTTP/1.0 200 connected to go rpc\nsid:abc\n\n", nullptr,
       "200 connected to go rpc", "abc", false},
      {"empty sid", "HTTP/1.0 200 Connected to Go RPC\nsid:\n\n", nullptr, "200 Connected to Go RPC", "",
       false},
      {"blank sid", "HTTP/1.0 200 Connected to Go RPC\nsid:   \n\n", nullptr, "200 Connected to Go RPC", "",
       false},
      {"first sid empty, second set", "HTTP/1.0 200 Connected to Go RPC\nsid:\nsid:x\n\n", nullptr,
       "200 Connected to Go RPC", "", false},
      {"no sid", "HTTP/1.0 200 Connected to Go RPC\n\n", nullptr, "200 Connected to Go RPC", "", false},
      {"refusal from the host", "HTTP/1.0 403 Forbidden\n\n", nullptr, "403 Forbidden", "", false},
      {"no version", "200 Connected to Go RPC\nsid:a\n\n",
       "malformed HTTP response \"200 Connected to Go RPC\"", nullptr, nullptr, false},
      {"two-digit version", "HTTP/1.10 200 Connected to Go RPC\nsid:a\n\n",
       "malformed HTTP response \"HTTP/1.10 200 Connected to Go RPC\"", nullptr, nullptr, false},
      {"no status code", "HTTP/1.0 Connected\nsid:a\n\n", "malformed HTTP status code \"Connected\"", nullptr,
       nullptr, false},
      {"header without colon", "HTTP/1.0 200 Connected to Go RPC\nsid abc\n\n",
       "malformed MIME header line: sid abc", nullptr, nullptr, false},
      {"empty header name", "HTTP/1.0 200 Connected to Go RPC\n:abc\n\n", "malformed MIME header line: :abc",
       nullptr, nullptr, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = ParseHandshakeAnswer(row.head);
    if (row.error != nullptr) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.status().text(), row.error);
      // Rows that fail carry null for status_text and sid, so the comparisons below must not be
      // reached for them.
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.status().text();
    EXPECT_EQ(parsed.value().status_text, row.status_text);
    EXPECT_EQ(parsed.value().sid, row.sid);
    EXPECT_EQ(AnswerAccepted(parsed.value()), row.accepted);
  }
}

// A stream that hands out its bytes at most `step` at a time, so that the answer's empty line can
// straddle reads.
class TrickleStream final : public ByteStream {
 public:
  // `step` must be at least 1: with 0, Read would keep returning no bytes and an ok status, and
  // the reader's loop would never end.
  TrickleStream(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // End of stream comes in a read of its own, after the last data, never together with bytes.
    if (pos_ == data_.size()) return {0, Status::Eof()};
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Status::Ok()};
  }
  IoResult Write(std::span<const uint8_t> data) override { return {data.size(), Status::Ok()}; }
  Status Close() override { return Status::Ok(); }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Whatever arrives behind the empty line is handed back, however the bytes were cut into reads.
TEST(HandshakeAnswerTest, ReadKeepsBytesBehindTheAnswer) {
  const std::string answer = "HTTP/1.0 200 Connected to Go RPC\r\nsid:s1\r\n\r\n";
  // The explicit length keeps the zero bytes; built from the bare literal, the string would stop
  // after its first byte.
  const std::string frame("\x01\x00\x00\x00\x02\x00\x00\x00", 8);  // the host's first frame
  // The answer is 44 bytes and the frame 8, so the step decides where the frame is split. Steps 1
  // and 2 end a read exactly at 44 and leave nothing over. Step 3 reads to 45, leaving 1 byte
  // over, and step 7 to 49, leaving 5 over and 3 unread. Step 4096 takes all 52 at once, so the
  // whole frame is left over.
  for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE("reads of " + std::to_string(step));
    TrickleStream stream(answer + frame, step);
    auto read = ReadHandshakeAnswer(stream);
    ASSERT_TRUE(read.ok()) << read.status().text();
    EXPECT_EQ(read.value().answer.sid, "s1");
    // Only bytes that came in the read holding the empty line are left over; the rest stay unread.
    std::string rest(read.value().leftover.begin(), read.value().leftover.end());
    uint8_t buf[64];
    // Drains what the reader did not take; the zero-byte read at end of stream stops the loop.
    for (IoResult r = stream.Read(buf); r.n > 0; r = stream.Read(buf))
      rest.append(reinterpret_cast<char*>(buf), r.n);
    EXPECT_EQ(rest, frame);
  }
}

TEST(HandshakeAnswerTest, ReadFailures) {
  struct Row {
    const char* name;
    std::string data;
    const char* error;
  };
  // The over-long row holds 33 + 70000 bytes with no second line feed. Sixteen reads of 4096 bring
  // the buffer to exactly 65536, and the size check then fails before a seventeenth. The malformed
  // row is read successfully, so its error is the parser's own, passed on unchanged.
  const Row rows[] = {
      {"nothing", "", "unexpected EOF"},
      {"cut off before the empty line", "HTTP/1.0 200 Connected to Go RPC\nsid:a\n", "unexpected EOF"},
      {"no empty line for too long", "HTTP/1.0 200 Connected to Go RPC\n" + std::string(70000, 'x'),
       "tunnel handshake answer longer than 65536 bytes"},
      {"malformed", "HTTP/1.0 200 Connected to Go RPC\nsid a\n\n", "malformed MIME header line: sid a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrickleStream stream(row.data, 4096);
    auto read = ReadHandshakeAnswer(stream);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.status().text(), row.error);
  }
}

TEST(PrefixedStreamTest, PrefixFirstThenChannel) {
  auto [near, far] = testing::MakeMemoryPipe();
  std::shared_ptr<ByteStream> channel = std::move(near);
  PrefixedStream stream({'a', 'b', 'c'}, channel);
  // Written before the first Read, so the prefix has to come out ahead of bytes that the channel
  // already has.
  ASSERT_TRUE(far->Write(Bytes("de")).status.ok());

  std::string got;
  // Two bytes are fewer than the prefix, so it takes two reads: "ab", then "c" alone, since one
  // read never mixes prefix and channel bytes. "de" follows from the channel.
  uint8_t buf[2];
  // The loop counts bytes because the channel is still open and gives no end of stream to stop at.
  while (got.size() < 5) {
    IoResult r = stream.Read(buf);
    ASSERT_TRUE(r.status.ok()) << r.status.text();
    got.append(reinterpret_cast<char*>(buf), r.n);
  }
  EXPECT_EQ(got, "abcde");

  ASSERT_TRUE(stream.Write(Bytes("up")).status.ok());
  uint8_t up[2];
  ASSERT_TRUE(ReadFull(*far, up).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(up), 2), "up");

  EXPECT_TRUE(stream.Close().ok());
  // The far end sees end of stream, which shows that Close reached the channel and did not merely
  // drop the prefix.
  IoResult end = far->Read(up);
  EXPECT_TRUE(end.status.IsEof()) << end.status.text();
}

// The deadlines set on the stream reach the channel, each to its own direction: the multiplexed
// session bounds its reads and writes of the carrier through them.
TEST(PrefixedStreamTest, ForwardsEachDeadlineToTheChannel) {
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  // Keeps every deadline in call order, one list for each direction, so that a swapped, missing or
  // repeated call shows up in the comparison.
  class RecordingChannel final : public ByteStream {
   public:
    IoResult Read(std::span<uint8_t>) override { return {0, Status::Eof()}; }
    IoResult Write(std::span<const uint8_t> data) override { return {data.size(), Status::Ok()}; }
    Status Close() override { return Status::Ok(); }
    void SetReadDeadline(Deadline d) override { read.push_back(d); }
    void SetWriteDeadline(Deadline d) override { write.push_back(d); }
    std::vector<Deadline> read;
    std::vector<Deadline> write;
  };
  auto channel = std::make_shared<RecordingChannel>();
  // The prefix byte is never read here: deadlines must be forwarded at once, not just after the
  // prefix has run out.
  PrefixedStream stream({'a'}, channel);
  const auto t1 = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  const auto t2 = t1 + std::chrono::seconds(1);
  stream.SetReadDeadline(t1);
  stream.SetWriteDeadline(t2);
  // An empty deadline has to be passed on like any other value, so the read list gets a second
  // entry.
  stream.SetReadDeadline(std::nullopt);
  EXPECT_EQ(channel->read, (std::vector<Deadline>{t1, std::nullopt}));
  EXPECT_EQ(channel->write, (std::vector<Deadline>{t2}));
}

}  // namespace
}  // namespace tb::rpc::client
