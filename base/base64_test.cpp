#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tb {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every byte value once, so that each digit of either alphabet appears in the encodings.
std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  struct Row {
    std::string input;
    const char* encoded;
  };
  const Row rows[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},            // the two last digits of the standard alphabet
      {std::string(3, '\0'), "AAAA"},  // zero bytes are data, not terminators
      {"\xff\xff\xff\xff", "/////w=="},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EncodeBase64(Bytes(row.input)), row.encoded) << row.encoded;
    EXPECT_EQ(EncodeBase64(std::string_view(row.input)), row.encoded) << row.encoded;
  }
}

TEST(Base64Test, UrlSafeAlphabetWithoutPadding) {
  struct Row {
    std::string input;
    const char* encoded;
  };
  const Row rows[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // where the standard alphabet has '+' and '/'
      {std::string(4, '\0'), "AAAAAA"},
      {"\xff\xff\xff\xff", "_____w"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(EncodeBase64Url(row.input), row.encoded) << row.encoded;
    EXPECT_EQ(DecodeBase64Url(row.encoded), row.input) << row.encoded;
  }
}

// Both spellings have the expected shape at every length modulo three; the URL-safe one decodes back.
TEST(Base64Test, RoundTrips) {
  const std::string all = AllBytes();
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, size_t{254}, size_t{255},
                   size_t{256}}) {
    SCOPED_TRACE(n);
    const std::string input = all.substr(all.size() - n);
    const std::string standard = EncodeBase64(input);
    const std::string url = EncodeBase64Url(input);
    EXPECT_EQ(standard.size() % 4, 0u);
    EXPECT_EQ(url.find('='), std::string::npos);
    EXPECT_EQ(DecodeBase64Url(url), input);
  }
}

// The rules a hand-off link's state is held to: what passes and what each refusal is for.
TEST(Base64Test, UrlSafeDecodingRules) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"line breaks anywhere are skipped", "\r\nZm\r9v\nYg\r\n", "foob"},
      {"unused low bits of a final group are ignored", "Zh", "f"},
      {"unused low bits of a three-digit group are ignored", "Zm9", "fo"},
      {"only line breaks", "\r\n", ""},
      {"lone final digit", "Zm9vY", std::nullopt},
      {"lone digit", "A", std::nullopt},
      {"padding", "Zg==", std::nullopt},
      {"padding after whole groups", "Zm9v=", std::nullopt},
      {"standard '+'", "-+8", std::nullopt},
      {"standard '/'", "_/8", std::nullopt},
      {"space", "Zm9v Yg", std::nullopt},
      {"tab", "Zm9v\tYg", std::nullopt},
      {"NUL", std::string("Zm9v\0Yg", 7), std::nullopt},
      {"percent escape left in", "Zm9v%0A", std::nullopt},
      {"byte beyond ASCII", "Zm9v\xc3\xa9", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DecodeBase64Url(row.text), row.want) << row.name;
  }
}

}  // namespace
}  // namespace tb
