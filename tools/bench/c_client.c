/* tb-c-client: the baseline of the hand-off benchmark. It does what the launcher does on the wire, in
 * plain C on OpenSSL alone, with no thread, no log and none of this project's code:
 *
 *   1. parse the link: the state and code query parameters (percent-decoded), the state as URL-safe
 *      Base64 of a small JSON object, and its port, fp, module and token;
 *   2. dial localhost:port (each address the name has, in order) and do TLS with the pin check: the
 *      SHA-256 of the leaf certificate's DER, in standard Base64, must equal fp, checked in the
 *      verification callback before any byte of ours is sent;
 *   3. the tunnel handshake, and the "sid" of its answer;
 *   4. the multiplexer: open stream 3 and call pairdeskRpc.SendMessage on it in one write, with the
 *      launcher's exact value bytes (the same type ids, the same account command);
 *   5. read frames until the reply on stream 3 and the host's pairdeskRpc.OnMessageResult call for
 *      the returned message id on the host's stream, answer that call as the launcher does, close.
 *
 *   tb-c-client '<hand-off link>'     exit status 0 once the exchange is complete; otherwise 1 and a
 *                                     line on standard error
 *
 * Wire formats: framework/mux/FORMAT.md, framework/rpc/framing/FORMAT.md, framework/rpc/codec/FORMAT.md.
 * Every quantity the peer controls has a cap (kMaxMessage, kMaxDefs, kMaxFields), every wait a limit
 * (kIoLimitSeconds per socket operation, kTotalLimitSeconds up to the reply, kResultLimitSeconds for the
 * result after it). */
#define _POSIX_C_SOURCE 200809L  // NOLINT(bugprone-reserved-identifier): selects POSIX in strict C11

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum {
  kIoLimitSeconds = 10,    /* one dial, read or write */
  kTotalLimitSeconds = 10, /* the exchange after the dial, up to the reply */
  kResultLimitSeconds = 5, /* the result after the reply, as the launcher waits */
  kMaxMessage = 1 << 20,   /* bytes buffered per stream direction, and the largest value message */
  kMaxHead = 4096,         /* the tunnel answer's head */
  kMaxDefs = 8,            /* record definitions remembered per incoming stream */
  kMaxFields = 16,         /* fields per definition */
  kMaxResults = 8,         /* results for other message ids remembered */
  kAccountServiceId = 28,
  kOurStream = 3,
  /* Type ids the launcher's encoder gives in a fresh process, in the order it first needs them. */
  kIdRequest = 65,
  kIdWebsocketMessage = 66,
  kIdResponse = 67,
  /* Multiplexer frames. */
  kHeaderSize = 8,
  kVersion = 1,
  kCmdOpen = 0,
  kCmdFinish = 1,
  kCmdData = 2,
  kCmdNoop = 3,
  kCmdWindowUpdate = 4,
  kWindowUpdateSize = 8,
  /* Codec type ids. */
  kTypeBool = 1,
  kTypeInt = 2,
  kTypeUint = 3,
  kTypeBytes = 5,
  kTypeText = 6,
};

static const char kAcceptedStatus[] = "200 Connected to Go RPC";

static void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  (void)fputs("tb-c-client: ", stderr);
  (void)vfprintf(stderr, format, args);
  (void)fputc('\n', stderr);
  va_end(args);
  exit(1);  // NOLINT(concurrency-mt-unsafe): the only thread
}

/* ---- a growable byte buffer, capped at kMaxMessage ---- */

typedef struct {
  unsigned char* p;
  size_t len;
  size_t cap;
} Buf;

static void Reserve(Buf* b, size_t more) {
  if (more > kMaxMessage || b->len > kMaxMessage - more) Fail("more than %d bytes to hold", kMaxMessage);
  if (b->len + more <= b->cap) return;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < b->len + more) cap *= 2;
  unsigned char* p = realloc(b->p, cap);
  if (!p) Fail("out of memory");
  b->p = p;
  b->cap = cap;
}
static void Put(Buf* b, const void* data, size_t n) {
  if (n == 0) return;
  Reserve(b, n);
  memcpy(b->p + b->len, data, n);
  b->len += n;
}
static void PutByte(Buf* b, unsigned char c) { Put(b, &c, 1); }
static void PutStr(Buf* b, const char* s) { Put(b, s, strlen(s)); }
static void Drop(Buf* b, size_t n) {
  if (n == 0) return;
  memmove(b->p, b->p + n, b->len - n);
  b->len -= n;
}

/* ---- the link ---- */

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Query unescaping: '+' is a space, %XX a byte. Returns 0 for a broken escape. */
static int QueryUnescape(const char* s, size_t n, Buf* out) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '+') {
      PutByte(out, ' ');
    } else if (s[i] == '%') {
      if (i + 2 >= n) return 0;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return 0;
      PutByte(out, (unsigned char)(hi * 16 + lo));
      i += 2;
    } else {
      PutByte(out, (unsigned char)s[i]);
    }
  }
  return 1;
}

