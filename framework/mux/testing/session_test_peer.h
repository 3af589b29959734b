// Test access to a session's internals: the id counter, the send queue and the receive budget.
#pragma once

#include "framework/mux/mux.h"
#include "framework/mux/session_core.h"

namespace tb::mux {

class MuxSessionTestPeer {
 public:
  static internal::SessionCore& Core(MuxSession& session) { return *session.core_; }
};

}  // namespace tb::mux
