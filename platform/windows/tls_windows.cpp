// TLS client connections over SChannel (SSPI) and Winsock.
//
// The multiplexed session reads a connection on one thread and writes it on another. SSPI does not
// promise that EncryptMessage and DecryptMessage may run on one context at the same time, so every
// call on the security context is made under one lock (sspi_mu, tls_send_order.h), which is never
// held while waiting for the socket. The socket is non-blocking; a call that would block waits in select()
// outside every lock, in ticks short enough to notice Close and the deadline, and Close shuts the socket down
// so that such a wait ends at once.
//
// The peer's certificate is checked by the caller's hook alone (manual credential validation, no
// server-name check): SChannel hands out the server's leaf once it has processed the server's first
// flight, and the hook runs then, before the client's answering flight is sent.
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
// Declares SCH_CREDENTIALS, the credentials structure that current Windows needs for TLS 1.3.
#ifndef SCHANNEL_USE_BLACKLISTS
#define SCHANNEL_USE_BLACKLISTS
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// Must follow winsock2.h.
#include <windows.h>
// Must follow windows.h.
#include <subauth.h>
// Must follow subauth.h.
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "platform/deadline.h"
#include "platform/tls.h"
#include "platform/tls_connection.h"
#include "platform/windows/tls_send_order.h"
#include "platform/windows/win_util.h"

