// An in-memory duplex byte stream pair for tests: what one end writes, the other reads, in order.
#pragma once

#include <memory>
#include <utility>

#include "base/byte_stream.h"

namespace tb::testing {

// Returns two connected ends. Writes never block (the buffer is unbounded). Closing either end ends
// both directions: the peer reads what is left and then "EOF"; the closed end's own reads and every
// later write fail with "io: read/write on closed pipe". Reads honour SetReadDeadline ("timeout", kind
// kTimeout, nothing lost). Safe for one reader and one writer per end at the same time.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> MakeMemoryPipe();

}  // namespace tb::testing
