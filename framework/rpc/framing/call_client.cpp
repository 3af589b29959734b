#include "framework/rpc/framing/call_client.h"

#include <utility>

#include "framework/rpc/headers.h"

namespace tb::framing {

CallClient::CallClient(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), writer_(*stream_), encoder_(writer_), decoder_(*stream_, kMaxCallMessage) {}

CallClient::~CallClient() = default;

std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream) {
  return std::shared_ptr<CallClient>(new CallClient(std::move(stream)));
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
    if (shut_down_) {
      call->error = Status::Error(std::string(kShutDownText));
      Finish(call);
      return call;
    }
    call->seq = next_seq_++;
    pending_.emplace(call->seq, call);
  }
  if (write_deadline) stream_->SetWriteDeadline(write_deadline);

  // An absent argument is refused before the header is written, so the stream never carries a
  // header without its argument.
  Status st = argument.absent() ? Status::Error(std::string(codec::kAbsentValueText))
                                : encoder_.WriteValue(RequestHeader{call->method, call->seq});
  if (st.ok()) st = encoder_.WriteValue(argument);
  // Flushed even after a failed argument: the buffer may hold definitions already counted as sent.
  // The request's writes (a large argument leaves in several before the flush) are all bounded by the
  // deadline, set on the stream for this request only.
  Status flushed = writer_.Flush();
  if (st.ok()) st = flushed;
  if (write_deadline) stream_->SetWriteDeadline(std::nullopt);
  if (!st.ok() && write_deadline && std::chrono::steady_clock::now() >= *write_deadline) {
    // Part of the request may be on the stream: nothing can follow it.
    ShutDownLocked(Status::Timeout(std::string(kCallTimedOutText)));
    return call;
  }
  if (!st.ok()) {
    MutexLock state_lock(state_mu_);
    // A reader may have finished the call meanwhile; then nothing more is done.
    if (pending_.erase(call->seq) != 0) {
      call->error = st;
      Finish(call);
    }
  }
  return call;
}

template <typename Finished>
bool CallClient::Await(Finished finished, std::optional<std::chrono::steady_clock::time_point> deadline) {
  MutexLock lock(state_mu_);
  for (;;) {
    if (finished()) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (!reading_ && !shut_down_) {
      // The reader role: read one reply, then let go of the role so that the caller whose call it
      // finished (or whose deadline is nearer) can go on; this caller takes it again if still free.
      reading_ = true;
      lock.Unlock();
      (void)ReadOneReply(deadline);
      lock.Lock();
      reading_ = false;
      changed_.NotifyAll();
      continue;
    }
    // Another caller reads (and wakes this one when it finishes this call or lets go of the role),
    // or the client has shut down, which finished every filed call.
    if (deadline) {
      (void)changed_.WaitUntil(lock, *deadline);
    } else {
      changed_.Wait(lock);
    }
  }
}

bool CallClient::Wait(const std::shared_ptr<PendingCall>& call,
                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The flag is set under state_mu_, which Await holds while it tests it.
  return Await([&call] { return call->done(); }, deadline);
}

bool CallClient::WaitShutDown(std::chrono::steady_clock::duration timeout) {
  return Await([this]() TB_REQUIRES(state_mu_) { return shut_down_; },
               std::chrono::steady_clock::now() + timeout);
}

bool CallClient::Abandon(const std::shared_ptr<PendingCall>& call) {
  MutexLock state_lock(state_mu_);
  auto it = pending_.find(call->seq);
  if (it == pending_.end() || it->second != call) return false;
  pending_.erase(it);
  return true;
}

CallClient::ReadOutcome CallClient::ReadOneReply(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Only the reader-role holder gets here, so the deadline set is this reader's own.
  stream_->SetReadDeadline(deadline);
  ReplyHeader header;
  Status st = decoder_.ReadValue(&header);
  if (!st.ok()) {
    // Nothing of the next reply had come: the stream and the decoder are where they were.
    if (st.IsTimeout() && decoder_.LastFailureTookNothing()) return ReadOutcome::kTimedOut;
    // A timeout part way through a header leaves the stream at an unknown place.
    ShutDown(st.IsTimeout() ? Status::Timeout(std::string(kCallTimedOutText)) : st);
    return ReadOutcome::kEnded;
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

  // From here on a failure ends the client: the body is part way or unreadable. A timeout inside the
  // pair is reported as the call's timeout.
  auto timed_out = [](const Status& s) {
    return s.IsTimeout() ? Status::Timeout(std::string(kCallTimedOutText)) : s;
  };
  if (call == nullptr) {
    // Nobody waits for this reply (never sent, or abandoned): read the body and drop it.
    st = decoder_.ReadValue(codec::Dest());
    if (!st.ok()) {
      ShutDown(st.IsTimeout() ? timed_out(st)
                              : Status::Error(std::string(kReadingErrorBodyText) + st.text()));
      return ReadOutcome::kEnded;
    }
    return ReadOutcome::kReply;
  }
  if (!header.Error.empty()) {
    call->error = Status::Error(header.Error);
    st = decoder_.ReadValue(codec::Dest());
    {
      MutexLock state_lock(state_mu_);
      Finish(call);
    }
    if (!st.ok()) {
      ShutDown(st.IsTimeout() ? timed_out(st)
                              : Status::Error(std::string(kReadingErrorBodyText) + st.text()));
      return ReadOutcome::kEnded;
    }
    return ReadOutcome::kReply;
  }
  st = decoder_.ReadValue(call->reply);
  if (!st.ok()) {
    call->error = st.IsTimeout() ? timed_out(st) : Status::Error(std::string(kReadingBodyText) + st.text());
  }
  {
    MutexLock state_lock(state_mu_);
    Finish(call);
  }
  if (!st.ok()) {
    ShutDown(timed_out(st));
    return ReadOutcome::kEnded;
  }
  return ReadOutcome::kReply;
}

void CallClient::ShutDown(Status err) {
  // The stream's clean end is unexpected here: calls were (or may have been) still due replies.
  if (err.IsEof()) err = Status::UnexpectedEof();
  MutexLock request_lock(request_mu_);
  ShutDownLocked(err);
}

void CallClient::ShutDownLocked(const Status& err) {
  MutexLock state_lock(state_mu_);
  shut_down_ = true;
  for (auto& [seq, call] : pending_) {
    call->error = err;
    Finish(call);
  }
  pending_.clear();
  changed_.NotifyAll();
}

}  // namespace tb::framing
