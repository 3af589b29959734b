#include "framework/rpc/framing/call_client.h"

#include <utility>

#include "framework/rpc/framing/headers.h"

namespace tb::framing {
namespace {

// The reply reader's stack (docs/limits.md has what it was measured to use): its deepest path is the
// decoder's, one frame per nesting level up to the decoder's limit.
constexpr size_t kReplyReaderStack = size_t{512} * 1024;

}  // namespace

CallClient::CallClient(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), writer_(*stream_), encoder_(writer_), decoder_(*stream_, kMaxCallMessage) {}

CallClient::~CallClient() {
  // The life ends first, so that the read failure below is not taken for its cause. The reader waits
  // in a stream read: a deadline in the past ends that wait.
  ShutDown(Status::Error(std::string(kShutDownText)));
  stream_->SetReadDeadline(std::chrono::steady_clock::now());
  reader_.Join();
}

Result<std::shared_ptr<CallClient>> NewCallClient(std::shared_ptr<ByteStream> stream) {
  auto client = std::shared_ptr<CallClient>(new CallClient(std::move(stream)));
  // The reader uses the client through a plain pointer: the destructor joins it. A client whose
  // reader cannot start is dropped at once (nothing runs, nothing was sent).
  Result<platform::Thread> reader =
      platform::StartThread({.name = "rpc reply reader", .stack_size = kReplyReaderStack},
                            [c = client.get()] { c->ReadReplies(); });
  if (!reader.ok()) return reader.status();
  client->reader_ = std::move(reader).value();
  return client;
}

void CallClient::Finish(const std::shared_ptr<PendingCall>& call) {
  call->finished.store(true, std::memory_order_release);
  changed_.NotifyAll();
}

std::shared_ptr<PendingCall> CallClient::StartCall(
    std::string method, const codec::Value& argument, codec::Dest reply, std::shared_ptr<void> reply_owner,
    std::optional<std::chrono::steady_clock::time_point> write_deadline) {
  auto call = std::make_shared<PendingCall>();
  call->method = std::move(method);
  call->reply = reply;
  call->reply_owner = std::move(reply_owner);

  MutexLock request_lock(request_mu_);
  {
    MutexLock state_lock(state_mu_);
    if (life_ != Life::kRunning) {
      call->error = Status::Error(std::string(kShutDownText));
      Finish(call);
      return call;
    }
    call->seq = next_seq_++;
    pending_.emplace(call->seq, call);
  }
  Status st;
  {
    // The request's writes (a large argument leaves in several before the flush) are all bounded by
    // the deadline, set on the stream for this request only.
    ScopedDeadline request_deadline(*stream_, write_deadline);
    // An absent argument is refused before the header is written, so the stream never carries a
    // header without its argument.
    st = argument.absent() ? Status::Error(std::string(codec::kAbsentValueText))
                           : encoder_.WriteValue(RequestHeader{call->method, call->seq});
    if (st.ok()) st = encoder_.WriteValue(argument);
    // Flushed even after a failed argument: the buffer may hold definitions already counted as sent.
    Status flushed = writer_.Flush();
    if (st.ok()) st = flushed;
  }
  if (st.ok()) return call;
  if (argument.absent()) {
    // Refused before a byte was written: the stream is as it was.
    MutexLock state_lock(state_mu_);
    // A reader may have finished the call meanwhile; then nothing more is done.
    if (pending_.erase(call->seq) != 0) {
      call->error = st;
      Finish(call);
    }
    return call;
  }
  // Part of the request may be on the stream: nothing can follow it. The call is still filed (a
  // reader may have failed it meanwhile), so the shutdown fails it with the cause.
  const bool timed_out = write_deadline && std::chrono::steady_clock::now() >= *write_deadline;
  ShutDownLocked(timed_out ? Status::Timeout(std::string(kCallTimedOutText)) : st);
  return call;
}

bool CallClient::Wait(const std::shared_ptr<PendingCall>& call,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(state_mu_);
  // The flag is set under state_mu_, which this holds while it tests it.
  auto finished = [&call] { return call->done(); };
  if (!deadline) {
    changed_.Wait(lock, finished);
    return true;
  }
  return changed_.WaitUntil(lock, *deadline, finished);
}

bool CallClient::WaitShutDown(std::chrono::steady_clock::duration timeout) {
  MutexLock lock(state_mu_);
  return changed_.WaitUntil(lock, std::chrono::steady_clock::now() + timeout,
                            [this]() TB_REQUIRES(state_mu_) { return life_ == Life::kShutDown; });
}

bool CallClient::Abandon(const std::shared_ptr<PendingCall>& call) {
  MutexLock state_lock(state_mu_);
  auto it = pending_.find(call->seq);
  if (it == pending_.end() || it->second != call) return false;
  pending_.erase(it);
  return true;
}

void CallClient::ReadReplies() {
  // A destroyed client's reads fail at once (its read deadline has passed), which ends this loop.
  while (ReadOneReply()) {
  }
}

bool CallClient::ReadOneReply() {
  ReplyHeader header;
  Status st = decoder_.ReadValue(&header);
  if (!st.ok()) {
    ShutDown(st);
    return false;
  }

  std::shared_ptr<PendingCall> call;
  {
    MutexLock state_lock(state_mu_);
    auto it = pending_.find(header.Seq);
    if (it != pending_.end()) {
      call = std::move(it->second);
      pending_.erase(it);
    }
  }

  // From here on a failure ends the client: the body is part way or unreadable.
  if (call == nullptr) {
    // Nobody waits for this reply (never sent, or abandoned): read the body and drop it.
    st = decoder_.ReadValue(codec::Dest());
    if (!st.ok()) {
      ShutDown(Status::Error(std::string(kReadingErrorBodyText) + st.text()));
      return false;
    }
    return true;
  }
  if (!header.Error.empty()) {
    call->error = Status::Error(header.Error);
    st = decoder_.ReadValue(codec::Dest());
    {
      MutexLock state_lock(state_mu_);
      Finish(call);
    }
    if (!st.ok()) {
      ShutDown(Status::Error(std::string(kReadingErrorBodyText) + st.text()));
      return false;
    }
    return true;
  }
  st = decoder_.ReadValue(call->reply);
  if (!st.ok()) {
    call->error = Status::Error(std::string(kReadingBodyText) + st.text());
  }
  {
    MutexLock state_lock(state_mu_);
    Finish(call);
  }
  if (!st.ok()) {
    ShutDown(st);
    return false;
  }
  return true;
}

void CallClient::ShutDown(Status cause) {
  MutexLock request_lock(request_mu_);
  ShutDownLocked(std::move(cause));
}

void CallClient::ShutDownLocked(Status cause) {
  // The stream's clean end is unexpected here: calls were (or may have been) still due replies.
  if (cause.IsEof()) cause = Status::UnexpectedEof();
  MutexLock state_lock(state_mu_);
  if (life_ != Life::kRunning) return;  // the first cause stays
  life_ = Life::kShutDown;
  cause_ = std::move(cause);
  for (auto& [seq, call] : pending_) {
    call->error = cause_;
    Finish(call);
  }
  pending_.clear();
  changed_.NotifyAll();
}

}  // namespace tb::framing