/* The first value of `key` in the query, percent-decoded (pairs with ';' or broken escapes skipped, as
 * the launcher does). Returns 0 when the key is absent. */
static int QueryValue(const char* query, size_t query_len, const char* key, Buf* out) {
  const char* end = query + query_len;
  for (const char* pair = query; pair < end;) {
    const char* amp = memchr(pair, '&', (size_t)(end - pair));
    const char* pair_end = amp ? amp : end;
    size_t n = (size_t)(pair_end - pair);
    if (n > 0 && !memchr(pair, ';', n)) {
      const char* eq = memchr(pair, '=', n);
      size_t key_len = eq ? (size_t)(eq - pair) : n;
      Buf k = {0};
      Buf v = {0};
      int ok = QueryUnescape(pair, key_len, &k);
      if (ok && eq) ok = QueryUnescape(eq + 1, (size_t)(pair_end - eq - 1), &v);
      if (ok && k.len == strlen(key) && memcmp(k.p, key, k.len) == 0) {
        free(k.p);
        Put(out, v.p, v.len);
        free(v.p);
        return 1;
      }
      free(k.p);
      free(v.p);
    }
    pair = amp ? amp + 1 : end;
  }
  return 0;
}

static int Base64UrlDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

/* URL-safe Base64, no padding; line breaks are skipped. Returns 0 on a bad digit or a lone digit. */
static int DecodeBase64Url(const unsigned char* s, size_t n, Buf* out) {
  uint32_t group = 0;
  int digits = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] == '\r' || s[i] == '\n') continue;
    int v = Base64UrlDigit((char)s[i]);
    if (v < 0) return 0;
    group = (group << 6) | (uint32_t)v;
    if (++digits == 4) {
      unsigned char three[3] = {(unsigned char)(group >> 16), (unsigned char)(group >> 8),
                                (unsigned char)group};
      Put(out, three, 3);
      group = 0;
      digits = 0;
    }
  }
  if (digits == 1) return 0;
  if (digits == 2) PutByte(out, (unsigned char)(group >> 4));
  if (digits == 3) {
    PutByte(out, (unsigned char)(group >> 10));
    PutByte(out, (unsigned char)(group >> 2));
  }
  return 1;
}

/* ---- a tiny JSON scanner for the flat Context object ---- */

typedef struct {
  const char* s;
  size_t n;
  size_t i;
} Json;

static void SkipBlanks(Json* j) {
  while (j->i < j->n && (j->s[j->i] == ' ' || j->s[j->i] == '\t' || j->s[j->i] == '\n' || j->s[j->i] == '\r'))
    ++j->i;
}

