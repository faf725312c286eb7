// The byte-stream layer under the WebSocket client: the operations table,
// the per-connection context, and the two tables (plain TCP and TLS over
// the TCP connect). Nothing here knows about frames.
#ifndef NOSTR_WS_TRANSPORT_H
#define NOSTR_WS_TRANSPORT_H

#include <cstddef>

#include <openssl/bio.h>
#include <openssl/types.h>

namespace nostr_ws_detail {

// Receive and send timeout of every connected socket.
inline constexpr int kSocketTimeoutSeconds = 5;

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
  const char *ca_file;     // the caller's bundle, read only during connect; null: the system store
};

// Every operation takes the connection's context first.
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
//   release_idle  give back buffers the connection holds while no data is
//            under way (the stream is idle); never changes what is read or
//            sent next.
//   close    end the connection and close the socket; always 0.
//   cleanup  release everything the context still holds.
// close then cleanup end a connection; each may be repeated harmlessly.
struct transport_ops_t {
  int (*connect)(transport_ctx_t *ctx, const char *host, int port);
  int (*send)(transport_ctx_t *ctx, const void *data, size_t len);
  int (*recv)(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms);
  void (*release_idle)(transport_ctx_t *ctx);
  int (*close)(transport_ctx_t *ctx);
  void (*cleanup)(transport_ctx_t *ctx);
};

extern const transport_ops_t tcp_transport_ops;
extern const transport_ops_t tls_transport_ops;

void transport_ctx_clear(transport_ctx_t &ctx);

// Why tls_shared_context gave no context.
enum class TrustFailure {
  kNone,
  kContext,     // OpenSSL could not make one
  kTrustStore,  // the system store could not be loaded
  kCaFile,      // the bundle could not be read (its own diagnostic line was written)
};

// The client context of a trust configuration, exactly the bundle in
// ca_file or the system store when it is null: a new reference the caller
// releases with SSL_CTX_free. Contexts are shared between connects and
// loaded anew when a file of their configuration changed (trust_store.cpp);
// safe from any thread. Null on failure, with `failure` saying why.
SSL_CTX *tls_shared_context(const char *ca_file, const char *host, int port, TrustFailure &failure);

// The TCP connect, which the TLS transport runs first.
int tcp_connect(transport_ctx_t *ctx, const char *host, int port);
// Waits up to timeout_ms for fd to become readable: >0 ready, 0 timed
// out, <0 failed (errno set).
int wait_readable(int fd, int timeout_ms);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_TRANSPORT_H
