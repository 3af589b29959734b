// The process's one connection to the host service: a TLS channel pinned to the host's certificate
// fingerprint, the tunnel handshake, a multiplexed session over the channel, an RPC client on the
// stream this side opens and the callback service "pairdeskRpc" on the stream the host opens.
//
// Order of calls: Connect, then any number of SendMessage, then Disconnect once at the end of the run.
// The client state behind these functions is process-wide and is never destroyed (the process ends
// with std::_Exit while the session's threads still run), so nothing here has a destructor that could
// race a running thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/status.h"
#include "framework/rpc/records.h"

namespace tb::rpc::client {

// Time limits, so that a launcher that nobody sees can never linger. Each failure carries a text that
// names the step that ran out of time; the launcher logs it in its error line.
inline constexpr std::chrono::seconds kDialTimeout{10};        // TCP dial plus the TLS handshake
inline constexpr std::chrono::seconds kAnswerTimeout{10};      // the tunnel handshake answer
inline constexpr std::chrono::seconds kHostStreamTimeout{10};  // the host service opening its stream
inline constexpr std::chrono::seconds kCallTimeout{10};        // one synchronous call, its request write
                                                               // included; then the session closes
// How long Disconnect lets the replies to the host's calls that are already being served reach the
// connection before closing it: the result call that ends a run must not see its reply cut off.
inline constexpr std::chrono::milliseconds kReplyDrainTimeout{50};

// Dials TLS to "localhost:<context.Port>" (every address the name resolves to, in order), accepts the
// server only when the SHA-256 fingerprint of its leaf certificate (standard Base64, 44 characters)
// equals context.Fp, sends the tunnel handshake with context.Module and context.Token (its LogLevel is
// not used here), checks the answer and keeps its session
// id, then sets up the multiplexed session, opens this side's stream, accepts the host's stream and
// starts the serving thread of the callback service. `disconnect`, when given, runs on the serving
// thread after the host's stream has ended. Every Connect starts with empty handler tables (services,
// actions and results): nothing filed on an earlier connection runs for this one.
//
// Errors: the dial's error (including "fingerprint verify error: <computed>!=<expected>"), the answer
// reader's error, "sid is null or resp status err" for a refused answer, the multiplexer's error for
// the session or a stream, or a time-limit text. On failure the serving thread is not started.
// Call from one thread, before SendMessage.
Status Connect(const rpc::Context& context, rpc::OnDisconnectFunc disconnect);

// Sends `data` for `service_id` to the host service with the call pairdeskRpc.SendMessage and files
// `handler` under the message id that the host returns; the host's OnMessageResult call for that id
// runs the handler once: on the serving thread right after that call's reply, or, for a result that
// came before this call's reply, on this thread right after the handler is filed (result_table.h).
// Blocks until the host has answered, the call has failed or kCallTimeout has passed (writing the
// request included; the session is then closed); the calling thread only waits, the call client's
// reply reader reads the reply and wakes it. Returns
// the message id, or 0 when nothing was sent (not connected) or the call failed (then no handler is
// filed). Any thread; calls do not overlap.
int64_t SendMessage(const std::string& device_id, uint8_t service_id, const std::string& data,
                    rpc::OnMessageResultFunc handler);

// Closes the TLS channel, if one is held, and forgets it, after letting the replies to the host's
// calls already being served reach it (at most kReplyDrainTimeout). Closing cuts off the multiplexed
// session, so both streams fail and the serving thread ends. Call once, at the end of the run, not
// from a handler or a served call.
void Disconnect();

}  // namespace tb::rpc::client