static void PutUtf8(Buf* out, uint32_t cp) {
  if (cp < 0x80) {
    PutByte(out, (unsigned char)cp);
  } else if (cp < 0x800) {
    PutByte(out, (unsigned char)(0xC0 | (cp >> 6)));
    PutByte(out, (unsigned char)(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    PutByte(out, (unsigned char)(0xE0 | (cp >> 12)));
    PutByte(out, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
    PutByte(out, (unsigned char)(0x80 | (cp & 0x3F)));
  } else {
    PutByte(out, (unsigned char)(0xF0 | (cp >> 18)));
    PutByte(out, (unsigned char)(0x80 | ((cp >> 12) & 0x3F)));
    PutByte(out, (unsigned char)(0x80 | ((cp >> 6) & 0x3F)));
    PutByte(out, (unsigned char)(0x80 | (cp & 0x3F)));
  }
}

static int Hex4(Json* j, uint32_t* v) {
  if (j->i + 4 > j->n) return 0;
  *v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexValue(j->s[j->i++]);
    if (d < 0) return 0;
    *v = *v * 16 + (uint32_t)d;
  }
  return 1;
}

/* A JSON string at the current position into `out` (may be NULL to skip it). */
static int JsonString(Json* j, Buf* out) {
  Buf scratch = {0};
  if (!out) out = &scratch;
  if (j->i >= j->n || j->s[j->i] != '"') return 0;
  ++j->i;
  while (j->i < j->n) {
    char c = j->s[j->i++];
    if (c == '"') {
      free(scratch.p);
      return 1;
    }
    if ((unsigned char)c < 0x20) break;
    if (c != '\\') {
      PutByte(out, (unsigned char)c);
      continue;
    }
    if (j->i >= j->n) break;
    c = j->s[j->i++];
    const char* simple = strchr("\"\\/bfnrt", c);
    if (simple && c != '\0') {
      static const char kDecoded[] = "\"\\/\b\f\n\r\t";
      PutByte(out, (unsigned char)kDecoded[simple - "\"\\/bfnrt"]);
      continue;
    }
    if (c != 'u') break;
    uint32_t cp = 0;
    uint32_t low = 0;
    if (!Hex4(j, &cp)) break;
    if (cp >= 0xD800 && cp <= 0xDBFF && j->i + 1 < j->n && j->s[j->i] == '\\' && j->s[j->i + 1] == 'u') {
      size_t back = j->i;
      j->i += 2;
      if (Hex4(j, &low) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      } else {
        j->i = back;
      }
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    PutUtf8(out, cp);
  }
  free(scratch.p);
  return 0;
}

/* Skips any JSON value (objects and arrays by bracket counting, strings honouring escapes). */
static int SkipValue(Json* j) {
  int depth = 0;
  do {
    SkipBlanks(j);
    if (j->i >= j->n) return 0;
    char c = j->s[j->i];
    if (c == '"') {
      if (!JsonString(j, NULL)) return 0;
    } else if (c == '{' || c == '[') {
      if (++depth > 64) return 0;
      ++j->i;
    } else if (c == '}' || c == ']') {
      if (--depth < 0) return 0;
      ++j->i;
    } else {
      ++j->i;
    }
  } while (depth > 0);
  /* A scalar ends at the next delimiter. */
  while (j->i < j->n && !strchr(",}] \t\r\n", j->s[j->i])) ++j->i;
  return 1;
}

typedef struct {
  long long port;
  Buf fp, module, token;
} Context;

static int KeyIs(const Buf* key, const char* name) {
  if (key->len != strlen(name)) return 0;
  for (size_t k = 0; k < key->len; ++k) {
    unsigned char c = key->p[k];
    if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
    if (c != (unsigned char)name[k]) return 0;
  }
  return 1;
}

static int ParseContext(const Buf* json, Context* ctx) {
  Json j = {(const char*)json->p, json->len, 0};
  SkipBlanks(&j);
  if (j.i >= j.n || j.s[j.i++] != '{') return 0;
  for (;;) {
    SkipBlanks(&j);
    if (j.i < j.n && j.s[j.i] == '}') return 1;
    Buf key = {0};
    if (!JsonString(&j, &key)) return 0;
    SkipBlanks(&j);
    if (j.i >= j.n || j.s[j.i++] != ':') return 0;
    SkipBlanks(&j);
    Buf* text = KeyIs(&key, "fp")       ? &ctx->fp
                : KeyIs(&key, "module") ? &ctx->module
                : KeyIs(&key, "token")  ? &ctx->token
                                        : NULL;
    int is_port = KeyIs(&key, "port");
    free(key.p);
    if (text) {
      text->len = 0;
      if (!JsonString(&j, text)) return 0;
    } else if (is_port) {
      char* end = NULL;
      ctx->port = strtoll(j.s + j.i, &end, 10);
      if (end == j.s + j.i) return 0;
      j.i = (size_t)(end - j.s);
    } else if (!SkipValue(&j)) {
      return 0;
    }
    SkipBlanks(&j);
    if (j.i < j.n && j.s[j.i] == ',') {
      ++j.i;
    } else if (!(j.i < j.n && j.s[j.i] == '}')) {
      return 0;
    }
  }
}

/* ---- the account command: {"cmd":"code","data":<code>,"ctx":<state>}, empty values left out ---- */

/* Length of the valid UTF-8 sequence at s[i], 0 when none starts there. */
static size_t Utf8Length(const unsigned char* s, size_t n, size_t i) {
#define CONT(k) ((k) < n && (s[k] & 0xC0) == 0x80)
  unsigned char b = s[i];
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return CONT(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (!CONT(i + 1) || !CONT(i + 2)) return 0;
    if ((b == 0xE0 && s[i + 1] < 0xA0) || (b == 0xED && s[i + 1] > 0x9F)) return 0;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (!CONT(i + 1) || !CONT(i + 2) || !CONT(i + 3)) return 0;
    if ((b == 0xF0 && s[i + 1] < 0x90) || (b == 0xF4 && s[i + 1] > 0x8F)) return 0;
    return 4;
  }
  return 0;
#undef CONT
}

/* A JSON string as the launcher writes it: HTML-sensitive characters and U+2028/2029 escaped,
 * invalid UTF-8 bytes replaced by \ufffd. */
static void PutJsonString(Buf* out, const unsigned char* s, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  PutByte(out, '"');
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    if (b < 0x80) {
      const char* esc = b == '"'    ? "\\\""
                        : b == '\\' ? "\\\\"
                        : b == '\b' ? "\\b"
                        : b == '\f' ? "\\f"
                        : b == '\n' ? "\\n"
                        : b == '\r' ? "\\r"
                        : b == '\t' ? "\\t"
                                    : NULL;
      if (esc) {
        PutStr(out, esc);
      } else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        char u[7] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF], 0};
        PutStr(out, u);
      } else {
        PutByte(out, b);
      }
      ++i;
      continue;
    }
    size_t len = Utf8Length(s, n, i);
    if (len == 0) {
      PutStr(out, "\\ufffd");
      ++i;
    } else if (len == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      PutStr(out, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      Put(out, s + i, len);
      i += len;
    }
  }
  PutByte(out, '"');
}

static void AccountCommand(const Buf* code, const Buf* state, Buf* out) {
  PutStr(out, "{\"cmd\":\"code\"");
  if (code->len) {
    PutStr(out, ",\"data\":");
    PutJsonString(out, code->p, code->len);
  }
  if (state->len) {
    PutStr(out, ",\"ctx\":");
    PutJsonString(out, state->p, state->len);
  }
  PutByte(out, '}');
}