namespace tb::platform {
namespace {

// TLS record content types (first byte of every record).
constexpr uint8_t kRecordAlert = 21;

// Upper bound of one wait on the socket, so that Close and a changed deadline are seen soon even
// where shutting the socket down does not wake select() (it does not always for the receive side).
constexpr std::chrono::milliseconds kWaitTick{50};

Status ClosedError() { return Status::Closed(std::string(kClosedConnectionText)); }
Status TimeoutError() { return Status::Timeout(std::string(kIoTimeoutText)); }

// The one place where an SSPI status becomes a Status: "<context>: <system message> (0x8009030e)".
Status SspiError(const std::string& context, SECURITY_STATUS status) {
  const auto code = static_cast<DWORD>(status);
  char hex[16];
  (void)std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
  return Status::Error(context + ": " + SystemMessage(code, "security error") + " (" + hex + ")");
}

Status SocketError(const std::string& context, int error) {
  return WindowsError(context, static_cast<DWORD>(error));
}

// Winsock is started once for the process and never cleaned up: sockets may be in use until exit.
Status StartWinsock() {
  static const int started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return started == 0 ? Status::Ok() : SocketError("WSAStartup", started);
}

// A socket with one owner, closed on destruction.
class OwnedSocket {
 public:
  OwnedSocket() = default;
  explicit OwnedSocket(SOCKET s) : s_(s) {}
  OwnedSocket(OwnedSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
  OwnedSocket& operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
      if (s_ != INVALID_SOCKET) closesocket(s_);
      s_ = std::exchange(other.s_, INVALID_SOCKET);
    }
    return *this;
  }
  OwnedSocket(const OwnedSocket&) = delete;  // one owner per socket
  OwnedSocket& operator=(const OwnedSocket&) = delete;
  ~OwnedSocket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// An SSPI credentials handle, freed on destruction.
struct Credentials {
  CredHandle handle{};
  bool valid = false;
  Credentials() = default;
  Credentials(const Credentials&) = delete;  // one owner per handle
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials() {
    if (valid) FreeCredentialsHandle(&handle);
  }
};

// Buffers that SSPI allocated (ISC_REQ_ALLOCATE_MEMORY), freed on destruction.
struct SspiOutput {
  SecBuffer buffers[2]{};
  SecBufferDesc desc{SECBUFFER_VERSION, 2, buffers};
  SspiOutput() {
    buffers[0].BufferType = SECBUFFER_TOKEN;
    buffers[1].BufferType = SECBUFFER_ALERT;
  }
  SspiOutput(const SspiOutput&) = delete;  // owns what SSPI allocated
  SspiOutput& operator=(const SspiOutput&) = delete;
  ~SspiOutput() {
    for (SecBuffer& b : buffers) {
      if (b.pvBuffer != nullptr) FreeContextBuffer(b.pvBuffer);
    }
  }
  std::span<const uint8_t> token() const {
    return {static_cast<const uint8_t*>(buffers[0].pvBuffer),
            buffers[0].pvBuffer != nullptr ? buffers[0].cbBuffer : 0};
  }
};

std::string AddressText(const sockaddr* addr, size_t len) {
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  getnameinfo(addr, static_cast<socklen_t>(len), host, sizeof host, port, sizeof port,
              NI_NUMERICHOST | NI_NUMERICSERV);
  return addr->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Waits until the socket is readable or writable (or has an error the next call reports), the
// deadline passes (kIoTimeoutText) or `closed` turns true (kClosedConnectionText). The deadline is
// read again at every tick, so that one moved by another thread takes effect within a tick.
Status WaitForSocket(SOCKET s, bool for_write, const AtomicDeadline& live_deadline,
                     const std::atomic<bool>* closed) {
  for (;;) {
    if (closed != nullptr && closed->load()) return ClosedError();
    const Deadline deadline = live_deadline.Get();
    if (DeadlinePassed(deadline)) return TimeoutError();
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    const long ms = WaitTimeoutMs(deadline, static_cast<int>(kWaitTick.count()));
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    const int rc = select(0, for_write ? nullptr : &ready, for_write ? &ready : nullptr, &failed, &tv);
    if (rc == SOCKET_ERROR) return SocketError("select", WSAGetLastError());
    if (rc > 0) return Status::Ok();
  }
}

// Connects a non-blocking socket to one address before the deadline.
Result<OwnedSocket> ConnectOne(const ADDRINFOW& ai, const AtomicDeadline& deadline) {
  const std::string context = "dial tcp " + AddressText(ai.ai_addr, ai.ai_addrlen);
  OwnedSocket s(
      WSASocketW(ai.ai_family, SOCK_STREAM, ai.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!s.valid()) return SocketError(context + ": socket", WSAGetLastError());
  u_long non_blocking = 1;
  if (ioctlsocket(s.get(), FIONBIO, &non_blocking) != 0)
    return SocketError(context + ": ioctlsocket", WSAGetLastError());
  if (connect(s.get(), ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return SocketError(context + ": connect", err);
    if (Status st = WaitForSocket(s.get(), true, deadline, nullptr); !st.ok()) return st;
    int so_error = 0;
    int len = sizeof so_error;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0) {
      so_error = WSAGetLastError();
    }
    if (so_error != 0) return SocketError(context + ": connect", so_error);
  }
  // Small frames (handshake lines, RPC calls) go out at once rather than waiting for more data.
  BOOL one = TRUE;
  (void)setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

// Client credentials: TLS 1.2 and 1.3, no client certificate, and the server's certificate left to
// the caller's check. Current Windows offers TLS 1.3 only through SCH_CREDENTIALS; systems that do
// not know that structure (older Windows, Wine) refuse it, and then the older SCHANNEL_CRED asks for
// TLS 1.2, which is all they speak anyway.
Status AcquireClientCredentials(Credentials& out) {
  constexpr DWORD kFlags =
      SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_NO_SERVERNAME_CHECK;
  TimeStamp expiry{};
  TLS_PARAMETERS params{};
  params.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS modern{};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = kFlags;
  modern.cTlsParameters = 1;
  modern.pTlsParameters = &params;
  SECURITY_STATUS st =
      AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                &modern, nullptr, nullptr, &out.handle, &expiry);
  if (st != SEC_E_OK) {
    SCHANNEL_CRED legacy{};
    legacy.dwVersion = SCHANNEL_CRED_VERSION;
    legacy.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    legacy.dwFlags = kFlags;
    st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                   &legacy, nullptr, nullptr, &out.handle, &expiry);
  }
  if (st != SEC_E_OK) return SspiError("tls client credentials", st);
  out.valid = true;
  return Status::Ok();
}

constexpr ULONG kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_MANUAL_CRED_VALIDATION;

}  // namespace

// The SChannel side of a TLS connection.
class SchannelConnection final : public TlsConnection::Impl {
 public:
  SchannelConnection(OwnedSocket socket, std::unique_ptr<Credentials> credentials, std::wstring server_name,
                     LeafCertificateCheck check)
      : socket_(std::move(socket)),
        credentials_(std::move(credentials)),
        server_name_(std::move(server_name)),
        check_leaf_(std::move(check)) {}
  ~SchannelConnection() override {
    MutexLock lock(order_.sspi_mu());
    if (context_valid_) DeleteSecurityContext(&context_);
  }

