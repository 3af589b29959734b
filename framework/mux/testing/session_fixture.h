// A session over a socketpair whose other end is a scripted peer, with a watchdog that closes both
// ends if a test hangs, so that a fault shows up as a failure rather than a stuck test run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "framework/mux/mux.h"
#include "framework/mux/testing/scripted_peer.h"
#include "platform/testing/socket_pair.h"

namespace tb::mux::testing {

// Bound for things that must happen; generous for a loaded 2-core machine under sanitizers.
inline constexpr std::chrono::seconds kMustHappen{20};
// How long a test watches for something that must not happen. A correct session never does it, so
// this cannot cause false failures; it only limits how quickly a fault is caught.
inline constexpr std::chrono::milliseconds kMustNotHappen{300};

inline MuxConfig QuietConfig() {
  MuxConfig c = DefaultConfig();
  c.keep_alive_disabled = true;  // keeps the frame sequence that the peer sees exact
  return c;
}

template <typename F>
auto Async(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f));
}

template <typename T>
bool Ready(std::future<T>& f, std::chrono::milliseconds within = kMustHappen) {
  return f.wait_for(within) == std::future_status::ready;
}

inline std::string Text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Reads once into a buffer of `capacity` bytes; the bytes as text, or the failure's text in `error`.
struct ReadOutcome {
  std::string bytes;
  std::string error;  // "" on success
};
inline ReadOutcome ReadOnce(ByteStream& s, size_t capacity = 65536) {
  std::string buf(capacity, '\0');
  IoResult r = s.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
  buf.resize(r.n);
  return {buf, r.status.text()};
}

inline IoResult WriteText(ByteStream& s, std::string_view text) {
  return s.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class SessionFixture : public ::testing::Test {
 protected:
  enum class Role { kClient, kServer };

  void Start(const MuxConfig& config = QuietConfig(), Role role = Role::kClient) {
    auto pair = platform::testing::MakeSocketPair();
    ASSERT_TRUE(pair.ok()) << pair.status().text();
    carrier_ = std::move(pair.value().first);
    peer_ = std::make_unique<ScriptedPeer>(std::shared_ptr<ByteStream>(std::move(pair.value().second)),
                                           kMustHappen);
    auto session =
        role == Role::kClient ? NewClientSession(carrier_, &config) : NewServerSession(carrier_, &config);
    ASSERT_TRUE(session.ok()) << session.status().text();
    session_ = std::move(session).value();
    {
      MutexLock lock(watchdog_mu_);
      test_done_ = false;
    }
    watchdog_ = std::thread([this] {
      MutexLock lock(watchdog_mu_);
      if (watchdog_cv_.WaitFor(lock, std::chrono::seconds(40),
                               [this]() TB_REQUIRES(watchdog_mu_) { return test_done_; }))
        return;
      ADD_FAILURE() << "watchdog: the test hung; closing both ends of the carrier";
      (void)carrier_->Close();
      (void)peer_->Close();
    });
  }

  void TearDown() override {
    if (watchdog_.joinable()) {
      {
        MutexLock lock(watchdog_mu_);
        test_done_ = true;
      }
      watchdog_cv_.NotifyAll();
      watchdog_.join();
    }
    session_.reset();  // closes the carrier and joins the session's threads
  }

  // Accepts within kMustHappen: a session that never answers fails the test with "timeout".
  Result<std::shared_ptr<MuxStream>> Accept() {
    return session_->AcceptIncomingStream(std::chrono::steady_clock::now() + kMustHappen);
  }

  // Opens the next stream and checks that the peer receives exactly its CmdOpen. Its reads get a
  // deadline kMustHappen ahead, so that a read the session never answers fails with "timeout"
  // instead of hanging (a test that sets its own read deadline replaces it).
  std::shared_ptr<MuxStream> OpenStream(uint32_t want_id) {
    auto stream = session_->OpenOutgoingStream();
    EXPECT_TRUE(stream.ok()) << stream.status().text();
    if (!stream.ok()) return nullptr;
    stream.value()->SetReadDeadline(std::chrono::steady_clock::now() + kMustHappen);
    EXPECT_EQ(stream.value()->id(), want_id);
    auto frame = peer_->ReadFrame();
    EXPECT_TRUE(frame.ok()) << frame.status().text();
    if (frame.ok()) {
      EXPECT_EQ(frame.value().header, (FrameHeader{1, kCmdOpen, 0, want_id}));
    }
    return stream.value();
  }

  std::shared_ptr<ByteStream> carrier_;
  std::unique_ptr<ScriptedPeer> peer_;
  std::shared_ptr<MuxSession> session_;

 private:
  std::thread watchdog_;
  Mutex watchdog_mu_;
  CondVar watchdog_cv_;
  bool test_done_ TB_GUARDED_BY(watchdog_mu_) = false;
};

}  // namespace tb::mux::testing