/* ---- the value encoding ---- */

static void PutUint(Buf* b, uint64_t v) {
  if (v < 128) {
    PutByte(b, (unsigned char)v);
    return;
  }
  unsigned char bytes[8];
  int n = 0;
  for (uint64_t x = v; x; x >>= 8) bytes[n++] = (unsigned char)x;
  PutByte(b, (unsigned char)(256 - n));
  while (n) PutByte(b, bytes[--n]);
}
static void PutInt(Buf* b, int64_t v) { PutUint(b, v >= 0 ? (uint64_t)v << 1 : (~(uint64_t)v << 1) | 1); }
static void PutText(Buf* b, const void* s, size_t n) {
  PutUint(b, n);
  Put(b, s, n);
}
static void PutCText(Buf* b, const char* s) { PutText(b, s, strlen(s)); }

/* One message: the payload's length, then the payload. */
static void PutMessage(Buf* out, const Buf* payload) {
  PutUint(out, payload->len);
  Put(out, payload->p, payload->len);
}

typedef struct {
  const char* name;
  int type;
} FieldDef;

/* The definition message of a record type (always a StructDefinition here). */
static void PutDefinition(Buf* out, const char* name, int id, const FieldDef* fields, int count) {
  Buf p = {0};
  PutInt(&p, -id);
  PutUint(&p, 3); /* TypeDefinition field 2: StructDefinition */
  PutUint(&p, 1); /* StructDefinition field 0: TypeCommon */
  PutUint(&p, 1);
  PutCText(&p, name);
  PutUint(&p, 1);
  PutInt(&p, id);
  PutByte(&p, 0);
  PutUint(&p, 1); /* StructDefinition field 1: the fields */
  PutUint(&p, (uint64_t)count);
  for (int k = 0; k < count; ++k) {
    PutUint(&p, 1);
    PutCText(&p, fields[k].name);
    PutUint(&p, 1);
    PutInt(&p, fields[k].type);
    PutByte(&p, 0);
  }
  PutByte(&p, 0);
  PutByte(&p, 0);
  PutMessage(out, &p);
  free(p.p);
}

static const FieldDef kRequestFields[] = {{"ServiceMethod", kTypeText}, {"Seq", kTypeUint}};
static const FieldDef kResponseFields[] = {
    {"ServiceMethod", kTypeText}, {"Seq", kTypeUint}, {"Error", kTypeText}};
static const FieldDef kWebsocketMessageFields[] = {
    {"Sid", kTypeText},      {"DeviceId", kTypeText}, {"ServiceId", kTypeUint}, {"LocalIp", kTypeText},
    {"RemoteIp", kTypeText}, {"Data", kTypeText},     {"MsgId", kTypeInt},      {"Result", kTypeInt}};

/* The call's bytes on stream 3: Request definition and value, WebsocketMessage definition and value. */
static void PutSendMessageCall(Buf* out, const Buf* sid, const Buf* data) {
  PutDefinition(out, "Request", kIdRequest, kRequestFields, 2);
  Buf p = {0};
  PutInt(&p, kIdRequest);
  PutUint(&p, 1);
  PutCText(&p, "pairdeskRpc.SendMessage");
  PutByte(&p, 0); /* Seq 0 is left out */
  PutMessage(out, &p);
  PutDefinition(out, "WebsocketMessage", kIdWebsocketMessage, kWebsocketMessageFields, 8);
  p.len = 0;
  PutInt(&p, kIdWebsocketMessage);
  PutUint(&p, 1); /* field 0 Sid */
  PutText(&p, sid->p, sid->len);
  PutUint(&p, 2); /* field 2 ServiceId (DeviceId is empty) */
  PutUint(&p, kAccountServiceId);
  PutUint(&p, 3); /* field 5 Data */
  PutText(&p, data->p, data->len);
  PutByte(&p, 0);
  PutMessage(out, &p);
  free(p.p);
}

static void PutFrameHeader(Buf* out, int command, uint32_t stream, size_t length) {
  unsigned char h[kHeaderSize] = {kVersion,
                                  (unsigned char)command,
                                  (unsigned char)length,
                                  (unsigned char)(length >> 8),
                                  (unsigned char)stream,
                                  (unsigned char)(stream >> 8),
                                  (unsigned char)(stream >> 16),
                                  (unsigned char)(stream >> 24)};
  Put(out, h, sizeof h);
}

/* ---- reading values ---- */

typedef struct {
  const unsigned char* p;
  size_t n;
  size_t i;
} Reader;