  // The client handshake. Errors: the leaf check's failure, kIoTimeoutText, "tls handshake: <reason>".
  Status Handshake(const Deadline& deadline);

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> data) override;
  Status Close() override;

  // A Read's waits are bounded by the read deadline, a Write's by the write deadline (the answers to
  // post-handshake messages that it sends ahead of its record included). A waiting call sees a
  // change within a tick.
  void SetReadDeadline(const Deadline& deadline) override { read_deadline_.Set(deadline); }
  void SetWriteDeadline(const Deadline& deadline) override { write_deadline_.Set(deadline); }

 private:
  // Sends all of `bytes`, waiting for room as needed.
  Status SendAll(std::span<const uint8_t> bytes, const AtomicDeadline& deadline, const char* context)
      TB_REQUIRES(order_.write_mu());
  // Appends what the socket has to `into`, waiting for at least one byte. The reader's side only.
  Status ReceiveMore(std::vector<uint8_t>& into, const AtomicDeadline& deadline, const char* context);
  // What one InitializeSecurityContextW call did.
  struct ContextStep {
    SECURITY_STATUS status = SEC_E_INTERNAL_ERROR;
    // Bytes at the end of the input that belong to what follows (SECBUFFER_EXTRA); 0 when the call
    // consumed all of it, or had none.
    size_t extra = 0;
  };
  // One call of InitializeSecurityContextW on this connection's context, SChannel's token (if any)
  // landing in out. Without a context yet, it is the handshake's first call, which makes the context
  // (input is then not looked at); otherwise input holds the peer's bytes for SChannel to take, or is
  // null when there are none (the close_notify after its control token).
  ContextStep StepContext(std::vector<uint8_t>* input, SspiOutput& out) TB_REQUIRES(order_.sspi_mu());
  // Runs the caller's check on the server's leaf once SChannel has it.
  Status CheckLeafIfAvailable() TB_REQUIRES(order_.sspi_mu());
  // Decrypts the records in recv_buf_ into plain_, reading the socket as needed, until the read
  // deadline. The reader's side. A timeout keeps the part of a record already received in recv_buf_.
  Status FillPlaintext();

  // Constant after construction.
  const OwnedSocket socket_;
  const std::unique_ptr<Credentials> credentials_;
  const std::wstring server_name_;
  const LeafCertificateCheck check_leaf_;

  // The two locks and the reader's answers to post-handshake messages, and the order in which they
  // and the records reach the socket (tls_send_order.h): write_mu is held by whoever sends after the
  // handshake (the writer, Close's close_notify) and never by the reader, so that a Write blocked on
  // a full socket cannot stop the reading. write_mu is taken before sspi_mu where both are held,
  // never after it except in the handshake, which runs before any other thread can see the
  // connection.
  // The first failure of a send after the handshake is kept there: a record may then be cut short on
  // the socket, and the ones encrypted after it carry later sequence numbers, so nothing more is
  // sent: every later Write returns that failure at once, and the reader's answers and the
  // close_notify are dropped.
  TlsSendOrder order_;

  // sspi_mu guards every call on context_ and the fields below.
  CtxtHandle context_ TB_GUARDED_BY(order_.sspi_mu()){};
  bool context_valid_ TB_GUARDED_BY(order_.sspi_mu()) = false;
  bool leaf_checked_ TB_GUARDED_BY(order_.sspi_mu()) = false;
  bool fatal_ TB_GUARDED_BY(order_.sspi_mu()) = false;  // no further record after a failure
  SecPkgContext_StreamSizes sizes_{};                   // set by the handshake, constant afterwards

  // The reader's own state (one reader at a time): received, not yet decrypted bytes, and decrypted
  // bytes not yet handed out.
  std::vector<uint8_t> recv_buf_;
  std::vector<uint8_t> plain_;
  size_t plain_pos_ = 0;
  bool peer_closed_ = false;

