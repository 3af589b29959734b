#include "platform/posix/openssl_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

namespace tb::platform {

Status OpenSslError(const std::string& context) {
  unsigned long code = ERR_get_error();  // the oldest error names the cause; later ones the callers
  std::string text = context + ": ";
  if (code == 0) {
    text += "unknown error";
  } else if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
    text += reason;
  } else {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += buf;
  }
  ERR_clear_error();
  return Status::Error(std::move(text));
}

void ClearOpenSslErrors() { ERR_clear_error(); }

void PrepareOpenSslOnce() {
  static std::once_flag once;
  // Without the configuration file (OPENSSL_CONF or the built-in path): the TLS settings are the
  // program's own and the peer is pinned, so the file could only change them behind its back; and
  // opening it can block for ever (a FIFO there) and costs every run a read.
  std::call_once(
      once, [] { (void)OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace tb::platform