static int GetUint(Reader* r, uint64_t* v) {
  if (r->i >= r->n) return 0;
  unsigned char c = r->p[r->i++];
  if (c < 128) {
    *v = c;
    return 1;
  }
  int count = 256 - c;
  if (count > 8 || r->i + (size_t)count > r->n) return 0;
  *v = 0;
  while (count--) *v = (*v << 8) | r->p[r->i++];
  return 1;
}
static int GetInt(Reader* r, int64_t* v) {
  uint64_t u = 0;
  if (!GetUint(r, &u)) return 0;
  *v = (u & 1) ? (int64_t) ~(u >> 1) : (int64_t)(u >> 1);
  return 1;
}
/* A counted byte string, pointed at in place. */
static int GetText(Reader* r, const unsigned char** s, size_t* n) {
  uint64_t len = 0;
  if (!GetUint(r, &len) || len > r->n - r->i) return 0;
  *s = r->p + r->i;
  *n = (size_t)len;
  r->i += (size_t)len;
  return 1;
}

typedef struct {
  int64_t id;
  char name[32];
  int count;
  char field[kMaxFields][32];
  int64_t type[kMaxFields];
} RecordDef;

/* The values of a decoded record: per field, a number or a text (pointing into the message). */
typedef struct {
  const RecordDef* def;
  uint64_t number[kMaxFields];
  const unsigned char* text[kMaxFields];
  size_t text_len[kMaxFields];
} RecordValue;

/* One incoming stream direction: its bytes not yet decoded and the definitions it has sent. */
typedef struct {
  Buf in;
  RecordDef defs[kMaxDefs];
  int def_count;
  int values;      /* value messages decoded so far (a header, a body, a header, ...) */
  size_t consumed; /* bytes of the last value returned, dropped at the next call */
} Incoming;

static void CopyName(char* dst, const unsigned char* s, size_t n) {
  if (n > 31) n = 31;
  memcpy(dst, s, n);
  dst[n] = 0;
}

/* The fixed layout of a StructDefinition message (the only kind this system's peers send). */
static int ReadDefinition(Reader* r, int64_t id, RecordDef* def) {
  uint64_t delta = 0;
  uint64_t count = 0;
  const unsigned char* s = NULL;
  size_t n = 0;
  int64_t value = 0;
  def->id = id;
  if (!GetUint(r, &delta) || delta != 3) return 0;                        /* StructDefinition */
  if (!GetUint(r, &delta) || delta != 1) return 0;                        /* TypeCommon */
  if (!GetUint(r, &delta) || delta != 1 || !GetText(r, &s, &n)) return 0; /* name */
  CopyName(def->name, s, n);
  if (!GetUint(r, &delta) || delta != 1 || !GetInt(r, &value) || value != id) return 0;
  if (!GetUint(r, &delta) || delta != 0) return 0;
  def->count = 0;
  if (!GetUint(r, &delta)) return 0;
  if (delta == 1) {
    if (!GetUint(r, &count) || count > kMaxFields) return 0;
    for (uint64_t k = 0; k < count; ++k) {
      if (!GetUint(r, &delta) || delta != 1 || !GetText(r, &s, &n)) return 0;
      CopyName(def->field[k], s, n);
      if (!GetUint(r, &delta) || delta != 1 || !GetInt(r, &def->type[k])) return 0;
      if (!GetUint(r, &delta) || delta != 0) return 0;
    }
    def->count = (int)count;
    if (!GetUint(r, &delta)) return 0;
  }
  return delta == 0 && GetUint(r, &delta) && delta == 0;
}

static int ReadRecord(Reader* r, const RecordDef* def, RecordValue* v) {
  memset(v, 0, sizeof *v);
  v->def = def;
  int64_t field = -1;
  for (;;) {
    uint64_t delta = 0;
    if (r->i == r->n) return 1; /* the end of the message also ends a record */
    if (!GetUint(r, &delta)) return 0;
    if (delta == 0) return 1;
    if (delta > (uint64_t)(def->count - field - 1)) return 0;
    field += (int64_t)delta;
    int64_t type = def->type[field];
    if (type == kTypeText || type == kTypeBytes) {
      if (!GetText(r, &v->text[field], &v->text_len[field])) return 0;
    } else if (type == kTypeBool || type == kTypeInt || type == kTypeUint) {
      if (!GetUint(r, &v->number[field])) return 0;
    } else {
      return 0; /* nested records never come in this exchange */
    }
  }
}

static int FieldIndex(const RecordDef* def, const char* name) {
  for (int k = 0; k < def->count; ++k)
    if (strcmp(def->field[k], name) == 0) return k;
  return -1;
}
static int TextIs(const RecordValue* v, const char* field, const char* expected) {
  int k = FieldIndex(v->def, field);
  size_t n = strlen(expected);
  if (k < 0) return n == 0;
  return v->text_len[k] == n && (n == 0 || memcmp(v->text[k], expected, n) == 0);
}
static uint64_t Number(const RecordValue* v, const char* field) {
  int k = FieldIndex(v->def, field);
  return k < 0 ? 0 : v->number[k];
}
static int64_t Signed(const RecordValue* v, const char* field) {
  uint64_t u = Number(v, field);
  return (u & 1) ? (int64_t) ~(u >> 1) : (int64_t)(u >> 1);
}

/* The next value message of `in`: definitions before it are stored. Returns 1 with a record in `rec`
 * or a single value in `single`, 0 while the message is incomplete; fails on anything malformed. */
