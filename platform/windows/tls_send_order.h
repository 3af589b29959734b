// The order in which a TLS connection's bytes reach the socket after the handshake, and the lock rule
// that keeps its reader from ever waiting for its writer. Internal to the Windows TLS connection
// (tls_windows.cpp); no Windows type appears here, so that the rule can be tested below the socket.
//
// Two locks. sspi_mu guards every call on the TLS state (SChannel's security context): the writer
// encrypts under it, and the reader decrypts under it and, when the peer sent a post-handshake message
// (a TLS 1.3 key update asking for ours), makes the answer there too. It is never held while waiting
// on the socket. write_mu is held by whoever sends after the handshake, from making a record until it
// is on the socket, so that records reach the socket whole and in the order they were made; a Write
// holds it across its socket waits, up to its deadline.
//
// The reader never takes write_mu: its answers wait here and go out with the next record. A record
// encrypted before an answer was made must not follow it, and one encrypted after must, so the writer
// takes the answers in the same hold of sspi_mu in which it makes its record, and sends them first. A peer
// needs a key update's answer only before our next record, so waiting for the next send loses nothing.
//
// The sending side has one life: open, then failed for good at its first failure (a record cut short
// on the socket leaves nothing that could follow it). From then on every send returns that failure at
// once and the answers owed to the peer are dropped, never queued: nothing would ever take them out.
// The answers owed are bounded too (kMaxOwedAnswerBytes): a peer that asks for more of them between
// two of our records than any honest one could fails the sending side, since an answer that SChannel
// made cannot be left out without breaking the record stream that follows it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace tb::platform {

// Answers owed to the peer that may wait for our next record, in bytes. A TLS 1.3 key update's answer
// is one record of about 30 bytes, and an honest peer asks for one at a time (it may not ask again
// before it has read ours): 16 KiB is some 500 of them, and bounds what a peer that floods key updates
// while we send nothing can make us hold.
inline constexpr size_t kMaxOwedAnswerBytes = size_t{16} * 1024;

class TlsSendOrder {
 public:
  Mutex& sspi_mu() TB_RETURN_CAPABILITY(sspi_mu_) { return sspi_mu_; }
  Mutex& write_mu() TB_RETURN_CAPABILITY(write_mu_) { return write_mu_; }

  // The reader, in the same hold of sspi_mu as the call that made `answer`: it goes out ahead of the
  // next record. Takes no other lock, so a writer blocked on the socket holds up no reader. Returns
  // false when the answer was dropped: the sending side has failed, or the answer would take the
  // answers owed past kMaxOwedAnswerBytes, which fails the sending side with
  // "tls: more than 16384 bytes of answers owed to the peer" (the reading side goes on).
  bool QueueAnswer(std::span<const uint8_t> answer) TB_REQUIRES(sspi_mu_) {
    if (!failure_.ok()) return false;
    if (answer.size() > kMaxOwedAnswerBytes - answers_.size()) {
      (void)FailLocked(Status::Error("tls: more than " + std::to_string(kMaxOwedAnswerBytes) +
                                     " bytes of answers owed to the peer"));
      return false;
    }
    answers_.insert(answers_.end(), answer.begin(), answer.end());
    return true;
  }

  // The sending side's first failure; Ok while it is open.
  Status failure() TB_EXCLUDES(sspi_mu_) {
    MutexLock lock(sspi_mu_);
    return failure_;
  }
  // Bytes of answers waiting for the next record.
  size_t owed_bytes() TB_EXCLUDES(sspi_mu_) {
    MutexLock lock(sspi_mu_);
    return answers_.size();
  }

  // One record out, under write_mu: `seal()` makes it under sspi_mu and returns its bytes (a Result
  // of a span that stays valid until `send` is done) or its failure; the answers queued before it are
  // taken in that same hold. Then, outside sspi_mu, `send(bytes)` gets those answers (when there are
  // any) and then the record, and may wait on the socket. The first failure, of `seal` or of `send`,
  // is returned and fails the sending side: nothing is sent after it, by this call or any later one
  // (which returns that failure without calling seal or send).
  template <typename Seal, typename Send>
  Status SendNext(Seal&& seal, Send&& send) TB_REQUIRES(write_mu_) TB_EXCLUDES(sspi_mu_) {
    std::vector<uint8_t> answers;
    Result<std::span<const uint8_t>> record = Status::Error("not sealed");
    {
      MutexLock lock(sspi_mu_);
      if (!failure_.ok()) return failure_;
      record = seal();
      if (!record.ok()) return FailLocked(record.status());
      answers.swap(answers_);
    }
    Status sent = answers.empty() ? Status::Ok() : send(std::span<const uint8_t>(answers));
    if (sent.ok()) sent = send(record.value());
    if (!sent.ok()) {
      MutexLock lock(sspi_mu_);  // write_mu before sspi_mu, as everywhere
      return FailLocked(std::move(sent));
    }
    return sent;
  }

 private:
  // The first failure wins; the answers owed go with it.
  Status FailLocked(Status failure) TB_REQUIRES(sspi_mu_) {
    if (failure_.ok()) failure_ = std::move(failure);
    answers_.clear();
    answers_.shrink_to_fit();
    return failure_;
  }

  Mutex write_mu_;
  Mutex sspi_mu_;
  std::vector<uint8_t> answers_ TB_GUARDED_BY(sspi_mu_);
  // The sending side's life: Ok while open; its first failure once failed, for good.
  Status failure_ TB_GUARDED_BY(sspi_mu_);
};

}  // namespace tb::platform
