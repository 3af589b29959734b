#include "tools/host_sim/trace.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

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
  void Write() {
    std::unique_lock lock(queue_lock);
    for (;;) {
      wake.wait(lock, [this] { return closing || !queue.empty(); });
      if (queue.empty()) return;  // closing, and everything written
      std::deque<std::string> batch;
      batch.swap(queue);
      writing = true;
      lock.unlock();
      for (const std::string& line : batch) (void)std::fwrite(line.data(), 1, line.size(), out);
      (void)std::fflush(out);
      lock.lock();
      writing = false;
      written.notify_all();
    }
  }

  std::FILE* const out;
  const size_t capacity;
  const long long start_ms;

  std::mutex queue_lock;            // guards everything below
  std::condition_variable wake;     // the writer: a line was queued, or closing
  std::condition_variable written;  // Flush: the writer finished a batch
  std::deque<std::string> queue;    // stamped lines, oldest first
  bool writing = false;             // the writer holds a batch that is not yet flushed
  bool closing = false;             // the trace is being destroyed: write what is left, then end
  uint64_t dropped = 0;             // dropped since the last note went into the queue
  uint64_t dropped_total = 0;
};

Trace::Trace(std::FILE* out, size_t capacity)
    : shared_(std::make_shared<Shared>(out, capacity == 0 ? 1 : capacity)),
      writer_([shared = shared_] { shared->Write(); }) {}

Trace::~Trace() {
  const bool written = Flush(kCloseWait);
  {
    std::lock_guard lock(shared_->queue_lock);
    shared_->closing = true;
    shared_->wake.notify_all();
  }
  if (written) {
    writer_.join();
  } else {
    writer_.detach();  // the sink is stalled: the writer keeps the queue alive until it gives way
  }
}

void Trace::Line(std::string_view text) {
  std::string line = shared_->Stamp(text);
  std::lock_guard lock(shared_->queue_lock);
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
  shared_->wake.notify_one();
}

bool Trace::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(shared_->queue_lock);
  if (shared_->dropped > 0) {  // say so even when no further line comes
    shared_->queue.push_back(shared_->Stamp("(" + std::to_string(shared_->dropped) +
                                            " trace lines dropped: the trace's reader fell behind)"));
    shared_->dropped = 0;
    shared_->wake.notify_one();
  }
  return shared_->written.wait_for(lock, limit,
                                   [this] { return shared_->queue.empty() && !shared_->writing; });
}

uint64_t Trace::dropped() const {
  std::lock_guard lock(shared_->queue_lock);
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
      char buf[5];
      (void)std::snprintf(buf, sizeof buf, "\\x%02x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace tb::host_sim