static int NextValue(Incoming* in, RecordValue* rec, int* is_record, uint64_t* single) {
  Drop(&in->in, in->consumed);
  in->consumed = 0;
  for (;;) {
    Reader r = {in->in.p, in->in.len, 0};
    uint64_t len = 0;
    if (!GetUint(&r, &len)) {
      if (in->in.len >= 9) Fail("bad message length");
      return 0;
    }
    if (len > kMaxMessage) Fail("message of %llu bytes", (unsigned long long)len);
    if (r.n - r.i < len) return 0;
    Reader m = {r.p + r.i, (size_t)len, 0};
    size_t whole = r.i + (size_t)len;
    int64_t id = 0;
    if (!GetInt(&m, &id)) Fail("bad type id");
    if (id < 0) {
      if (in->def_count == kMaxDefs) Fail("more than %d definitions", kMaxDefs);
      if (!ReadDefinition(&m, -id, &in->defs[in->def_count])) Fail("unreadable definition");
      ++in->def_count;
      Drop(&in->in, whole);
      continue;
    }
    const RecordDef* def = NULL;
    for (int k = 0; k < in->def_count; ++k)
      if (in->defs[k].id == id) def = &in->defs[k];
    *is_record = def != NULL;
    if (def) {
      if (!ReadRecord(&m, def, rec)) Fail("unreadable %s value", def->name);
    } else {
      uint64_t zero = 1;
      if (id >= 64 || !GetUint(&m, &zero) || zero != 0 || !GetUint(&m, single)) Fail("unreadable value");
    }
    /* The caller reads texts in place: they stay valid until the next call, which drops them. */
    in->values++;
    in->consumed = whole;
    return 1;
  }
}

/* ---- the connection ---- */

typedef struct {
  const char* fp;
  int pin_failed;
} PinCheck;

static int g_pin_index = -1;

/* Replaces the chain verification: the leaf's SHA-256, in standard Base64, must equal fp. */
static int VerifyLeaf(X509_STORE_CTX* store, void* arg) {
  (void)arg;
  SSL* ssl = X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
  PinCheck* pin = ssl ? SSL_get_ex_data(ssl, g_pin_index) : NULL;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = NULL;
  int len = leaf ? i2d_X509(leaf, &der) : -1;
  int ok = 0;
  if (pin && len > 0) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    SHA256(der, (size_t)len, digest);
    EVP_EncodeBlock((unsigned char*)encoded, digest, SHA256_DIGEST_LENGTH);
    ok = strcmp(encoded, pin->fp) == 0;
    pin->pin_failed = !ok;
  }
  OPENSSL_free(der);
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return ok;
}