  std::atomic<bool> closed_{false};
  std::atomic<bool> handshake_done_{false};
  AtomicDeadline read_deadline_;
  AtomicDeadline write_deadline_;
};

Status SchannelConnection::SendAll(std::span<const uint8_t> bytes, const AtomicDeadline& deadline,
                                   const char* context) {
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<size_t>(bytes.size(), 1u << 30));
    const int n = send(socket_.get(), reinterpret_cast<const char*>(bytes.data()), chunk, 0);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    const int err = WSAGetLastError();
    if (closed_.load()) return ClosedError();
    if (err != WSAEWOULDBLOCK) return SocketError(context, err);
    if (Status s = WaitForSocket(socket_.get(), true, deadline, &closed_); !s.ok()) return s;
  }
  return Status::Ok();
}

Status SchannelConnection::ReceiveMore(std::vector<uint8_t>& into, const AtomicDeadline& deadline,
                                       const char* context) {
  uint8_t chunk[16 * 1024 + 512];
  for (;;) {
    const int n = recv(socket_.get(), reinterpret_cast<char*>(chunk), static_cast<int>(sizeof chunk), 0);
    if (n > 0) {
      into.insert(into.end(), chunk, chunk + n);
      return Status::Ok();
    }
    if (closed_.load()) return ClosedError();
    if (n == 0) return Status::Eof();
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return SocketError(context, err);
    if (Status s = WaitForSocket(socket_.get(), false, deadline, &closed_); !s.ok()) return s;
  }
}

Status SchannelConnection::CheckLeafIfAvailable() {
  if (leaf_checked_) return Status::Ok();
  PCCERT_CONTEXT leaf = nullptr;
  if (QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK ||
      leaf == nullptr) {
    return Status::Ok();  // not there yet: the next round asks again
  }
  leaf_checked_ = true;
  Status verdict = check_leaf_
                       ? check_leaf_(std::span<const uint8_t>(leaf->pbCertEncoded, leaf->cbCertEncoded))
                       : Status::Error("tls handshake: no certificate check installed");
  CertFreeCertificateContext(leaf);
  return verdict;
}

SchannelConnection::ContextStep SchannelConnection::StepContext(std::vector<uint8_t>* input,
                                                                SspiOutput& out) {
  const bool first = !context_valid_;
  SecBuffer in_buffers[2]{};
  in_buffers[0].BufferType = SECBUFFER_TOKEN;
  in_buffers[0].pvBuffer = input != nullptr ? input->data() : nullptr;
  in_buffers[0].cbBuffer = input != nullptr ? static_cast<unsigned long>(input->size()) : 0;
  in_buffers[1].BufferType = SECBUFFER_EMPTY;
  SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
  ULONG attributes = 0;
  TimeStamp expiry{};
  ContextStep step;
  step.status =
      InitializeSecurityContextW(&credentials_->handle, first ? nullptr : &context_,
                                 server_name_.empty() ? nullptr : const_cast<wchar_t*>(server_name_.c_str()),
                                 kContextRequest, 0, 0, first || input == nullptr ? nullptr : &in_desc, 0,
                                 first ? &context_ : nullptr, &out.desc, &attributes, &expiry);
  if (first && (step.status == SEC_E_OK || step.status == SEC_I_CONTINUE_NEEDED)) context_valid_ = true;
  if (!first && input != nullptr && in_buffers[1].BufferType == SECBUFFER_EXTRA &&
      in_buffers[1].cbBuffer > 0 && in_buffers[1].cbBuffer <= input->size()) {
    step.extra = in_buffers[1].cbBuffer;
  }
  return step;
}

