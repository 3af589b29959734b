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
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"

namespace tb::platform {

class TlsSendOrder {
 public:
  Mutex& sspi_mu() TB_RETURN_CAPABILITY(sspi_mu_) { return sspi_mu_; }
  Mutex& write_mu() TB_RETURN_CAPABILITY(write_mu_) { return write_mu_; }

  // The reader, in the same hold of sspi_mu as the call that made `answer`: it goes out ahead of the
  // next record. Takes no other lock, so a writer blocked on the socket holds up no reader.
  void QueueAnswer(std::span<const uint8_t> answer) TB_REQUIRES(sspi_mu_) {
    answers_.insert(answers_.end(), answer.begin(), answer.end());
  }

  // One record out, under write_mu: `seal()` makes it under sspi_mu and returns its bytes (a Result
  // of a span that stays valid until `send` is done) or its failure; the answers queued before it are
  // taken in that same hold. Then, outside sspi_mu, `send(bytes)` gets
  // those answers (when there are any) and then the record, and may wait on the socket. The first
  // failure, of `seal` or of `send`, is returned, and nothing is sent after it.
  template <typename Seal, typename Send>
  Status SendNext(Seal&& seal, Send&& send) TB_REQUIRES(write_mu_) TB_EXCLUDES(sspi_mu_) {
    std::vector<uint8_t> answers;
    Result<std::span<const uint8_t>> record = Status::Error("not sealed");
    {
      MutexLock lock(sspi_mu_);
      record = seal();
      if (!record.ok()) return record.status();
      answers.swap(answers_);
    }
    if (!answers.empty()) {
      if (Status s = send(std::span<const uint8_t>(answers)); !s.ok()) return s;
    }
    return send(record.value());
  }

 private:
  Mutex write_mu_;
  Mutex sspi_mu_;
  std::vector<uint8_t> answers_ TB_GUARDED_BY(sspi_mu_);
};

}  // namespace tb::platform
