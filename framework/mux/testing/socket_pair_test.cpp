#include "framework/mux/testing/socket_pair.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "framework/mux/testing/session_fixture.h"

namespace tb::mux::testing {
namespace {

using namespace std::chrono_literals;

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
}  // namespace tb::mux::testing
