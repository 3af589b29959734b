#include "framework/rpc/framing/call_client.h"

#include <thread>
#include <utility>

#include "framework/rpc/headers.h"

namespace tb::framing {

bool CompletionQueue::TryPut(std::shared_ptr<PendingCall> call) {
  {
    std::lock_guard lock(mu_);
    if (calls_.size() >= capacity_) return false;
    calls_.push_back(std::move(call));
  }
  call_available_.notify_one();
  return true;
}

std::shared_ptr<PendingCall> CompletionQueue::Wait() {
  std::unique_lock lock(mu_);
  call_available_.wait(lock, [&] { return !calls_.empty(); });
  auto call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

std::shared_ptr<PendingCall> CompletionQueue::WaitFor(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mu_);
  if (!call_available_.wait_for(lock, timeout, [&] { return !calls_.empty(); })) return nullptr;
  auto call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

CallClient::CallClient(std::shared_ptr<ByteStream> stream)
    : stream_(std::move(stream)), writer_(*stream_), encoder_(writer_), decoder_(*stream_, kMaxCallMessage) {}

CallClient::~CallClient() = default;

std::shared_ptr<CallClient> NewCallClient(std::shared_ptr<ByteStream> stream) {
  std::shared_ptr<CallClient> client(new CallClient(std::move(stream)));
  // The reader holds the client until the stream ends; it is the only thread that reads the stream.
  std::thread([client] { client->ReadReplies(); }).detach();
  return client;
}

void CallClient::Announce(const std::shared_ptr<PendingCall>& call) {
  if (call->done) (void)call->done->TryPut(call);  // a full queue drops the announcement
}

std::shared_ptr<PendingCall> CallClient::StartCall(
    std::string method, const codec::Value& argument, codec::Dest reply, std::shared_ptr<void> reply_owner,
    std::shared_ptr<CompletionQueue> done,
    std::optional<std::chrono::steady_clock::time_point> write_deadline) {
  auto call = std::make_shared<PendingCall>();
  call->method = std::move(method);
  call->reply = reply;
  call->reply_owner = std::move(reply_owner);
  call->done = std::move(done);

  std::lock_guard request_lock(request_mu_);
  {
    std::unique_lock state_lock(state_mu_);
    if (shut_down_) {
      state_lock.unlock();
      call->error = Status::Error(std::string(kShutDownText));
      Announce(call);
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
    // Part of the request may be on the stream: nothing can follow it there.
    ShutDownLocked(Status::Timeout(std::string(kCallTimedOutText)));
    return call;
  }
  if (!st.ok()) {
    std::lock_guard state_lock(state_mu_);
    // The reply reader may have completed the call meanwhile; then nothing more is done.
    if (pending_.erase(call->seq) != 0) {
      call->error = st;
      Announce(call);
    }
  }
  return call;
}

bool CallClient::Abandon(const std::shared_ptr<PendingCall>& call) {
  std::lock_guard state_lock(state_mu_);
  auto it = pending_.find(call->seq);
  if (it == pending_.end() || it->second != call) return false;
  pending_.erase(it);
  return true;
}

bool CallClient::WaitShutDown(std::chrono::steady_clock::duration timeout) {
  std::unique_lock state_lock(state_mu_);
  return shut_down_changed_.wait_for(state_lock, timeout, [&] { return shut_down_; });
}

void CallClient::ReadReplies() {
  Status err;
  for (;;) {
    ReplyHeader header;
    err = decoder_.ReadValue(&header);
    if (!err.ok()) break;

    std::shared_ptr<PendingCall> call;
    {
      std::lock_guard state_lock(state_mu_);
      auto it = pending_.find(header.Seq);
      if (it != pending_.end()) {
        call = std::move(it->second);
        pending_.erase(it);
      }
    }

    if (call == nullptr) {
      // Nobody waits for this reply (never sent, or abandoned): read the body and drop it.
      Status st = decoder_.ReadValue(codec::Dest());
      if (!st.ok()) {
        err = Status::Error(std::string(kReadingErrorBodyText) + st.text());
        break;
      }
    } else if (!header.Error.empty()) {
      call->error = Status::Error(header.Error);
      Status st = decoder_.ReadValue(codec::Dest());
      Announce(call);
      if (!st.ok()) {
        err = Status::Error(std::string(kReadingErrorBodyText) + st.text());
        break;
      }
    } else {
      Status st = decoder_.ReadValue(call->reply);
      if (!st.ok()) call->error = Status::Error(std::string(kReadingBodyText) + st.text());
      Announce(call);
      if (!st.ok()) {
        err = st;
        break;
      }
    }
  }
  ShutDown(err);
}

void CallClient::ShutDown(Status err) {
  // The stream's clean end is unexpected here: calls were (or may have been) still due replies.
  if (err.IsEof()) err = Status::UnexpectedEof();
  std::lock_guard request_lock(request_mu_);
  ShutDownLocked(err);
}

void CallClient::ShutDownLocked(const Status& err) {
  std::lock_guard state_lock(state_mu_);
  shut_down_ = true;
  for (auto& [seq, call] : pending_) {
    call->error = err;
    Announce(call);
  }
  pending_.clear();
  shut_down_changed_.notify_all();
}

}  // namespace tb::framing
