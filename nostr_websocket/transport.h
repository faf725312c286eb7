// The byte-stream layer under the WebSocket client: the operations table,
// the per-connection context, and the two tables (plain TCP and TLS over
// the TCP connect). Nothing here knows about frames.
#ifndef NOSTR_WS_TRANSPORT_H
#define NOSTR_WS_TRANSPORT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <openssl/bio.h>
#include <openssl/types.h>

#include "nostr_websocket/connect_report.h"

namespace nostr_ws_detail {

struct ProxyConfig;

// How long a send or a read without a timeout of its own waits at most.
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

// How long each phase of a connect took, in microseconds of the monotonic
// clock; -1 for a phase that did not take place. Measured only while
// connecting: nothing after the connect reads the clock.
struct ConnectTimings {
  int64_t resolve_us = -1;
  int64_t tcp_us = -1;
  int64_t proxy_us = -1;
  int64_t tls_us = -1;
  int64_t upgrade_us = -1;
};

// Measures one phase: the time from construction to done(), and the time
// of an earlier part of the phase that ran apart from the rest.
class PhaseTimer {
 public:
  explicit PhaseTimer(int64_t earlier_us = 0) : start_(std::chrono::steady_clock::now()), earlier_us_(earlier_us) {}
  int64_t elapsed_us() const {
    return earlier_us_ +
           std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count();
  }
  // Stores the time so far in *slot (when the connect measures at all).
  void done(ConnectTimings *timings, int64_t ConnectTimings::*slot) const {
    if (timings != nullptr) {
      timings->*slot = elapsed_us();
    }
  }

 private:
  std::chrono::steady_clock::time_point start_;
  int64_t earlier_us_;
};

// Everything one connect needs, from the URL and the caller's options, in
// one argument that goes down through the layers the connect passes
// (transport, then handshake): each reads the fields it serves, so an
// option is read where it is used and nowhere else. The texts are the
// caller's or the handle's and are only read during the connect.
struct ConnectParams {
  const char *host = nullptr;
  int port = 0;
  const char *ca_file = nullptr;       // wss://: the only bundle trusted; null: the system store
  bool offer_deflate = false;          // the upgrade request offers permessage-deflate
  ConnectReport *report = nullptr;     // never null during a connect; the failing layer fills it
  const ProxyConfig *proxy = nullptr;  // null: a direct connection
  int fallback_delay_ms = 0;           // above 0: fast fallback between addresses; 0: one after another
  std::span<const nostr_ws_header_t> extra_headers = {};  // appended to the upgrade request
  ConnectTimings *timings = nullptr;                      // each layer times its phases here; null: nothing is timed
};

// Every operation takes the connection's context first.
//   connect  open the stream to params.host:params.port; 0 on success, -1
//            on failure, with the failure recorded in params.report. On
//            failure the context holds nothing (sock -1): neither close nor
//            cleanup is needed.
//   send     one write of at most len bytes; the count accepted or -1. A
//            timeout above 0 bounds the whole write (what was written when
//            it ran out, or -1 when nothing was); 0 or less means the
//            socket's 5 s limit. A partial write is not continued; callers
//            treat it as failure.
//   recv     one read of at most cap bytes; the count stored (>= 1), 0 when
//            the peer ended the stream, -1 on timeout or error. A timeout
//            above 0 bounds the wait for data; 0 or less means no wait of
//            the transport's own (the socket's 5 s limit still holds).
//            errno is left as the failing system call set it, and
//            io_failure says why (send too).
//   release_idle  give back buffers the connection holds while no data is
//            under way (the stream is idle); never changes what is read or
//            sent next.
//   close    end the connection and close the socket; always 0.
//   cleanup  release everything the context still holds.
// close then cleanup end a connection; each may be repeated harmlessly.
struct transport_ops_t {
  int (*connect)(transport_ctx_t *ctx, const ConnectParams &params);
  int (*send)(transport_ctx_t *ctx, const void *data, size_t len, int timeout_ms);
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
  kCaFile,      // the bundle could not be read (reported already)
};

// How many trust configurations keep their context loaded: a program may
// name many bundles (one per relay, temporary files), and only the most
// recently used stay.
inline constexpr size_t kTrustConfigurationsKept = 8;

// The client context of the connect's trust configuration, exactly the
// bundle in params.ca_file or the system store when it is null: a new
// reference the caller releases with SSL_CTX_free. Contexts are shared
// between connects and loaded anew when a file of their configuration
// changed (trust_store.cpp); safe from any thread. Null on failure, with
// `failure` saying why.
SSL_CTX *tls_shared_context(const ConnectParams &params, TrustFailure &failure);

// Fills the TLS fields of `info` from the connection's session (nothing
// when there is none). Read from the session when asked, so the handle
// keeps no copy.
void tls_describe_session(const transport_ctx_t &ctx, nostr_ws_connection_info_t &info);

// The TCP connect, which the TLS transport runs first.
int tcp_connect(transport_ctx_t *ctx, const ConnectParams &params);
// Records why a send or recv failed; returns -1, the failed call's result.
int note_io_failure(transport_ctx_t *ctx, IoFailure failure, int err);
// True for the errno of a socket call that ran into its time limit (or was
// cut short by a signal): nothing was read or written.
bool is_timeout(int err);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_TRANSPORT_H