Status SchannelConnection::Handshake(const Deadline& fixed_deadline) {
  const AtomicDeadline deadline(fixed_deadline);
  // The handshake runs on the dialling thread before anyone else can see the connection, so the locks
  // are taken only to keep their guarded fields honest.
  MutexLock sspi(order_.sspi_mu());
  std::vector<uint8_t> in;
  for (;;) {
    SspiOutput out;
    const ContextStep step = StepContext(&in, out);
    const SECURITY_STATUS st = step.status;

    if (st == SEC_E_INCOMPLETE_MESSAGE) {
      sspi.Unlock();
      Status r = ReceiveMore(in, deadline, "tls handshake");
      sspi.Lock();
      if (!r.ok()) return r.IsEof() ? Status::Error("tls handshake: connection closed by peer") : r;
      continue;
    }
    if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED && st != SEC_I_INCOMPLETE_CREDENTIALS) {
      // SChannel's alert for the server, when it made one; the failure is ours either way.
      if (!out.token().empty()) {
        MutexLock write(order_.write_mu());
        (void)SendAll(out.token(), deadline, "tls handshake");
      }
      fatal_ = true;
      return SspiError("tls handshake", st);
    }

    // The pin check comes before anything else goes out: as soon as the server's leaf is known, and
    // always before the token that answers the flight that carried it.
    if (context_valid_) {
      if (Status verdict = CheckLeafIfAvailable(); !verdict.ok()) {
        fatal_ = true;
        return verdict;  // nothing more is sent; the caller drops and so closes the socket
      }
    }

    if (!out.token().empty()) {
      MutexLock write(order_.write_mu());
      if (Status s = SendAll(out.token(), deadline, "tls handshake"); !s.ok()) return s;
    }

    // Bytes past the message SChannel consumed belong to the next round (or, at the end, to the
    // first records of application data).
    if (step.extra > 0) {
      in.erase(in.begin(), in.end() - static_cast<std::ptrdiff_t>(step.extra));
    } else if (st != SEC_I_INCOMPLETE_CREDENTIALS) {
      in.clear();
    }

    if (st == SEC_E_OK) {
      if (!leaf_checked_) {
        // The handshake finished without the leaf having been offered (should not happen): no
        // application byte may pass before the check.
        if (Status verdict = CheckLeafIfAvailable(); !verdict.ok()) {
          fatal_ = true;
          return verdict;
        }
        if (!leaf_checked_) {
          fatal_ = true;
          return Status::Error("tls handshake: the server sent no certificate");
        }
      }
      if (SECURITY_STATUS q = QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
          q != SEC_E_OK) {
        fatal_ = true;
        return SspiError("tls handshake: stream sizes", q);
      }
      recv_buf_ = std::move(in);
      handshake_done_.store(true);
      return Status::Ok();
    }
    if (st == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // the server asked for a certificate: we have none
    if (in.empty()) {
      sspi.Unlock();
      Status r = ReceiveMore(in, deadline, "tls handshake");
      sspi.Lock();
      if (!r.ok()) return r.IsEof() ? Status::Error("tls handshake: connection closed by peer") : r;
    }
  }
}

