/*
 * Feeds FrameParser byte rows written as hex and checks the frames it yields, how the input's end
 * is reported, and its state between calls. Parse plays the receive loop: it cuts a row into
 * pieces, calls Next until each piece is used up, and renders frames as text. The table test runs
 * each row at several piece sizes, and the other tests call the parser directly to watch its
 * position, header count and remaining input.
 */
#include "framework/mux/frame_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "framework/mux/testing/scripted_peer.h"

namespace tb::mux {
namespace {

using testing::Bytes;
using testing::Hex;

// What parsing a byte row comes to: each frame as "command:id:payload-hex", then how it ended.
struct Parsed {
  std::vector<std::string> frames;
  std::string end;  // "error" after a protocol error, else the text for a carrier ending here
};

// Hands the row over in pieces of `piece` bytes, as carrier reads of that size would.
Parsed Parse(const Bytes& row, size_t piece) {
  FrameParser parser(kVersion1);
  Parsed out;
  // An empty row skips the loop altogether, so its result comes from EndOfInput on a fresh parser:
  // "EOF".
  std::span<const uint8_t> rest(row);
  while (!rest.empty()) {
    std::span<const uint8_t> input = rest.first(std::min(piece, rest.size()));
    rest = rest.subspan(input.size());
    // One piece may complete several frames, so Next is called again until it reports kNeedMore,
    // which also means that the piece is used up.
    for (;;) {
      const FrameParser::Event event = parser.Next(input);
      if (event == FrameParser::Event::kProtocolError) {
        out.end = "error";
        return out;
      }
      if (event == FrameParser::Event::kNeedMore) break;
      // The reference is good only until the next call to Next, so the frame is turned into text
      // before the loop goes round.
      const FrameParser::Frame& f = parser.frame();
      out.frames.push_back(std::to_string(f.header.command) + ":" + std::to_string(f.header.stream_id) + ":" +
                           HexOf(f.payload));
    }
  }
  out.end = parser.EndOfInput().text();
  return out;
}

TEST(FrameParser, RowsParseTheSameWhateverTheReadSizes) {
  struct Row {
    const char* name;
    const char* hex;
    std::vector<std::string> frames;
    std::string end;
  };
  // In the wrong version row the first frame is still reported. The second header, with version 2,
  // ends the parse, so the valid third frame never appears.
  const std::vector<Row> rows = {
      {"nothing", "", {}, "EOF"},
      {"open and data", "01 00 0000 03000000  01 02 0300 03000000 616263", {"0:3:", "2:3:616263"}, "EOF"},
      {"empty data reads no payload", "01 02 0000 05000000  01 03 0000 00000000", {"2:5:", "3:0:"}, "EOF"},
      {"open, finish and noop ignore their length",
       "01 00 0500 03000000  01 01 ffff 03000000  01 03 0100 00000000",
       {"0:3:", "1:3:", "3:0:"},
       "EOF"},
      {"window update takes 8 bytes whatever its length",
       "01 04 0000 03000000 0102030405060708  01 03 0000 00000000",
       {"4:3:0102030405060708", "3:0:"},
       "EOF"},
      {"ends inside a header", "01 00 0000 03", {}, "unexpected EOF"},
      {"ends after a header, before the payload", "01 02 0400 03000000", {}, "EOF"},
      {"ends inside a payload", "01 02 0400 03000000 6162", {}, "unexpected EOF"},
      {"ends inside a window update", "01 04 0000 03000000 010203", {}, "unexpected EOF"},
      {"wrong version", "01 03 0000 00000000  02 03 0000 00000000  01 03 0000 00000000", {"3:0:"}, "error"},
      {"command above 4", "01 05 0000 03000000", {}, "error"},
      {"command 255", "01 ff 0000 03000000", {}, "error"},
  };
  for (const Row& row : rows) {
    // Size 1 stops between any two bytes, 3 cuts inside a header, 8 ends exactly on the first
    // header, 9 adds one byte beyond it, and 4096 delivers each row whole.
    for (size_t piece : {1, 3, 8, 9, 4096}) {
      const Parsed got = Parse(Hex(row.hex), piece);
      EXPECT_EQ(got.frames, row.frames) << row.name << ", pieces of " << piece;
      EXPECT_EQ(got.end, row.end) << row.name << ", pieces of " << piece;
    }
  }
}

TEST(FrameParser, LargestPayloadArrivesWholeAndTheNextHeaderAfterIt) {
  Bytes row = testing::FrameBytes(kCmdData, 7, std::string(kMaxPayload, 'x'));
  const Bytes next = testing::FrameBytes(kCmdFinish, 7);
  row.insert(row.end(), next.begin(), next.end());
  FrameParser parser(kVersion1);
  std::span<const uint8_t> input(row);
  // Both frames are in the input, yet the first call stops at the end of the data frame and leaves
  // the 8 bytes of the next header for the second.
  ASSERT_EQ(parser.Next(input), FrameParser::Event::kFrame);
  EXPECT_EQ(parser.frame().payload.size(), kMaxPayload);
  EXPECT_EQ(parser.frame().payload.back(), 'x');
  ASSERT_EQ(parser.Next(input), FrameParser::Event::kFrame);
  EXPECT_EQ(parser.frame().header, (FrameHeader{1, kCmdFinish, 0, 7}));
  EXPECT_TRUE(input.empty());
  EXPECT_EQ(parser.headers_read(), 2u);
}

TEST(FrameParser, BoundaryAndHeaderCountFollowEachByte) {
  const Bytes row = Hex("01 02 0200 03000000 6162");
  FrameParser parser(kVersion1);
  EXPECT_TRUE(parser.AtFrameBoundary());
  for (size_t i = 0; i < row.size(); ++i) {
    std::span<const uint8_t> one(&row[i], 1);
    const FrameParser::Event event = parser.Next(one);
    EXPECT_EQ(event, i + 1 == row.size() ? FrameParser::Event::kFrame : FrameParser::Event::kNeedMore) << i;
    // The row is 8 header bytes and 2 payload bytes. At i = 7 the header is counted, but the
    // parser is not at a boundary until i = 9, when the payload is whole.
    EXPECT_EQ(parser.AtFrameBoundary(), i + 1 == row.size()) << i;
    EXPECT_EQ(parser.headers_read(), i + 1 >= kHeaderSize ? 1u : 0u) << i;
  }
}

TEST(FrameParser, ProtocolErrorStays) {
  const Bytes row = Hex("02 00 0000 03000000  01 00 0000 05000000");
  FrameParser parser(kVersion1);
  std::span<const uint8_t> input(row);
  EXPECT_EQ(parser.Next(input), FrameParser::Event::kProtocolError);
  EXPECT_EQ(parser.Next(input), FrameParser::Event::kProtocolError);
  // Of the 16 bytes the first call takes 8; the second returns from kFailed before it touches the
  // input.
  EXPECT_EQ(input.size(), kHeaderSize) << "nothing after the bad header is taken";
}

}  // namespace
}  // namespace tb::mux
