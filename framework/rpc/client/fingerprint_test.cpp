/*
 * Checks the fingerprint against a known digest, then runs the pin check inside real TLS
 * handshakes over loopback. DialPinned starts a listener with the served certificate, accepts on a
 * second thread while it dials, and returns the client's status, with the server's error text in
 * an out parameter. The pin test first draws a suitable certificate, then dials once for each
 * near-miss spelling and once with the exact fingerprint.
 */
#include "framework/rpc/client/fingerprint.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/sha256.h"
#include "platform/tls.h"
#include "platform/tls_server.h"

namespace tb::rpc::client {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(FingerprintTest, IsBase64OfTheSha256OfTheDer) {
  // SHA-256 of "abc", standard Base64: a known value with '/' and '+' in it.
  EXPECT_EQ(CertificateFingerprint(Bytes("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  auto cert = platform::MakeCertificate();
  ASSERT_TRUE(cert.ok()) << cert.status().text();
  EXPECT_EQ(CertificateFingerprint(cert.value().der).size(), 44u);
}

// The pin check installed in a real TLS dial against a server that presents `served`.
Status DialPinned(const platform::TlsCertificate& served, const std::string& expected,
                  std::string* server_error) {
  // Port 0 lets the system pick a free port, which the dial below reads back from the listener.
  auto listener = platform::TlsListener::Listen("127.0.0.1", 0, {served, {}});
  if (!listener.ok()) return listener.status();
  // The two ends of the handshake wait for each other, so Accept needs its own thread; a deferred
  // launch would not start it until get(), after the dial.
  auto accepted = std::async(std::launch::async, [&] { return listener.value()->Accept(); });
  auto dialled = platform::DialTls(
      "localhost", listener.value()->port(),
      {"localhost",
       [&expected](std::span<const uint8_t> der) { return CheckPinnedFingerprint(expected, der); },
       std::chrono::milliseconds(10000)});
  auto server_side = accepted.get();
  *server_error = server_side.ok() ? "" : server_side.status().text();
  return dialled.status();
}

std::string UrlSafe(std::string s) {
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// A real TLS server with one of two certificates: only the served leaf's exact fingerprint passes.
TEST(PinCheckTest, OnlyTheServedLeafsExactFingerprintPasses) {
  // A certificate whose fingerprint holds '+' or '/', so that the URL-safe spelling differs.
  platform::TlsCertificate served;
  std::string fp;
  // About a quarter of fingerprints hold neither character: 42 of the 44 characters can be one,
  // and (62/64)^42 is about 0.26. Fifty misses in a row are therefore practically impossible.
  for (int attempt = 0; attempt < 50 && fp.find_first_of("+/") == std::string::npos; ++attempt) {
    auto cert = platform::MakeCertificate();
    ASSERT_TRUE(cert.ok()) << cert.status().text();
    served = std::move(cert).value();
    fp = CertificateFingerprint(served.der);
  }
  ASSERT_NE(fp.find_first_of("+/"), std::string::npos);
  auto other = platform::MakeCertificate();
  ASSERT_TRUE(other.ok());
  const std::string other_fp = CertificateFingerprint(other.value().der);

  std::string lower = fp;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Row {
    const char* name;
    std::string expected;
  };
  const Row refused[] = {
      {"the other certificate's fingerprint", other_fp},
      {"without the trailing '='", fp.substr(0, fp.size() - 1)},
      {"URL-safe alphabet", UrlSafe(fp)},
      {"other letter case", lower},
      {"empty", ""},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    std::string server_error;
    Status s = DialPinned(served, row.expected, &server_error);
    EXPECT_EQ(s.text(), "fingerprint verify error: " + fp + "!=" + row.expected);
    // The server must see the client's refusal as a TLS alert, which shows that the check ran as
    // part of the handshake.
    EXPECT_NE(server_error.find("bad certificate"), std::string::npos) << server_error;
  }

  std::string server_error;
  EXPECT_TRUE(DialPinned(served, fp, &server_error).ok());
  EXPECT_EQ(server_error, "");
}

}  // namespace
}  // namespace tb::rpc::client