Status SchannelConnection::FillPlaintext() {
  for (;;) {
    if (peer_closed_) return Status::Eof();
    if (!recv_buf_.empty()) {
      MutexLock sspi(order_.sspi_mu());
      if (fatal_) return Status::Error("tls read: connection failed earlier");
      // The record's type byte, read before decryption overwrites the record in place: Wine reports
      // a close_notify as success without data, and only the type tells it from an empty record.
      const uint8_t record_type = recv_buf_[0];
      SecBuffer buffers[4]{};
      buffers[0].BufferType = SECBUFFER_DATA;
      buffers[0].pvBuffer = recv_buf_.data();
      buffers[0].cbBuffer = static_cast<unsigned long>(recv_buf_.size());
      for (int i = 1; i < 4; ++i) buffers[i].BufferType = SECBUFFER_EMPTY;
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS st = DecryptMessage(&context_, &desc, 0, nullptr);
      if (st == SEC_E_OK || st == SEC_I_RENEGOTIATE || st == SEC_I_CONTEXT_EXPIRED) {
        const SecBuffer* data = nullptr;
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
          if (b.BufferType == SECBUFFER_DATA) data = &b;
          if (b.BufferType == SECBUFFER_EXTRA) extra = &b;
        }
        const bool has_data = data != nullptr && data->cbBuffer > 0;
        if (has_data) {
          const auto* p = static_cast<const uint8_t*>(data->pvBuffer);
          plain_.insert(plain_.end(), p, p + data->cbBuffer);
        }
        std::vector<uint8_t> rest;
        if (extra != nullptr && extra->cbBuffer > 0 && extra->cbBuffer <= recv_buf_.size()) {
          rest.assign(recv_buf_.end() - extra->cbBuffer, recv_buf_.end());
        }
        recv_buf_ = std::move(rest);

        if (st == SEC_I_CONTEXT_EXPIRED || (st == SEC_E_OK && !has_data && record_type == kRecordAlert)) {
          peer_closed_ = true;  // the peer's close_notify
          return plain_.size() > plain_pos_ ? Status::Ok() : Status::Eof();
        }
        if (st == SEC_I_RENEGOTIATE) {
          // A post-handshake message (a TLS 1.3 session ticket or key update, which SChannel reports
          // this way): SChannel takes the bytes it returned through the context call. A real
          // renegotiation would need a new handshake beside the writer; the host never asks for one.
          SspiOutput out;
          const ContextStep step = StepContext(&recv_buf_, out);
          const SECURITY_STATUS r = step.status;
          if (r != SEC_E_OK) {
            fatal_ = true;
            return r == SEC_I_CONTINUE_NEEDED ? Status::Error("tls read: renegotiation is not supported")
                                              : SspiError("tls read", r);
          }
          if (step.extra > 0) {
            recv_buf_.erase(recv_buf_.begin(), recv_buf_.end() - static_cast<std::ptrdiff_t>(step.extra));
          } else {
            recv_buf_.clear();
          }
          // Handed to the writer rather than sent here: sending would mean waiting for a Write that
          // holds the socket, up to its deadline, with nobody reading meanwhile. Dropped once the
          // sending side has failed (or when too many are owed, which fails it): reading goes on.
          (void)order_.QueueAnswer(out.token());
        }
        if (plain_.size() > plain_pos_) return Status::Ok();
        continue;  // an empty record, or a control message: look at what follows
      }
      if (st != SEC_E_INCOMPLETE_MESSAGE) {
        fatal_ = true;
        return closed_.load() ? ClosedError() : SspiError("tls read", st);
      }
    }
    // Not a whole record yet: read more.
    if (Status s = ReceiveMore(recv_buf_, read_deadline_, "tls read"); !s.ok()) {
      if (s.IsEof() && !recv_buf_.empty()) return Status::UnexpectedEof();
      return s;  // the socket's end without close_notify reads as the end of the stream too
    }
  }
}

IoResult SchannelConnection::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  if (closed_.load()) return {0, ClosedError()};
  if (plain_pos_ >= plain_.size()) {
    plain_.clear();
    plain_pos_ = 0;
    if (Status s = FillPlaintext(); !s.ok()) {
      if (closed_.load()) return {0, ClosedError()};
      return {0, std::move(s)};
    }
  }
  const size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
  std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
  plain_pos_ += n;
  return {n, Status::Ok()};
}

