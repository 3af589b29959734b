// Feeds arbitrary bytes to the tunnel-answer reader as the host's side of the channel, and to the
// answer parser directly: no crash, no hang, and bytes behind the answer are handed on unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/testing/memory_pipe.h"
#include "framework/rpc/client/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)tb::rpc::client::ParseHandshakeAnswer(bytes);

  auto [host, launcher] = tb::testing::MakeMemoryPipe();
  (void)host->Write(std::span(data, size));
  (void)host->Close();
  auto read = tb::rpc::client::ReadHandshakeAnswer(*launcher);
  if (read.ok()) {
    const auto& leftover = read.value().leftover;
    // What follows the answer's empty line is handed on as it came: a slice of the input.
    if (!leftover.empty() &&
        std::search(data, data + size, leftover.begin(), leftover.end()) == data + size) {
      std::abort();
    }
  }
  return 0;
}
