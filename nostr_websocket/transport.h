// The byte-stream layer under the WebSocket client: the operations table,
// the per-connection context, and the two tables (plain TCP and TLS over
// the TCP connect). Nothing here knows about frames.
#ifndef NOSTR_WS_TRANSPORT_H
#define NOSTR_WS_TRANSPORT_H

#include <cstddef>
#include <span>

#include <openssl/bio.h>
#include <openssl/types.h>

#include "nostr_websocket/connect_report.h"

namespace nostr_ws_detail {

struct ProxySpec;

// Receive and send timeout of every connected socket.
inline constexpr int kSocketTimeoutSeconds = 5;

// Why the last failed send or recv of a connection failed, so that the
// layers above can tell a harmless timeout from a connection that is gone.
enum class IoFailure : unsigned char {
  kNone,
  kTimeout,      // nothing arrived (or could be written) in time: the stream is intact
  kEndOfStream,  // the peer ended the stream (a TLS peer also without its closing alert)
  kSystemError,  // a system call failed (errno in io_errno), e.g. a reset connection
  kTlsFatal,     // the TLS session met a fatal error: no more I/O on it
};

// Per-connection transport state, embedded by value in the client record.
// The owner clears it (transport_ctx_clear) before connect. It holds no
// bytes: both transports read into the buffer each call is given.
struct transport_ctx_t {
  int sock;
  SSL_CTX *ssl_ctx;
  SSL *ssl;
  int tls_connected;
  int tls_failed;          // a fatal TLS error ended the session: no more I/O, no closing alert
  BIO_METHOD *bio_method;  // the TLS session's socket BIO (no SIGPIPE, call deadlines)
  IoFailure io_failure;    // set by every failed send and recv
  int io_errno;            // with kSystemError: the failing call's errno
};

// Everything one connect needs, from the URL and the caller's options, in
// one argument that goes down through the layers the connect passes
// (transport, then handshake): each reads the fields it serves, so an
// option is read where it is used and nowhere else. The texts are the
// caller's or the handle's and are only read during the connect.
struct ConnectParams {
  const char *host = nullptr;
  int port = 0;
  const char *ca_file = nullptr;     // wss://: the only bundle trusted; null: the system store
  bool offer_deflate = false;        // the upgrade request offers permessage-deflate
  ConnectReport *report = nullptr;   // never null during a connect; the failing layer fills it
  const ProxySpec *proxy = nullptr;  // null: a direct connection
  int fallback_delay_ms = 0;         // above 0: fast fallback between addresses; 0: one after another
  std::span<const nostr_ws_header_t> extra_headers = {};  // appended to the upgrade request
};

// Every operation takes the connection's context first.
//   connect  open the stream to params.host:params.port; 0 on success, -1
//            on failure, with the failure recorded in params.report. On
//            failure the context holds nothing (sock -1): neither close nor
//            cleanup is needed.
//   send     one write of at most len bytes; the count accepted or -1. A
//            partial write is not continued; callers treat it as failure.
//   recv     one read of at most cap bytes; the count stored (>= 1), 0 when
//            the peer ended the stream, -1 on timeout or error. A timeout
//            above 0 bounds the wait for data; 0 or less means no wait of
//            the transport's own (the socket's 5 s limit still holds).
//            errno is left as the failing system call set it, and
//            io_failure says why (send too).
//   close    end the connection and close the socket; always 0.
//   cleanup  release everything the context still holds.
// close then cleanup end a connection; each may be repeated harmlessly.
struct transport_ops_t {
  int (*connect)(transport_ctx_t *ctx, const ConnectParams &params);
  int (*send)(transport_ctx_t *ctx, const void *data, size_t len);
  int (*recv)(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms);
  int (*close)(transport_ctx_t *ctx);
  void (*cleanup)(transport_ctx_t *ctx);
};

extern const transport_ops_t tcp_transport_ops;
extern const transport_ops_t tls_transport_ops;

void transport_ctx_clear(transport_ctx_t &ctx);

// Loads the certificates the TLS connect trusts: exactly the bundle in
// params.ca_file, or the system store when it is null. False, with the
// failure reported, when they cannot be loaded.
bool tls_load_trust(SSL_CTX *ssl_ctx, const ConnectParams &params);

// The TCP connect, which the TLS transport runs first.
int tcp_connect(transport_ctx_t *ctx, const ConnectParams &params);
// Records why a send or recv failed; returns -1, the failed call's result.
int note_io_failure(transport_ctx_t *ctx, IoFailure failure, int err);
// True for the errno of a socket call that ran into its time limit (or was
// cut short by a signal): nothing was read or written.
bool is_timeout(int err);
// Waits up to timeout_ms for fd to become readable: >0 ready, 0 timed
// out, <0 failed (errno set).
int wait_readable(int fd, int timeout_ms);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_TRANSPORT_H