IoResult SchannelConnection::Write(std::span<const uint8_t> data) {
  MutexLock write(order_.write_mu());
  // The first failure ends the writing side (TlsSendOrder keeps it).
  if (Status failed = order_.failure(); !failed.ok()) return {0, std::move(failed)};
  size_t done = 0;
  std::vector<uint8_t> record;
  while (done < data.size()) {
    if (closed_.load()) return {done, ClosedError()};
    // EncryptMessage takes at most the stream's maximum message size at a time.
    const size_t n = std::min<size_t>(data.size() - done, sizes_.cbMaximumMessage);
    record.resize(sizes_.cbHeader + n + sizes_.cbTrailer);
    std::memcpy(record.data() + sizes_.cbHeader, data.data() + done, n);
    // The record is made under sspi_mu, behind the answers made before it (see TlsSendOrder).
    Status s = order_.SendNext(
        [&]() TB_REQUIRES(order_.sspi_mu()) -> Result<std::span<const uint8_t>> {
          if (fatal_) return Status::Error("tls write: connection failed earlier");
          SecBuffer buffers[4]{};
          buffers[0] = {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()};
          buffers[1] = {static_cast<unsigned long>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader};
          buffers[2] = {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n};
          buffers[3] = {0, SECBUFFER_EMPTY, nullptr};
          SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
          if (SECURITY_STATUS st = EncryptMessage(&context_, 0, &desc, 0); st != SEC_E_OK) {
            fatal_ = true;
            return SspiError("tls write", st);
          }
          return std::span<const uint8_t>(record.data(),
                                          buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
        },
        [&](std::span<const uint8_t> bytes) TB_REQUIRES(order_.write_mu()) {
          Status sent = SendAll(bytes, write_deadline_, "tls write");
          return !sent.ok() && closed_.load() ? ClosedError() : sent;
        });
    if (!s.ok()) return {done, std::move(s)};
    done += n;
  }
  return {done, Status::Ok()};
}

Status SchannelConnection::Close() {
  if (closed_.exchange(true)) return ClosedError();
  // The close_notify, when it can go out without waiting: not in the middle of a record that the
  // writer is sending, not after a failed send, and only on a connection whose handshake finished
  // cleanly.
  if (handshake_done_.load()) {
    if (order_.write_mu().TryLock()) {
      SspiOutput out;  // the close_notify, alive until it is sent
      // One attempt at each send, the reader's unsent answers first; the peer reads the end of the
      // stream either way once the socket is shut down.
      (void)order_.SendNext(
          [&]() TB_REQUIRES(order_.write_mu(), order_.sspi_mu()) -> Result<std::span<const uint8_t>> {
            const bool usable = !fatal_;  // and the sending side is open, or this would not run
            fatal_ = true;                // nothing is encrypted after the close_notify
            DWORD shutdown_token = SCHANNEL_SHUTDOWN;
            SecBuffer control{sizeof shutdown_token, SECBUFFER_TOKEN, &shutdown_token};
            SecBufferDesc control_desc{SECBUFFER_VERSION, 1, &control};
            if (!usable || ApplyControlToken(&context_, &control_desc) != SEC_E_OK) {
              return Status::Error("no close_notify");
            }
            const SECURITY_STATUS st = StepContext(nullptr, out).status;
            if ((st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED) || out.token().empty()) {
              return Status::Error("no close_notify");
            }
            return out.token();
          },
          [this](std::span<const uint8_t> bytes) {
            const int n = send(socket_.get(), reinterpret_cast<const char*>(bytes.data()),
                               static_cast<int>(bytes.size()), 0);
            // Nothing after a part: a close_notify behind a cut answer would be read as garbage.
            return n == static_cast<int>(bytes.size()) ? Status::Ok()
                                                       : Status::Error("close_notify not sent");
          });
      order_.write_mu().Unlock();
    }
  }
  if (shutdown(socket_.get(), SD_BOTH) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAENOTCONN) return SocketError("shutdown", err);
  }
  return Status::Ok();
}

// --- the client dial ---

Result<std::unique_ptr<TlsConnection::Impl>> DialTlsConnection(const std::string& host, uint16_t port,
                                                               const TlsClientOptions& options,
                                                               const Deadline& deadline) {
  if (Status s = StartWinsock(); !s.ok()) return s;
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  const std::wstring service = std::to_wstring(port);
  if (int rc = GetAddrInfoW(Widen(host).c_str(), service.c_str(), &hints, &found); rc != 0) {
    return LookupError(host, WindowsError("getaddrinfo", static_cast<DWORD>(rc)).text());
  }
  std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> addresses(found, FreeAddrInfoW);
  // Under Wine "::1" may refuse at once while 127.0.0.1 listens: the next address is tried then.
  const AtomicDeadline connect_deadline(deadline);
  Result<OwnedSocket> socket =
      ConnectToFirst(host, addresses.get(),
                     [&connect_deadline](const ADDRINFOW& ai) { return ConnectOne(ai, connect_deadline); });
  if (!socket.ok()) return socket.status();

  auto credentials = std::make_unique<Credentials>();
  if (Status s = AcquireClientCredentials(*credentials); !s.ok()) return s;
  auto impl = std::make_unique<SchannelConnection>(std::move(socket).value(), std::move(credentials),
                                                   Widen(options.server_name), options.check_leaf);
  if (Status s = impl->Handshake(deadline); !s.ok()) return s;
  return std::unique_ptr<TlsConnection::Impl>(std::move(impl));
}

}  // namespace tb::platform
