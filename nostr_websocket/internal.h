// Internal types of the client: the connection record, the transport table
// and the helpers shared by the client's source files. Nothing here is
// exported from the shared library (hidden visibility), and everything but
// the record lives in namespace nostr_ws_detail so that the static library
// cannot collide with a user's own tcp_/tls_/ws_ names.
#ifndef NOSTR_WS_INTERNAL_H
#define NOSTR_WS_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/types.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace nostr_ws_detail {

// Receive and send timeout of every connected socket.
inline constexpr int kSocketTimeoutSeconds = 5;

// Per-connection transport state, embedded by value in the client record.
// The owner clears it (all zero, sock -1) before connect. It holds no bytes:
// both transports read into the buffer each call is given.
struct transport_ctx_t {
  int sock;
  SSL_CTX *ssl_ctx;
  SSL *ssl;
  int tls_connected;
  int tls_failed;          // a fatal TLS error ended the session: no more I/O, no closing alert
  BIO_METHOD *bio_method;  // the TLS session's socket BIO (no SIGPIPE, call deadlines)
  const char *ca_file;     // the caller's bundle, read only during connect; null: the system store
};

// The byte-stream layer under the WebSocket client. Every operation takes
// the connection's context first.
//   connect  open the stream to host:port; 0 on success, -1 on failure. On
//            failure the context holds nothing (sock -1): neither close nor
//            cleanup is needed.
//   send     one write of at most len bytes; the count accepted or -1. A
//            partial write is not continued; callers treat it as failure.
//   recv     one read of at most cap bytes; the count stored (>= 1), 0 when
//            the peer ended the stream, -1 on timeout or error. A timeout
//            above 0 bounds the wait for data; 0 or less means no wait of
//            the transport's own (the socket's 5 s limit still holds).
//            errno is left as the failing system call set it.
//   close    end the connection and close the socket; always 0.
//   cleanup  release everything the context still holds.
// close then cleanup end a connection; each may be repeated harmlessly.
struct transport_ops_t {
  int (*connect)(transport_ctx_t *ctx, const char *host, int port);
  int (*send)(transport_ctx_t *ctx, const void *data, size_t len);
  int (*recv)(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms);
  int (*close)(transport_ctx_t *ctx);
  void (*cleanup)(transport_ctx_t *ctx);
};

extern const transport_ops_t tcp_transport_ops;
extern const transport_ops_t tls_transport_ops;

int tcp_connect(transport_ctx_t *ctx, const char *host, int port);
// Waits up to timeout_ms for fd to become readable: >0 ready, 0 timed
// out, <0 failed (errno set).
int wait_readable(int fd, int timeout_ms);

void transport_ctx_clear(transport_ctx_t &ctx);

// Loads the certificates the TLS connect trusts: exactly the bundle in
// ca_file, or the system store when it is null. False (with a diagnostic
// line) when they cannot be loaded.
bool tls_load_trust(SSL_CTX *ssl_ctx, const char *ca_file, const char *host, int port);

class PerMessageDeflate;

// WebSocket opcodes (RFC 6455 section 5.2) that the client writes or handles.
enum Opcode : int {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// Text frames are reported to the log sink at this level under "websocket";
// the sink keeps at most 4095 characters, so longer texts are not scanned.
inline constexpr int kTrafficLogLevel = 5;
inline constexpr int kTrafficLogMaxChars = 4096;

// Frame stream limits and sizes.
inline constexpr size_t kMaxFramePayload = 65535;  // the writer's limit: 16-bit length form
inline constexpr size_t kMaxFrameBytes = kMaxFramePayload + 8;
inline constexpr size_t kMaxFrameHeader = 14;  // 2, the 64-bit length, the key
// A deflated text may come out a little longer than the text (stored
// blocks), so the frame buffer has room for zlib's bound on 65535 bytes.
inline constexpr size_t kMaxDeflatedPayload =
    kMaxFramePayload + (kMaxFramePayload + 7) / 8 + (kMaxFramePayload + 63) / 64 + 5 + 16;
inline constexpr size_t kTxBufferBytes = kMaxFrameHeader + kMaxDeflatedPayload;
inline constexpr size_t kRxCapacity = 65536;   // read-ahead of the frame reader
inline constexpr size_t kMaskPoolBytes = 256;  // masking keys drawn 64 at a time

// Masks (or unmasks) bytes in place: byte i ^= key[i % 4]. Works a word at a
// time; `phase` is the key offset of the first byte.
void ws_mask(std::span<unsigned char> bytes, const unsigned char key[4], size_t phase = 0);

// Frame writer: one final, masked frame of at most kMaxFramePayload bytes,
// handed to the transport in one send. 0 when sent whole, -1 otherwise.
int ws_send_frame(nostr_ws_client *client, int opcode, const void *payload, size_t len);

// Fills `out` with random bytes: RAND_bytes, rand() as the fallback.
void ws_random_bytes(unsigned char *out, size_t len);

// A ws:// or wss:// URL split into views of the caller's text.
struct UrlParts {
  std::string_view host;
  int port;
  int use_tls;
  std::string_view path;  // what follows the authority, starting at "/", "?" or "#"
  bool path_needs_slash;  // true when path is empty or starts with "?" or "#"
};
enum class UrlRefusal { kForbiddenByte, kScheme, kIpv6Literal, kPort };
// False when the URL is refused: a space or a control character anywhere
// (they could inject request lines), another scheme, a malformed bracketed
// IPv6 literal, or a port outside 1..65535. `why`, when given, gets the
// reason.
bool ws_split_url(const char *url, UrlParts &out, UrlRefusal *why = nullptr);
// The reason as diagnostic lines name it.
const char *ws_url_refusal_name(UrlRefusal reason);

// Handshake key: 16 random bytes in base64, 24 characters and a NUL.
void ws_make_key(char key[25]);
// Sends the upgrade request and checks the answer. 0 when accepted; bytes
// that followed the answer's headers are left in the frame read-ahead.
int ws_perform_handshake(nostr_ws_client *client, const char *key);

}  // namespace nostr_ws_detail

// The connection record. Callers only ever hold a pointer to it.
struct nostr_ws_client {
  int state;
  char *host;  // owned; "::1" for a bracketed IPv6 literal
  int port;
  char *path;  // owned request target, "/" when the URL has none
  int use_tls;
  int timeout_ms;  // per read of the handshake answer
  const nostr_ws_detail::transport_ops_t *transport;
  nostr_ws_detail::transport_ctx_t transport_ctx;

  // Frame reader read-ahead: bytes rx_buf[rx_pos, rx_len) are stream bytes
  // not yet consumed. The handshake leaves here whatever followed the 101
  // answer in the same read.
  size_t rx_pos;
  size_t rx_len;
  // Set when a read failed inside a frame: the stream position is lost.
  int rx_out_of_step;
  unsigned char rx_buf[nostr_ws_detail::kRxCapacity];

  // Masking keys, drawn from the CSPRNG in batches.
  size_t mask_pool_pos;  // kMaskPoolBytes means empty
  unsigned char mask_pool[nostr_ws_detail::kMaskPoolBytes];

  // permessage-deflate: asked for in the request; the state exists only
  // when the server accepted it.
  int offer_deflate;
  nostr_ws_detail::PerMessageDeflate *pmd;

  // Set when a frame's send failed after part of it may have left: every
  // later frame would be read as the rest of that one, so none is written.
  int tx_out_of_step;
  // Outgoing frame, built whole so that it goes out in one send.
  unsigned char tx_buf[nostr_ws_detail::kTxBufferBytes];
};

#endif  // NOSTR_WS_INTERNAL_H
