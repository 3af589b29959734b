// A hostile host service: after an accepting tunnel answer, the simulator can stop behaving like a
// host and play one of these scripts on the raw connection, writing frames and value messages byte
// by byte, so that the launcher meets peers that no honest implementation would be.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_stream.h"
#include "tools/host_sim/trace.h"

namespace tb::host_sim {

enum class Hostile {
  kNone,
  // Before the host's stream exists (the launcher waits to accept it).
  kBadVersion,         // a frame with version byte 2
  kBadCommand,         // a frame with command code 5
  kNoopWithPayload,    // a keep-alive whose length field claims 8 bytes that follow it: they are
                       // taken for the next header, which carries a bad version byte
  kWindowUpdateShort,  // a window update whose length field says 0: its 8 payload bytes are
                       // consumed anyway, then the connection is closed
  kHeaderCut,          // half a frame header, then the connection is closed
  kPayloadCut,         // a data frame's header announcing 100 bytes, 10 of them, then a close
  kOnlyKeepAlive,      // keep-alive frames every 500 ms and nothing else
  kBudgetFlood,        // 65,535-byte data frames for the launcher's own stream, which nobody reads
                       // before the host's stream exists, as fast as the launcher takes them
  kTinyFrameFlood,     // the same with 1-byte data frames
  // With the host's stream opened (the launcher's Connect succeeds), around pairdeskRpc.SendMessage.
  kOpenFlood,         // 1,100 more stream opens that nobody accepts, then silence
  kNeverAnswer,       // the call is read and never answered
  kGarbageAnswer,     // the reply is a value message of a type that was never defined
  kHugeLength,        // the reply's message length is 2^33
  kLyingLength,       // the reply's message length says 1000, 10 bytes follow, the stream finishes
  kDeepNesting,       // a reply for an unknown call whose body is a record nested 2,000 type
                      // definitions and 100,000 values deep
  kReplyCut,          // the reply's data frame is cut off by the connection's close
  kUnboundedMessage,  // the reply's message length is 2^33 - 1, then data (up to the flood limit)
                      // and a close
  // Floods of calls and definitions on the host's stream, and a host that stops reading.
  kCallFlood,          // 5,000 pairdeskRpc.OnMessage calls in one write as soon as the host's stream is
                       // open; then the reply to SendMessage (message id 1) and the result call
                       // (kHostileResult) behind the flood
  kCallFloodNoRead,    // 60,000 OnMessage calls in one write, and the host never reads a byte after the
                       // tunnel answer: every reply the launcher writes stays unread
  kResultFlood,        // once SendMessage has arrived, 3,000 OnMessageResult calls for message id 1
                       // (which all wait for the result lock that SendMessage holds), a second's
                       // pause, then the reply to SendMessage with message id 1
  kStrayReplies,       // the reply to SendMessage (message id 1), then 6 MiB of replies for calls never
                       // made on the launcher's stream, then the result call (kHostileResult)
  kCallsBehindResult,  // once SendMessage has arrived, the result call for message id 1 and behind it
                       // 6 MiB of OnMessage calls; the reply to SendMessage only after all were taken
  kDefinitionFlood,    // record type definitions of 64 fields each, every one new, on the host's stream
                       // (up to the flood limit), and never a value
  kNeverRead,          // the host's stream is opened and then the host never reads: a large request
                       // fills the connection and the launcher's write blocks
  // Results that must not be lost.
  kResultsForOthers,  // once SendMessage has arrived, 1,024 OnMessageResult calls for other message ids
                      // (2, 3, ...), then the one for message id 1, a second's pause, then the reply
                      // to SendMessage with message id 1
  kRepliesStalled,    // the host stops reading (give it a small receive buffer): 75,000 OnMessage calls
                      // and then the result call for message id 1 at once, the reply to SendMessage
                      // 8 s after its stream opened (well inside the call's 10 s limit), and reading
                      // again only at 12 s, after the launcher's reply writes have run out of time
};

// The result value of the OnMessageResult calls that the flood scripts make.
inline constexpr int64_t kHostileResult = 7;

// The name used on the simulator's command line ("bad-version", ...); parsed back by ParseHostile.
std::string_view HostileName(Hostile h);
std::optional<Hostile> ParseHostile(std::string_view name);

struct HostileLimits {
  uint64_t flood_bytes = uint64_t{64} << 20;  // most payload bytes a flood sends
  uint64_t calls = 0;                         // calls a call flood sends; 0: the script's own number
};

// Plays `script` on `carrier` (the connection after the tunnel answer; the session's first frame is
// the next thing the launcher reads) and then waits until the launcher closes the connection or
// Stop closes the carrier. A script that never reads cannot see the launcher go: it holds the
// connection until `stopping` is set (at most two minutes). Every step goes to `trace`. Runs on the
// caller's thread. Returns the bytes that the script's floods got onto the connection (0 for scripts
// without one).
uint64_t RunHostileScript(Hostile script, ByteStream& carrier, const HostileLimits& limits, Trace& trace,
                          const std::atomic<bool>& stopping);

// Data frames for a stream id that was never opened, `bytes` payload bytes in all (65,535 per frame).
std::vector<uint8_t> UnknownStreamFrames(uint32_t stream_id, uint64_t bytes);

}  // namespace tb::host_sim
