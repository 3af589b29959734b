/*
 * Checks how ReadFull turns short reads and failures into its result, using a stream that replays
 * a script, and then how the two ends of a memory pipe behave before and after one of them closes.
 */
#include "base/byte_stream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/testing/memory_pipe.h"

namespace tb {
namespace {

// Hands out scripted reads: each step gives some bytes, then an optional failure.
class ScriptedStream final : public ByteStream {
 public:
  struct Step {
    std::string bytes;
    Status status;
  };
  explicit ScriptedStream(std::deque<Step> steps) : steps_(std::move(steps)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // An exhausted script reads as end of stream, so a reader that asks for too much gets a
    // failure instead of looping.
    if (steps_.empty()) return {0, Status::Eof()};
    Step& s = steps_.front();
    size_t n = std::min(buf.size(), s.bytes.size());
    std::copy_n(s.bytes.begin(), n, buf.begin());
    s.bytes.erase(0, n);
    // A step larger than buf is handed out over several reads, and its status is held back until
    // its last byte has gone.
    if (!s.bytes.empty()) return {n, Status::Ok()};
    // Copied before the pop, which destroys the step that s refers to.
    Status st = s.status;
    steps_.pop_front();
    return {n, st};
  }
  IoResult Write(std::span<const uint8_t> d) override { return {d.size(), Status::Ok()}; }
  Status Close() override { return Status::Ok(); }

 private:
  std::deque<Step> steps_;
};

TEST(ReadFull, EndOfStreamTexts) {
  struct Row {
    const char* name;
    std::deque<ScriptedStream::Step> steps;
    std::string want;  // "" for success
  };
  std::vector<Row> rows = {
      {"whole in pieces", {{"ab", {}}, {"cd", {}}}, ""},
      {"bytes arrive with the end", {{"abcd", Status::Eof()}}, ""},
      {"end before the first byte", {{"", Status::Eof()}}, "EOF"},
      {"end part way", {{"ab", Status::Eof()}}, "unexpected EOF"},
      {"other failure passes through", {{"a", Status::Error("boom")}}, "boom"},
  };
  for (auto& row : rows) {
    ScriptedStream s(row.steps);
    // Four bytes is the length that the rows are written against: "abcd" fills it and "ab" stops
    // part way.
    uint8_t buf[4];
    Status st = ReadFull(s, buf);
    EXPECT_EQ(st.text(), row.want) << row.name;
  }
}

TEST(MemoryPipe, CarriesBytesAndEndsOnClose) {
  auto [a, b] = testing::MakeMemoryPipe();
  const uint8_t msg[] = {1, 2, 3};
  ASSERT_TRUE(a->Write(msg).status.ok());
  uint8_t buf[3];
  ASSERT_TRUE(ReadFull(*b, buf).ok());
  EXPECT_EQ(buf[2], 3);
  ASSERT_TRUE(a->Close().ok());
  // The three bytes were already drained, so b sees the end at once; the end that closed gets the
  // closed-pipe text instead.
  EXPECT_EQ(b->Read(buf).status.text(), "EOF");
  EXPECT_EQ(a->Read(buf).status.text(), "io: read/write on closed pipe");
  EXPECT_EQ(b->Write(msg).status.text(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace tb
