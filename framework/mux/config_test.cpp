/*
 * Pins the default configuration, the exact text of every validation failure and the order in
 * which failures are reported. The table test changes one fresh copy of the defaults per row, so a
 * row's outcome depends on the default values as well as on its own change. The last test goes
 * through session creation, to show that both kinds of session pass the validation text on to the
 * caller.
 */
#include "framework/mux/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/testing/memory_pipe.h"
#include "framework/mux/mux.h"

namespace tb::mux {
namespace {

using namespace std::chrono_literals;

// The rows of ChecksInOrder build on these values: a timeout of 10s, for instance, equals the
// interval only because the default interval is 10s.
TEST(MuxConfig, Defaults) {
  const MuxConfig c = DefaultConfig();
  EXPECT_EQ(c.version, 1);
  EXPECT_FALSE(c.keep_alive_disabled);
  EXPECT_EQ(c.keep_alive_interval, 10s);
  EXPECT_EQ(c.keep_alive_timeout, 30s);
  EXPECT_EQ(c.max_frame_size, 32768);
  EXPECT_EQ(c.max_receive_buffer, 4194304);
  EXPECT_EQ(c.max_stream_buffer, 65536);
  EXPECT_TRUE(VerifyConfig(c).ok());
}

// Each row changes the defaults; "" expects the configuration to pass.
TEST(MuxConfig, ChecksInOrder) {
  struct Row {
    const char* name;
    std::function<void(MuxConfig&)> change;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"version 2 is accepted", [](MuxConfig& c) { c.version = 2; }, ""},
      {"version 0", [](MuxConfig& c) { c.version = 0; }, "unsupported protocol version"},
      {"version 3", [](MuxConfig& c) { c.version = 3; }, "unsupported protocol version"},
      {"interval zero", [](MuxConfig& c) { c.keep_alive_interval = 0ns; },
       "keep-alive interval must be positive"},
      {"interval negative", [](MuxConfig& c) { c.keep_alive_interval = -1s; },
       "keep-alive interval must be positive"},
      {"timeout equal to interval", [](MuxConfig& c) { c.keep_alive_timeout = 10s; },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"timeout one nanosecond above interval", [](MuxConfig& c) { c.keep_alive_timeout = 10s + 1ns; }, ""},
      {"keep-alive off skips both timer checks",
       [](MuxConfig& c) {
         // Both values would fail if they were looked at: zero is not positive, and -1s is below
         // the interval.
         c.keep_alive_disabled = true;
         c.keep_alive_interval = 0ns;
         c.keep_alive_timeout = -1s;
       },
       ""},
      {"frame size zero", [](MuxConfig& c) { c.max_frame_size = 0; }, "max frame size must be positive"},
      {"frame size 65535", [](MuxConfig& c) { c.max_frame_size = 65535; }, ""},
      {"frame size 65536", [](MuxConfig& c) { c.max_frame_size = 65536; },
       "max frame size must not be larger than 65535"},
      {"receive buffer zero", [](MuxConfig& c) { c.max_receive_buffer = 0; },
       "max receive buffer must be positive"},
      {"stream buffer zero", [](MuxConfig& c) { c.max_stream_buffer = 0; },
       "max stream buffer must be positive"},
      {"stream buffer equal to receive buffer",
       [](MuxConfig& c) { c.max_stream_buffer = c.max_receive_buffer; }, ""},
      {"stream buffer above receive buffer",
       [](MuxConfig& c) { c.max_stream_buffer = c.max_receive_buffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
      {"stream buffer above 2^31-1",
       [](MuxConfig& c) {
         // The receive buffer has to grow to 2^40 first. With its default of 4194304, a stream
         // buffer of 2147483648 would already fail the comparison between the two, and the last
         // check would not be reached.
         c.max_receive_buffer = 1LL << 40;
         c.max_stream_buffer = 2147483648;
       },
       "max stream buffer cannot be larger than 2147483647"},
      // Several failures at once: the earliest check in the order wins.
      {"version before frame size",
       [](MuxConfig& c) {
         c.version = 7;
         c.max_frame_size = 0;
       },
       "unsupported protocol version"},
      {"timeout before receive buffer",
       [](MuxConfig& c) {
         // 1s is below the default interval of 10s, so this fails before the empty receive buffer
         // is looked at.
         c.keep_alive_timeout = 1s;
         c.max_receive_buffer = 0;
       },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"receive buffer before stream buffer",
       [](MuxConfig& c) {
         // Each value breaks its own check, and 0 is also larger than -5, so the comparison
         // between the two would fail as well; the receive buffer's own check comes first.
         c.max_receive_buffer = -5;
         c.max_stream_buffer = 0;
       },
       "max receive buffer must be positive"},
  };
  // Every row starts from new defaults, so no change carries over to the next one.
  for (const Row& row : rows) {
    MuxConfig c = DefaultConfig();
    row.change(c);
    EXPECT_EQ(VerifyConfig(c).text(), row.want) << row.name;
  }
}

TEST(MuxConfig, SessionCreationReportsTheCheck) {
  auto [near, far] = testing::MakeMemoryPipe();
  MuxConfig c = DefaultConfig();
  // Above the limit of 65535, and the only setting that fails.
  c.max_frame_size = 70000;
  auto session = NewClientSession(std::shared_ptr<ByteStream>(std::move(near)), &c);
  ASSERT_FALSE(session.ok());
  EXPECT_EQ(session.status().text(), "max frame size must not be larger than 65535");
  // The server gets the other end of the pipe, since `near` has been moved from, and must report
  // the same text for the same configuration.
  auto server = NewServerSession(std::shared_ptr<ByteStream>(std::move(far)), &c);
  EXPECT_EQ(server.status().text(), "max frame size must not be larger than 65535");
}

}  // namespace
}  // namespace tb::mux
