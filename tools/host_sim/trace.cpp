#include "tools/host_sim/trace.h"

#include <chrono>
#include <cstdio>
#include <deque>

#include "base/hex.h"
#include "base/mutex.h"

namespace tb::host_sim {
namespace {

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct Trace::Shared {
  Shared(std::FILE* o, size_t cap) : out(o), capacity(cap), start_ms(NowMs()) {}

  std::string Stamp(std::string_view text) const {
    char head[48];
    (void)std::snprintf(head, sizeof head, "[host-sim %6lld ms] ", NowMs() - start_ms);
    std::string line = head;
    line.append(text);
    line += '\n';
    return line;
  }

  // Writer thread: takes what is queued and writes it outside the lock.
  void Write() TB_EXCLUDES(queue_mu) {
    MutexLock lock(queue_mu);
    for (;;) {
      while (!closing && queue.empty()) wake.Wait(lock);
      if (queue.empty()) return;  // closing, and everything written
      std::deque<std::string> batch;
      batch.swap(queue);
      writing = true;
      lock.Unlock();
      for (const std::string& line : batch) (void)std::fwrite(line.data(), 1, line.size(), out);
      (void)std::fflush(out);
      lock.Lock();
      writing = false;
      written.NotifyAll();
    }
  }

  std::FILE* const out;
  const size_t capacity;
  const long long start_ms;

  mutable Mutex queue_mu;
  CondVar wake;                                           // the writer: a line was queued, or closing
  CondVar written;                                        // Flush: the writer finished a batch
  std::deque<std::string> queue TB_GUARDED_BY(queue_mu);  // stamped lines, oldest first
  bool writing TB_GUARDED_BY(queue_mu) = false;           // the writer holds a batch that is not yet flushed
  bool closing TB_GUARDED_BY(queue_mu) = false;           // being destroyed: write what is left, then end
  uint64_t dropped TB_GUARDED_BY(queue_mu) = 0;           // dropped since the last note went into the queue
  uint64_t dropped_total TB_GUARDED_BY(queue_mu) = 0;
};

Trace::Trace(std::FILE* out, size_t capacity)
    : shared_(std::make_shared<Shared>(out, capacity == 0 ? 1 : capacity)),
      writer_([shared = shared_] { shared->Write(); }) {}

Trace::~Trace() {
  const bool written = Flush(kCloseWait);
  {
    MutexLock lock(shared_->queue_mu);
    shared_->closing = true;
    shared_->wake.NotifyAll();
  }
  if (written) {
    writer_.join();
  } else {
    writer_.detach();  // the sink is stalled: the writer keeps the queue alive until it gives way
  }
}

void Trace::Line(std::string_view text) {
  std::string line = shared_->Stamp(text);
  MutexLock lock(shared_->queue_mu);
  if (shared_->queue.size() >= shared_->capacity) {
    shared_->dropped++;
    shared_->dropped_total++;
    return;
  }
  if (shared_->dropped > 0) {
    shared_->queue.push_back(shared_->Stamp("(" + std::to_string(shared_->dropped) +
                                            " trace lines dropped: the trace's reader fell behind)"));
    shared_->dropped = 0;
  }
  shared_->queue.push_back(std::move(line));
  shared_->wake.NotifyOne();
}

bool Trace::Flush(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  MutexLock lock(shared_->queue_mu);
  if (shared_->dropped > 0) {  // say so even when no further line comes
    shared_->queue.push_back(shared_->Stamp("(" + std::to_string(shared_->dropped) +
                                            " trace lines dropped: the trace's reader fell behind)"));
    shared_->dropped = 0;
    shared_->wake.NotifyOne();
  }
  while (!shared_->queue.empty() || shared_->writing) {
    if (!shared_->written.WaitUntil(lock, deadline)) return shared_->queue.empty() && !shared_->writing;
  }
  return true;
}

uint64_t Trace::dropped() const {
  MutexLock lock(shared_->queue_mu);
  return shared_->dropped_total;
}

std::string ScratchTrace::Text() {
  (void)trace_.Flush();
  std::FILE* f = file_.get();
  if (f == nullptr) return {};
  std::string text;
  (void)std::fflush(f);
  std::rewind(f);
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  (void)std::fseek(f, 0, SEEK_END);  // later lines go after what was read
  return text;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u >= 0x7f) {
      out += "\\x";
      AppendHexByte(out, u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tb::host_sim
