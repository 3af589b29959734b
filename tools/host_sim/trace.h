// The simulator's trace: one readable line per event, from any thread, in the order they happen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace tb::host_sim {

class Trace {
 public:
  // Lines waiting for the sink at most; beyond that new lines are dropped and counted, so that a sink
  // nobody reads (a full pipe) never holds up the simulator.
  static constexpr size_t kDefaultCapacity = 4096;
  // How long the destructor lets a slow sink take the lines still queued.
  static constexpr std::chrono::milliseconds kCloseWait{2000};

  // Writes to `out` (not owned; stdout by default) from a writer thread of its own. Lines start with
  // the milliseconds since the trace was made, taken when Line is called, so delays are visible.
  explicit Trace(std::FILE* out = stdout, size_t capacity = kDefaultCapacity);
  // Writes what is queued, waiting at most kCloseWait; a sink still stalled then is abandoned with its
  // writer thread (the FILE must then outlive the trace: stdout does).
  ~Trace();
  Trace(const Trace&) = delete;  // one sink and one writer thread, shared by pointer
  Trace& operator=(const Trace&) = delete;

  // Queues one line (a line feed is added) and returns without waiting for the sink. When the queue
  // is full the line is dropped; the next line that fits is preceded by one that says how many were
  // dropped. Any thread.
  void Line(std::string_view text);

  // Waits until every queued line has been written and flushed, or `limit` has passed. Returns
  // whether the queue was written. Any thread.
  bool Flush(std::chrono::milliseconds limit = kCloseWait);

  // Lines dropped so far because the queue was full.
  uint64_t dropped() const;

 private:
  struct Shared;  // the queue, shared with the writer thread (which may outlive the trace)
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
};

// A trace into a scratch file, for tests. The file is closed only after the trace's writer thread
// has ended (a file closed under a writer that still writes corrupts the heap), and Text() reads
// back everything traced so far.
class ScratchTrace {
 public:
  ScratchTrace() : file_(std::tmpfile()), trace_(file_.get()) {}
  ScratchTrace(const ScratchTrace&) = delete;  // owns a file and the trace writing to it
  ScratchTrace& operator=(const ScratchTrace&) = delete;

  Trace& trace() { return trace_; }
  // Waits for the lines queued so far to be written (Trace::Flush), then returns the whole file.
  // Any thread; call it while nothing else traces for a complete picture.
  std::string Text();

 private:
  struct Closer {
    void operator()(std::FILE* f) const {
      if (f != nullptr) (void)std::fclose(f);
    }
  };
  std::unique_ptr<std::FILE, Closer> file_;  // declared before trace_: outlives its writer
  Trace trace_;
};

// Text with control characters and non-ASCII bytes escaped, in double quotes: "a\nb" -> "\"a\\nb\"".
std::string Quote(std::string_view text);

}  // namespace tb::host_sim
