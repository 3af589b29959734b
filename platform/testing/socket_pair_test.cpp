#include "platform/testing/socket_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace tb::platform::testing {
namespace {

using namespace std::chrono_literals;

struct ReadOutcome {
  std::string bytes;
  std::string error;  // "" on success
};

ReadOutcome ReadOnce(ByteStream& s) {
  std::string buf(65536, '\0');
  IoResult r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  buf.resize(r.n);
  return {buf, r.status.text()};
}

IoResult WriteText(ByteStream& s, std::string_view text) {
  return s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

template <typename F>
auto Async(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = 20s) {
  return f.wait_for(within) == std::future_status::ready;
}

TEST(SocketPair, CarriesBytesAndEndsWithEof) {
  auto pair = MakeSocketPair();
  ASSERT_TRUE(pair.ok());
  auto& [a, b] = pair.value();
  ASSERT_EQ(WriteText(*a, "hello").n, 5u);
  EXPECT_EQ(ReadOnce(*b).bytes, "hello");
  ASSERT_TRUE(a->Close().ok());
  EXPECT_EQ(ReadOnce(*b).error, "EOF");
  EXPECT_EQ(ReadOnce(*a).error, "use of closed network connection");
  EXPECT_EQ(a->Close().text(), "use of closed network connection");
  // Writing towards a closed end fails with a value, not a signal. Over TCP (Windows) the first
  // write may still be taken before the closed end's reset arrives.
  bool write_failed = false;
  for (int i = 0; i < 200 && !write_failed; ++i) {
    write_failed = !WriteText(*b, "x").status.ok();
    if (!write_failed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(write_failed);
}

// The carrier contract the session relies on: Close from another thread ends blocked calls.
TEST(SocketPair, CloseWakesABlockedReadAndABlockedWrite) {
  auto pair = MakeSocketPair();
  ASSERT_TRUE(pair.ok());
  ByteStream* a = pair.value().first.get();
  auto read = Async([&] { return ReadOnce(*a); });
  // Nobody reads at b, so a large write from a fills the kernel buffers and blocks.
  auto write = Async([&] { return WriteText(*a, std::string(16 << 20, 'w')); });
  EXPECT_FALSE(Ready(read, 50ms));
  ASSERT_TRUE(a->Close().ok());
  ASSERT_TRUE(Ready(read));
  EXPECT_EQ(read.get().error, "use of closed network connection");
  ASSERT_TRUE(Ready(write));
  IoResult w = write.get();
  EXPECT_FALSE(w.status.ok());
  EXPECT_LT(w.n, 16u << 20);
}

}  // namespace
}  // namespace tb::platform::testing