static int Dial(long long port) {
  char service[16];
  (void)snprintf(service, sizeof service, "%lld", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = NULL;
  int rc = getaddrinfo("localhost", service, &hints, &found);
  if (rc != 0) Fail("lookup localhost: %s", gai_strerror(rc));
  struct timeval limit = {kIoLimitSeconds, 0};
  int fd = -1;
  for (struct addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    /* A blocking connect honours the send limit on Linux. No Nagle delay: every write of ours is a
     * whole message that the peer waits for (the launcher sets the same). */
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
        connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) Fail("cannot connect to localhost:%lld", port);
  return fd;
}

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void WriteAll(SSL* ssl, const Buf* b) {
  size_t written = 0;
  if (SSL_write_ex(ssl, b->p, b->len, &written) != 1 || written != b->len) Fail("tls write failed");
}

/* Reads more bytes into `b`; fails at the end of the stream or when nothing comes before the deadline. */
static void ReadMore(SSL* ssl, int fd, Buf* b, double deadline) {
  double left = deadline - Now();
  struct pollfd ready = {fd, POLLIN, 0};
  if (SSL_pending(ssl) == 0 && (left <= 0 || poll(&ready, 1, (int)(left * 1000) + 1) != 1))
    Fail("nothing more from the host in time");
  unsigned char chunk[16384];
  size_t n = 0;
  if (SSL_read_ex(ssl, chunk, sizeof chunk, &n) != 1) Fail("tls read: the connection ended early");
  Put(b, chunk, n);
}

/* The answer's head ends at an empty line ("\n\n" or "\n\r\n"). */
static size_t HeadEnd(const Buf* b) {
  for (size_t k = 0; k + 1 < b->len; ++k) {
    if (b->p[k] != '\n') continue;
    if (b->p[k + 1] == '\n') return k + 2;
    if (k + 2 < b->len && b->p[k + 1] == '\r' && b->p[k + 2] == '\n') return k + 3;
  }
  return 0;
}

/* Checks the status line and takes the first "sid" header (any case), trimmed, into `sid`. */
static void ParseAnswer(const unsigned char* head, size_t n, Buf* sid) {
  const char* s = (const char*)head;
  const char* end = s + n;
  const char* eol = memchr(s, '\n', n);
  size_t line = (size_t)(eol - s);
  if (line > 0 && s[line - 1] == '\r') --line;
  if (line < 9 || memcmp(s, "HTTP/", 5) != 0 || s[8] != ' ') Fail("malformed tunnel answer");
  const char* status = s + 9;
  while (status < s + line && *status == ' ') ++status;
  if ((size_t)(s + line - status) != strlen(kAcceptedStatus) ||
      memcmp(status, kAcceptedStatus, strlen(kAcceptedStatus)) != 0)
    Fail("tunnel refused: %.*s", (int)(s + line - status), status);
  for (const char* p = eol + 1; p < end;) {
    const char* lf = memchr(p, '\n', (size_t)(end - p));
    const char* stop = lf ? lf : end;
    const char* colon = memchr(p, ':', (size_t)(stop - p));
    if (colon && colon - p == 3 && (p[0] | 0x20) == 's' && (p[1] | 0x20) == 'i' && (p[2] | 0x20) == 'd') {
      const char* v = colon + 1;
      const char* ve = stop;
      while (v < ve && (*v == ' ' || *v == '\t')) ++v;
      while (ve > v && (ve[-1] == ' ' || ve[-1] == '\t' || ve[-1] == '\r')) --ve;
      Put(sid, v, (size_t)(ve - v));
      break;
    }
    p = lf ? lf + 1 : end;
  }
  if (sid->len == 0) Fail("tunnel answer without a sid");
}

static int ResultFor(int64_t msg_id, const int64_t* ids, int count) {
  for (int k = 0; k < count; ++k)
    if (ids[k] == msg_id) return 1;
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: tb-c-client '<hand-off link>'");
  const char* link = argv[1];
  size_t link_len = strcspn(link, "#");
  static const char kPrefix[] = "tetherbridge:authcode?";
  if (link_len < sizeof kPrefix - 1 || strncasecmp(link, kPrefix, 13) != 0 ||
      strncmp(link + 13, kPrefix + 13, sizeof kPrefix - 1 - 13) != 0)
    Fail("not a tetherbridge:authcode link");
  const char* query = link + sizeof kPrefix - 1;
  size_t query_len = link_len - (sizeof kPrefix - 1);

  Buf state = {0};
  Buf code = {0};
  Buf json = {0};
  Context ctx = {0};
  if (!QueryValue(query, query_len, "state", &state) || !DecodeBase64Url(state.p, state.len, &json) ||
      !ParseContext(&json, &ctx))
    Fail("the link's state is not a Context");
  (void)QueryValue(query, query_len, "code", &code);
  if (ctx.port < 1 || ctx.port > 65535 || !ctx.fp.len || !ctx.module.len || !ctx.token.len)
    Fail("the Context lacks port, fp, module or token");
  PutByte(&ctx.fp, 0);

  /* TLS with the pin check. */
  SSL_CTX* tls = SSL_CTX_new(TLS_client_method());
  if (!tls) Fail("tls context");
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  SSL_CTX_set_options(tls, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_session_cache_mode(tls, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(tls, SSL_VERIFY_PEER, NULL);
  SSL_CTX_set_cert_verify_callback(tls, VerifyLeaf, NULL);
  g_pin_index = SSL_get_ex_new_index(0, NULL, NULL, NULL, NULL);
  int fd = Dial(ctx.port);
  SSL* ssl = SSL_new(tls);
  PinCheck pin = {(const char*)ctx.fp.p, 0};
  if (!ssl || SSL_set_fd(ssl, fd) != 1 || SSL_set_ex_data(ssl, g_pin_index, &pin) != 1 ||
      SSL_set_tlsext_host_name(ssl, "localhost") != 1)
    Fail("tls set-up");
  if (SSL_connect(ssl) != 1)
    Fail(pin.pin_failed ? "certificate fingerprint mismatch" : "tls handshake failed");
  double deadline = Now() + kTotalLimitSeconds;

  /* The tunnel handshake. */
  Buf out = {0};
  PutStr(&out, "CONNECT /pairdesk/rpc/ HTTP/1.0\nmodule:");
  Put(&out, ctx.module.p, ctx.module.len);
  PutStr(&out, "\ntoken:");
  Put(&out, ctx.token.p, ctx.token.len);
  PutStr(&out, "\n\n");
  WriteAll(ssl, &out);
  Buf in = {0};
  Buf sid = {0};
  size_t head = 0;
  while ((head = HeadEnd(&in)) == 0) {
    if (in.len >= kMaxHead) Fail("tunnel answer longer than %d bytes", kMaxHead);
    ReadMore(ssl, fd, &in, deadline);
  }
  ParseAnswer(in.p, head, &sid);
  Drop(&in, head);

  /* Open stream 3 and call SendMessage on it, in one write. */
  Buf command = {0};
  Buf call = {0};
  AccountCommand(&code, &state, &command);
  PutSendMessageCall(&call, &sid, &command);
  if (call.len > 0xFFFF) Fail("call of %zu bytes does not fit one frame", call.len);
  out.len = 0;
  PutFrameHeader(&out, kCmdOpen, kOurStream, 0);
  PutFrameHeader(&out, kCmdData, kOurStream, call.len);
  Put(&out, call.p, call.len);
  WriteAll(ssl, &out);

  /* Frames until the reply and the result call for our message id have both come. */
  Incoming replies = {0};
  Incoming calls = {0};
  uint32_t host_stream = 0;
  int have_reply = 0;
  int response_defined = 0;
  int results_seen = 0;
  int64_t result_ids[kMaxResults]; /* message ids of the results answered, in case one comes first */
  int64_t msg_id = 0;
  Buf pending_method = {0};
  uint64_t pending_seq = 0;
  int pending_header = 0;
  while (!(have_reply && ResultFor(msg_id, result_ids, results_seen))) {
    if (in.len < kHeaderSize) {
      ReadMore(ssl, fd, &in, deadline);
      continue;
    }
    const unsigned char* h = in.p;
    size_t length = (size_t)h[2] | (size_t)h[3] << 8;
    uint32_t stream = (uint32_t)h[4] | (uint32_t)h[5] << 8 | (uint32_t)h[6] << 16 | (uint32_t)h[7] << 24;
    if (h[0] != kVersion || h[1] > kCmdWindowUpdate) Fail("invalid protocol");
    size_t payload = h[1] == kCmdData ? length : h[1] == kCmdWindowUpdate ? kWindowUpdateSize : 0;
    if (in.len < kHeaderSize + payload) {
      ReadMore(ssl, fd, &in, deadline);
      continue;
    }
    if (h[1] == kCmdOpen && host_stream == 0) host_stream = stream;
    Incoming* target = h[1] != kCmdData                              ? NULL
                       : stream == kOurStream                        ? &replies
                       : (stream == host_stream && host_stream != 0) ? &calls
                                                                     : NULL;
    if (target) Put(&target->in, h + kHeaderSize, payload);
    Drop(&in, kHeaderSize + payload);

    RecordValue v;
    int is_record = 0;
    uint64_t single = 0;
    while (target == &replies && !have_reply && NextValue(&replies, &v, &is_record, &single)) {
      if (replies.values == 1) {
        if (!is_record || !TextIs(&v, "Error", "")) Fail("SendMessage failed");
      } else {
        if (is_record) Fail("SendMessage reply is not a number");
        msg_id = (single & 1) ? (int64_t) ~(single >> 1) : (int64_t)(single >> 1);
        have_reply = 1;
        if (Now() + kResultLimitSeconds < deadline) deadline = Now() + kResultLimitSeconds;
      }
    }
    while (target == &calls && NextValue(&calls, &v, &is_record, &single)) {
      if (!pending_header) { /* a request header */
        if (!is_record) Fail("call header is not a record");
        int k = FieldIndex(v.def, "ServiceMethod");
        pending_method.len = 0;
        if (k >= 0) Put(&pending_method, v.text[k], v.text_len[k]);
        pending_seq = Number(&v, "Seq");
        pending_header = 1;
        continue;
      }
      /* The argument: every call is answered true, as the launcher's callback service does. */
      pending_header = 0;
      if (pending_method.len == strlen("pairdeskRpc.OnMessageResult") &&
          memcmp(pending_method.p, "pairdeskRpc.OnMessageResult", pending_method.len) == 0 && is_record &&
          results_seen < kMaxResults)
        result_ids[results_seen++] = Signed(&v, "MsgId");
      Buf body = {0};
      Buf p = {0};
      if (!response_defined) PutDefinition(&body, "Response", kIdResponse, kResponseFields, 3);
      response_defined = 1;
      PutInt(&p, kIdResponse);
      if (pending_method.len) {
        PutUint(&p, 1);
        PutText(&p, pending_method.p, pending_method.len);
      }
      if (pending_seq) {
        PutUint(&p, pending_method.len ? 1 : 2);
        PutUint(&p, pending_seq);
      }
      PutByte(&p, 0);
      PutMessage(&body, &p);
      p.len = 0;
      PutInt(&p, kTypeBool);
      PutByte(&p, 0);
      PutUint(&p, 1);
      PutMessage(&body, &p);
      out.len = 0;
      PutFrameHeader(&out, kCmdData, host_stream, body.len);
      Put(&out, body.p, body.len);
      WriteAll(ssl, &out);
      free(body.p);
      free(p.p);
    }
  }

  /* Close as the launcher does: close_notify, then the socket. Then everything is freed, so that the
   * sanitizer builds' leak check passes (a few microseconds; a failure exits without freeing). */
  (void)SSL_shutdown(ssl);
  (void)shutdown(fd, SHUT_RDWR);
  (void)close(fd);
  SSL_free(ssl);
  SSL_CTX_free(tls);
  Buf* owned[] = {&state, &code, &json,    &ctx.fp, &ctx.module, &ctx.token, &out,
                  &in,    &sid,  &command, &call,   &replies.in, &calls.in,  &pending_method};
  for (size_t k = 0; k < sizeof owned / sizeof owned[0]; ++k) free(owned[k]->p);
  return 0;
}
