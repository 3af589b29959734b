// The lives of a session and a stream: each event sequence, the stage it leaves, the cause kept and
// which events changed anything.
#include "framework/mux/life.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/status.h"

namespace tb::mux::internal {
namespace {

using SessionStage = SessionLife::Stage;
using StreamStage = StreamLife::Stage;

// Runs SessionLife through sequences of its three events. In a failure followed by a close, the
// failure stores its cause and leaves kOpen; Close then moves the stage to kClosed but, finding it
// no longer kOpen, leaves that cause alone.
TEST(SessionLife, TheFirstEndIsKeptAndTheStageOnlyMovesForward) {
  enum class Event { kReadFailed, kProtocol, kClose };
  struct Row {
    const char* name;
    std::vector<Event> events;
    // One entry per event, in the same order: true where the event moved the stage, false where it
    // came too late.
    std::vector<bool> changed;  // what each event returned
    SessionStage stage;
    std::string cause;
  };
  // In the last row the order is reversed: Close stores the closed pipe text first, so both later
  // failures find the stage past kOpen, return false and their texts are dropped.
  const Row rows[] = {
      {"nothing happened", {}, {}, SessionStage::kOpen, ""},
      {"closed", {Event::kClose}, {true}, SessionStage::kClosed, "io: read/write on closed pipe"},
      {"closed twice",
       {Event::kClose, Event::kClose},
       {true, false},
       SessionStage::kClosed,
       "io: read/write on closed pipe"},
      {"carrier read failure",
       {Event::kReadFailed},
       {true},
       SessionStage::kCarrierReadFailed,
       "tls: bad record MAC"},
      {"protocol failure", {Event::kProtocol}, {true}, SessionStage::kProtocolFailed, "invalid protocol"},
      {"a failure, then the close",
       {Event::kReadFailed, Event::kClose},
       {true, true},
       SessionStage::kClosed,
       "tls: bad record MAC"},
      {"a protocol failure, then a read failure",
       {Event::kProtocol, Event::kReadFailed},
       {true, false},
       SessionStage::kProtocolFailed,
       "invalid protocol"},
      // Closing closes the carrier, and the read failure that follows is the close's doing.
      {"the close, then a read failure",
       {Event::kClose, Event::kReadFailed, Event::kProtocol},
       {true, false, false},
       SessionStage::kClosed,
       "io: read/write on closed pipe"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a new object, since no event leads back to kOpen.
    SessionLife life;
    std::vector<bool> changed;
    for (Event e : row.events) {
      switch (e) {
        case Event::kReadFailed:
          changed.push_back(life.CarrierReadFailed(Status::Error("tls: bad record MAC")));
          break;
        case Event::kProtocol:
          changed.push_back(life.ProtocolFailed());
          break;
        case Event::kClose:
          changed.push_back(life.Close());
          break;
      }
    }
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(life.stage(), row.stage);
    EXPECT_EQ(life.cause().text(), row.cause);
    // An empty expected cause stands for success, which cause() returns only while the session is
    // open.
    EXPECT_EQ(life.cause().ok(), row.cause.empty());
    // After a failure without a close, open() and closed() are both false, so neither can be used
    // as the negation of the other.
    EXPECT_EQ(life.open(), row.stage == SessionStage::kOpen);
    EXPECT_EQ(life.closed(), row.stage == SessionStage::kClosed);
  }
}

// Checks what a read with nothing queued gets after the peer's finish and the stream's close, in
// either order and with or without a failed session. When the finish comes first, Close stores
// "EOF" as the cause. When the close comes first, FinishByPeer returns false and the closed pipe
// text stays.
TEST(StreamLife, AWaitingReadGetsWhicheverEndCameFirst) {
  enum class Event { kFinish, kClose };
  struct Row {
    const char* name;
    std::vector<Event> events;
    // An open stream's ReadEnd returns this status as it is. A finished stream ignores it, and a
    // closed one answers with the cause it stored at the close.
    Status session_cause;  // the session's, when the events happen and when the read looks
    std::vector<bool> changed;
    StreamStage stage;
    std::string read_end;  // "" means the read keeps waiting
  };
  // This text differs from "EOF" and from the closed pipe text, so the result shows which of the
  // three sources the read end came from.
  const Status read_failure = Status::Error("tls: bad record MAC");
  const Row rows[] = {
      {"open", {}, Status::Ok(), {}, StreamStage::kOpen, ""},
      {"open, the session's reading failed", {}, read_failure, {}, StreamStage::kOpen, "tls: bad record MAC"},
      {"finished by the peer", {Event::kFinish}, Status::Ok(), {true}, StreamStage::kFinishedByPeer, "EOF"},
      {"finished, the session's reading failed",
       {Event::kFinish},
       read_failure,
       {true},
       StreamStage::kFinishedByPeer,
       "EOF"},
      {"closed",
       {Event::kClose},
       Status::Ok(),
       {true},
       StreamStage::kClosed,
       "io: read/write on closed pipe"},
      {"closed after the session's reading failed",
       {Event::kClose},
       read_failure,
       {true},
       StreamStage::kClosed,
       "tls: bad record MAC"},
      {"finished, then closed",
       {Event::kFinish, Event::kClose},
       Status::Ok(),
       {true, true},
       StreamStage::kClosed,
       "EOF"},
      {"closed, then finished and closed again",
       {Event::kClose, Event::kFinish, Event::kClose},
       Status::Ok(),
       {true, false, false},
       StreamStage::kClosed,
       "io: read/write on closed pipe"},
      {"finished twice",
       {Event::kFinish, Event::kFinish},
       Status::Ok(),
       {true, false},
       StreamStage::kFinishedByPeer,
       "EOF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StreamLife life;
    std::vector<bool> changed;
    for (Event e : row.events) {
      // Close looks at the session's cause only if the stream is still open; after a finish it
      // stores "EOF" whatever is passed here.
      changed.push_back(e == Event::kFinish ? life.FinishByPeer() : life.Close(row.session_cause));
    }
    EXPECT_EQ(changed, row.changed);
    EXPECT_EQ(life.stage(), row.stage);
    EXPECT_EQ(life.closed(), row.stage == StreamStage::kClosed);
    // For an open stream in a healthy session ReadEnd gives success, whose text is empty, and that
    // matches the "" of a read that keeps waiting.
    EXPECT_EQ(life.ReadEnd(row.session_cause).text(), row.read_end);
  }
}

}  // namespace
}  // namespace tb::mux::internal
