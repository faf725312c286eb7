// TLS transport: an OpenSSL client session over the TCP connect. Decrypted
// bytes go straight into the buffer each read is given; the frame reader's
// read-ahead is the only one. Only a failed connect is described on standard
// error (with diagnostics on); later failures are only results.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/socket/wait.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

namespace {

using Clock = std::chrono::steady_clock;

// The socket's own timeouts. A TCP send is bounded by them, and so is a TLS
// send, for the whole frame: OpenSSL writes a frame as several records, each
// with sends of its own. A read without a timeout of its own waits as long.
constexpr auto kSocketLimit = std::chrono::seconds(kSocketTimeoutSeconds);

// Where the bytes read from the socket so far end in the stream of TLS
// records: at a boundary, or inside a header or a body. OpenSSL's read
// buffer can be given back only at a boundary: 3.0.0 to 3.0.13 (and early
// 3.1 to 3.3) free it in SSL_free_buffers even while it holds the start of
// a record still being received, and read the freed bytes when the rest
// arrives (CVE-2024-4741). Version numbers do not tell which builds carry
// the fix, so the transport keeps track itself. The work is one step per
// record, not per byte: a body is skipped by its length.
class RecordTracker {
 public:
  void follow(const unsigned char *bytes, size_t n) {
    while (n > 0) {
      if (body_left_ > 0) {
        const size_t skipped = std::min(body_left_, n);
        body_left_ -= skipped;
        bytes += skipped;
        n -= skipped;
        continue;
      }
      // A header, perhaps split over reads.
      const size_t taken = std::min(kHeaderSize - header_have_, n);
      memcpy(header_ + header_have_, bytes, taken);
      header_have_ += taken;
      bytes += taken;
      n -= taken;
      if (header_have_ == kHeaderSize) {
        // Type, version, then the body's length in network order.
        body_left_ = static_cast<size_t>(header_[3]) << 8 | header_[4];
        header_have_ = 0;
      }
    }
  }
  bool at_boundary() const { return header_have_ == 0 && body_left_ == 0; }

 private:
  static constexpr size_t kHeaderSize = 5;
  unsigned char header_[kHeaderSize] = {};
  size_t header_have_ = 0;  // bytes of the header under way
  size_t body_left_ = 0;    // bytes of the current body still to come
};

// ---- the socket BIO -------------------------------------------------------
//
// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has closed; this one sends with MSG_NOSIGNAL, so a
// vanished peer is an error result, without touching the process's signal
// disposition. It also keeps the deadline of the transport call under way:
// with one set, a socket read that would block, and every write, waits at
// most until then (a TLS 1.3 session ticket or the first part of a record
// would otherwise leave a blocking read waiting on its own limit, past the
// caller's), and then does not block. Without one (the handshake) each
// socket call waits at most the socket's own limit. And it follows where the bytes it
// reads end among the TLS records, so that the buffers are given back only
// where that is safe (tls_release_idle).

struct SocketBio {
  int fd = -1;
  int close_flag = BIO_NOCLOSE;  // only answered: the transport owns the socket
  bool eof = false;              // the peer ended the stream
  std::optional<Clock::time_point> deadline;
  RecordTracker records;  // of every byte read from the socket
};

SocketBio *socket_bio_state(BIO *bio) {
  return static_cast<SocketBio *>(BIO_get_data(bio));
}

// Waits until the socket is ready or the deadline passes. True when the
// operation may go ahead (ready, or the wait failed in a way the operation
// itself will report); false when the time is up or a signal interrupted
// the wait, both of which the caller retries or ends as a timeout.
bool wait_before_io(int fd, Want want, Deadline deadline) {
  if (WaitClock::now() >= deadline) {
    return false;
  }
  const int rc = wait_for(fd, want, deadline);
  return rc > 0 || (rc < 0 && errno != EINTR);
}

// The deadline of one socket call: the transport call's, or without one
// (the handshake) the socket's own limit from now, as SO_RCVTIMEO and
// SO_SNDTIMEO would bound a blocking call.
Deadline call_deadline(const SocketBio &state) {
  return state.deadline ? *state.deadline : deadline_in(kSocketLimit);
}

// A call that succeeded after a wait leaves errno as it found it, as a
// blocking call would: what the handshake reports reads errno after it.
void keep_errno_on_success(ssize_t n, int entry_errno) {
  if (n >= 0) {
    errno = entry_errno;
  }
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// With a deadline, every write waits for room first; without one, it waits
// only when the socket takes nothing.
int socket_bio_write(BIO *bio, const char *data, int len) {
  SocketBio *state = socket_bio_state(bio);
  BIO_clear_retry_flags(bio);
  if (state == nullptr || len < 0) {
    return -1;
  }
  if (state->deadline && !wait_before_io(state->fd, Want::kWrite, *state->deadline)) {
    BIO_set_retry_write(bio);
    errno = EAGAIN;
    return -1;
  }
  constexpr int kFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
  const int entry_errno = errno;
  ssize_t n = send(state->fd, data, static_cast<size_t>(len), kFlags);
  if (!state->deadline && n < 0 && would_block(errno)) {
    if (!wait_before_io(state->fd, Want::kWrite, call_deadline(*state))) {
      BIO_set_retry_write(bio);
      errno = EAGAIN;
      return -1;
    }
    n = send(state->fd, data, static_cast<size_t>(len), kFlags);
  }
  keep_errno_on_success(n, entry_errno);
  if (n < 0 && would_block(errno)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int socket_bio_read(BIO *bio, char *buf, int len) {
  SocketBio *state = socket_bio_state(bio);
  BIO_clear_retry_flags(bio);
  if (state == nullptr || len < 0) {
    return -1;
  }
  // Waits only when the read would block: in a busy stream the next record
  // is usually there already.
  const int entry_errno = errno;
  ssize_t n = recv(state->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!wait_before_io(state->fd, Want::kRead, call_deadline(*state))) {
      BIO_set_retry_read(bio);
      errno = EAGAIN;
      return -1;
    }
    n = recv(state->fd, buf, static_cast<size_t>(len), MSG_DONTWAIT);
  }
  keep_errno_on_success(n, entry_errno);
  if (n > 0) {
    state->records.follow(reinterpret_cast<const unsigned char *>(buf), static_cast<size_t>(n));
  } else if (n == 0) {
    state->eof = true;
  } else if (would_block(errno)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(n);
}

int socket_bio_puts(BIO *bio, const char *text) {
  const size_t len = strlen(text);
  return socket_bio_write(bio, text, len < INT_MAX ? static_cast<int>(len) : INT_MAX);
}

// Answers what libssl asks of a socket BIO; everything else is unsupported (0).
long socket_bio_ctrl(BIO *bio, int cmd, long num, void *ptr) {
  SocketBio *state = socket_bio_state(bio);
  if (state == nullptr) {
    return 0;
  }
  switch (cmd) {
    case BIO_C_SET_FD:
      if (ptr == nullptr) {
        return 0;
      }
      state->fd = *static_cast<int *>(ptr);
      state->close_flag = static_cast<int>(num);
      state->eof = false;
      state->records = {};
      BIO_set_init(bio, 1);
      return 1;
    case BIO_C_GET_FD:
      if (BIO_get_init(bio) == 0) {
        return -1;
      }
      if (ptr != nullptr) {
        *static_cast<int *>(ptr) = state->fd;
      }
      return state->fd;
    case BIO_CTRL_GET_CLOSE:
      return state->close_flag;
    case BIO_CTRL_SET_CLOSE:
      state->close_flag = static_cast<int>(num);
      return 1;
    case BIO_CTRL_EOF:
      return state->eof ? 1 : 0;
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
    default:
      return 0;
  }
}

int socket_bio_create(BIO *bio) {
  auto *state = new (std::nothrow) SocketBio{};
  if (state == nullptr) {
    return 0;
  }
  BIO_set_data(bio, state);
  BIO_set_init(bio, 0);  // until the socket is set
  return 1;
}

int socket_bio_destroy(BIO *bio) {
  SocketBio *state = socket_bio_state(bio);
  if (state != nullptr && state->close_flag == BIO_CLOSE && state->fd >= 0) {
    close(state->fd);
  }
  delete state;
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

// The type is drawn once per process: OpenSSL has only some hundred to give.
int socket_bio_type() {
  static const int index = BIO_get_new_index();
  return index < 0 ? -1 : index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR;
}

BIO_METHOD *make_socket_bio_method() {
  const int type = socket_bio_type();
  if (type < 0) {
    return nullptr;
  }
  BIO_METHOD *method = BIO_meth_new(type, "nostr_ws socket");
  if (method == nullptr) {
    return nullptr;
  }
  if (BIO_meth_set_write(method, socket_bio_write) != 1 || BIO_meth_set_read(method, socket_bio_read) != 1 ||
      BIO_meth_set_puts(method, socket_bio_puts) != 1 || BIO_meth_set_ctrl(method, socket_bio_ctrl) != 1 ||
      BIO_meth_set_create(method, socket_bio_create) != 1 || BIO_meth_set_destroy(method, socket_bio_destroy) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

// Attaches the socket to the session through the socket BIO above.
bool attach_socket(transport_ctx_t *ctx) {
  ctx->bio_method = make_socket_bio_method();
  if (ctx->bio_method == nullptr) {
    return false;
  }
  BIO *bio = BIO_new(ctx->bio_method);
  if (bio == nullptr) {
    return false;
  }
  if (BIO_set_fd(bio, ctx->sock, BIO_NOCLOSE) != 1) {
    BIO_free(bio);
    return false;
  }
  SSL_set_bio(ctx->ssl, bio, bio);  // the session owns the BIO from here
  return true;
}

// Bounds every socket read and write of one transport call by `deadline`,
// for as long as the guard lives.
class BioDeadline {
 public:
  BioDeadline(SSL *ssl, Clock::time_point deadline) : state_(socket_bio_state(SSL_get_rbio(ssl))) {
    if (state_ != nullptr) {
      state_->deadline = deadline;
    }
  }
  ~BioDeadline() {
    if (state_ != nullptr) {
      state_->deadline.reset();
    }
  }
  BioDeadline(const BioDeadline &) = delete;
  BioDeadline &operator=(const BioDeadline &) = delete;

  // False when the session has no BIO of ours, so no call can be bounded.
  bool bounded() const { return state_ != nullptr; }

 private:
  SocketBio *state_;
};

// ---- the session ------------------------------------------------------------

bool is_ip_literal(const char *host) {
  unsigned char addr[16];
  return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Host names are matched as names and sent as server name indication; an
// address literal is matched against the certificate's IP address entries
// and never sent as SNI, which may carry host names only.
bool set_expected_peer(SSL *ssl, const char *host) {
  if (is_ip_literal(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  }
  // Both succeed with exactly 1; a name OpenSSL refuses for SNI (over 255
  // bytes) fails the connect before anything is sent, rather than going out
  // without the extension.
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(host)) == 1 &&
         SSL_set1_host(ssl, host) == 1;
}

void free_tls_objects(transport_ctx_t *ctx) {
  if (ctx->ssl != nullptr) {
    SSL_free(ctx->ssl);
    ctx->ssl = nullptr;
  }
  if (ctx->ssl_ctx != nullptr) {
    SSL_CTX_free(ctx->ssl_ctx);
    ctx->ssl_ctx = nullptr;
  }
  if (ctx->bio_method != nullptr) {
    BIO_meth_free(ctx->bio_method);
    ctx->bio_method = nullptr;
  }
}

void close_socket(transport_ctx_t *ctx) {
  if (ctx->sock >= 0) {
    close(ctx->sock);
    ctx->sock = -1;
  }
}

int connect_failed(transport_ctx_t *ctx) {
  free_tls_objects(ctx);
  close_socket(ctx);
  return -1;
}

bool session_usable(const transport_ctx_t *ctx) {
  return ctx->tls_connected == 1 && ctx->ssl != nullptr && ctx->tls_failed == 0;
}

// SSL_ERROR_SSL and SSL_ERROR_SYSCALL end the session: OpenSSL forbids any
// further use of it, the closing alert included. Why it ended, for the
// layers above: the peer's end of the stream (also one without the closing
// alert, which most servers skip), a failed system call, or a TLS error.
// Returns -1, the failed call's result.
int note_error(transport_ctx_t *ctx, int ssl_error, int err) {
  if (ssl_error == SSL_ERROR_SSL || ssl_error == SSL_ERROR_SYSCALL) {
    ctx->tls_failed = 1;
  }
  const SocketBio *bio = ctx->ssl != nullptr ? socket_bio_state(SSL_get_rbio(ctx->ssl)) : nullptr;
  if (bio != nullptr && bio->eof) {
    return note_io_failure(ctx, IoFailure::kEndOfStream, 0);
  }
  if (ssl_error == SSL_ERROR_SYSCALL && err != 0) {
    return note_io_failure(ctx, IoFailure::kSystemError, err);
  }
  return note_io_failure(ctx, IoFailure::kTlsFatal, 0);
}

// A call on a session that cannot be used: failed before, or not open.
int refuse_io(transport_ctx_t *ctx) {
  return ctx->tls_failed != 0 ? note_io_failure(ctx, IoFailure::kTlsFatal, 0)
                              : note_io_failure(ctx, IoFailure::kSystemError, EBADF);
}

// A failed step of setting up the session, with OpenSSL's reason when it
// queued one. Only a missing host is the caller's doing; every other step
// fails for want of memory or of a library object.
int setup_failed(transport_ctx_t *ctx, const ConnectParams &params, const char *step) {
  const char *reason = ERR_reason_error_string(ERR_peek_last_error());
  const char *text = reason != nullptr ? reason : "none";
  ws_diag_at("connect", "tls_setup_failed", params, "step=%s error=%s", step, text);
  const int stage = params.host == nullptr ? NOSTR_WS_STAGE_TLS_HANDSHAKE : NOSTR_WS_STAGE_RESOURCES;
  params.report->fail({.stage = stage}, "TLS setup failed at %s: %s", step, text);
  return connect_failed(ctx);
}

// OpenSSL's reasons for a first answer that is no TLS record: a plain
// HTTP or WebSocket server answering the ClientHello in text.
bool answered_in_plain_text(unsigned long queued) {
  if (ERR_GET_LIB(queued) != ERR_LIB_SSL) {
    return false;
  }
  const int reason = ERR_GET_REASON(queued);
  return reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
         reason == SSL_R_RECORD_LENGTH_MISMATCH;
}

// Names why the handshake failed: the certificate check's verdict when it
// refused the peer, else the reason OpenSSL queued (a received alert, a
// reply that is not TLS, an early end of stream), else the system's error,
// in words that say what to check where OpenSSL's would not. Called right
// after SSL_connect, before anything touches the error queue.
void report_handshake_failure(SSL *ssl, const ConnectParams &params, int rc) {
  const int saved_errno = errno;
  const int ssl_error = SSL_get_error(ssl, rc);
  const long verify_result = SSL_get_verify_result(ssl);
  const unsigned long queued = ERR_peek_error();
  ConnectFailure failure{.stage = NOSTR_WS_STAGE_TLS_HANDSHAKE, .system_error = saved_errno};
  const char *reason = nullptr;
  char queued_text[256];
  if (verify_result != X509_V_OK) {
    failure.stage = NOSTR_WS_STAGE_CERTIFICATE;
    failure.verify_result = verify_result;
    reason = X509_verify_cert_error_string(verify_result);
  } else if (queued != 0 && answered_in_plain_text(queued)) {
    reason = "the server answered in plain text, not TLS (a ws:// port?)";
  } else if (queued != 0) {
    reason = ERR_reason_error_string(queued);
    if (reason == nullptr) {
      ERR_error_string_n(queued, queued_text, sizeof queued_text);
      reason = queued_text;
    }
  } else if (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK) {
    // The socket's receive limit ran out while the handshake waited.
    reason = "the TLS handshake timed out: the server sent no answer within 5 s";
  }
  const ErrorText system_text(saved_errno);
  if (reason == nullptr) {
    reason = saved_errno != 0 ? system_text.c_str() : "connection ended during the handshake";
  }
  ws_diag_at("connect", "tls_handshake_failed", params, "ssl_error=%d verify_result=%ld error=%s", ssl_error,
             verify_result, reason);
  params.report->fail(failure, "%s", reason);
}

// Sends the closing alert once, without waiting for the peer's, unless a
// fatal error ended the session. Its write is bounded as a send is.
void send_close_notify(transport_ctx_t *ctx) {
  if (ctx->tls_connected == 1 && ctx->ssl != nullptr) {
    if (ctx->tls_failed == 0) {
      BioDeadline bound(ctx->ssl, Clock::now() + kSocketLimit);
      ERR_clear_error();
      (void)SSL_shutdown(ctx->ssl);
    }
    ctx->tls_connected = 0;
  }
}

// The context of the connect's trust configuration into ctx; false, with
// the failure reported and ctx holding nothing, when there is none.
bool take_shared_context(transport_ctx_t *ctx, const ConnectParams &params) {
  ERR_clear_error();
  TrustFailure failure = TrustFailure::kNone;
  ctx->ssl_ctx = tls_shared_context(params, failure);
  switch (failure) {
    case TrustFailure::kNone:
      return true;
    case TrustFailure::kCaFile:
      connect_failed(ctx);  // the bundle has been reported already
      return false;
    case TrustFailure::kTrustStore:
      setup_failed(ctx, params, "trust_store");
      return false;
    case TrustFailure::kContext:
      setup_failed(ctx, params, "context");
      return false;
  }
  return false;
}

int tls_connect(transport_ctx_t *ctx, const ConnectParams &params) {
  // An unreadable bundle is the caller's mistake, not the relay's: it is
  // reported before anything is resolved or connected, so that a relay out
  // of reach cannot hide it. Fetching the context is part of the TLS setup
  // and counts in its time.
  const PhaseTimer fetching;
  if (!take_shared_context(ctx, params)) {
    return -1;
  }
  const int64_t fetch_us = fetching.elapsed_us();
  // tcp_connect touches only sock, and leaves it -1 on failure with every
  // socket it made closed.
  if (tcp_connect(ctx, params) != 0) {
    return connect_failed(ctx);
  }
  const PhaseTimer securing(fetch_us);
  ERR_clear_error();
  if (params.host == nullptr) {
    return setup_failed(ctx, params, "no_host");
  }
  ctx->ssl = SSL_new(ctx->ssl_ctx);
  if (ctx->ssl == nullptr) {
    return setup_failed(ctx, params, "session");
  }
  // Without read-ahead OpenSSL reads each record in two socket reads, its
  // 5-byte header and then its body; with it, one read fills the record
  // buffer, usually with a whole record and the header of the next. The
  // bytes it holds are always handed out by SSL_read before the socket is
  // waited on (the BIO waits only when a read would block), so nothing
  // buffered is ever kept waiting.
  SSL_set_read_ahead(ctx->ssl, 1);
  if (!set_expected_peer(ctx->ssl, params.host)) {
    return setup_failed(ctx, params, "expected_peer");
  }
  if (!attach_socket(ctx)) {
    return setup_failed(ctx, params, "socket_bio");
  }
  ERR_clear_error();
  errno = 0;
  // 1 is the one success; 0 (a shut-down handshake) and below are failures.
  if (int rc = SSL_connect(ctx->ssl); rc != 1) {
    report_handshake_failure(ctx->ssl, params, rc);
    return connect_failed(ctx);
  }
  securing.done(params.timings, &ConnectTimings::tls_us);
  ctx->tls_connected = 1;
  return 0;
}

// One SSL_read into the caller's buffer, waiting at most the timeout in
// all: OpenSSL may need several socket reads (session tickets, the rest of
// a record) before it has application data, and each of them waits only
// for what is left. A timeout of 0 or less waits as long as a plain socket
// read would.
int tls_recv(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms) {
  if (!session_usable(ctx)) {
    return refuse_io(ctx);
  }
  const auto deadline =
      Clock::now() + (timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : std::chrono::milliseconds(kSocketLimit));
  BioDeadline bound(ctx->ssl, deadline);
  if (!bound.bounded()) {
    return note_io_failure(ctx, IoFailure::kTlsFatal, 0);
  }
  const int want = cap < INT_MAX ? static_cast<int>(cap) : INT_MAX;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ctx->ssl, buf, want);
    if (r > 0) {
      return r;
    }
    const int err = errno;
    const int error = SSL_get_error(ctx->ssl, r);
    switch (error) {
      case SSL_ERROR_ZERO_RETURN:
        (void)note_io_failure(ctx, IoFailure::kEndOfStream, 0);
        return 0;  // the peer's closing alert
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // The BIO gave up at the deadline, or a signal cut a wait short.
        if (Clock::now() >= deadline) {
          return note_io_failure(ctx, IoFailure::kTimeout, ETIMEDOUT);
        }
        continue;
      default:
        return note_error(ctx, error, err);
    }
  }
}

// One SSL_write of the whole buffer within the timeout (0 or less: the
// socket's own limit), however many socket writes its records take.
int tls_send(transport_ctx_t *ctx, const void *data, size_t len, int timeout_ms) {
  if (!session_usable(ctx)) {
    return refuse_io(ctx);
  }
  if (len > INT_MAX) {
    return note_io_failure(ctx, IoFailure::kSystemError, EMSGSIZE);
  }
  const auto deadline =
      Clock::now() + (timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : std::chrono::milliseconds(kSocketLimit));
  BioDeadline bound(ctx->ssl, deadline);
  if (!bound.bounded()) {
    return note_io_failure(ctx, IoFailure::kTlsFatal, 0);
  }
  for (;;) {
    ERR_clear_error();
    // Partial writes are not enabled, so any positive result is the whole
    // length. A retry repeats the same buffer and length, as OpenSSL requires.
    errno = 0;
    const int r = SSL_write(ctx->ssl, data, static_cast<int>(len));
    if (r > 0) {
      return r;
    }
    const int err = errno;
    const int error = SSL_get_error(ctx->ssl, r);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      if (Clock::now() < deadline) {
        continue;
      }
      return note_io_failure(ctx, IoFailure::kTimeout, ETIMEDOUT);
    }
    return note_error(ctx, error, err);
  }
}

// OpenSSL keeps a record buffer each way (about 17 KB each) for the life of
// the session; with nothing pending they can go, and come back with the
// next record. (SSL_MODE_RELEASE_BUFFERS would free them after every
// record instead, an allocation per record in a busy stream.) They are
// given back only when every byte read ends a whole record and OpenSSL
// holds none of them unread: then no record is in flight, whatever the
// OpenSSL release (see RecordTracker).
void tls_release_idle(transport_ctx_t *ctx) {
  if (!session_usable(ctx)) {
    return;
  }
  const SocketBio *bio = socket_bio_state(SSL_get_rbio(ctx->ssl));
  if (bio != nullptr && bio->records.at_boundary() && SSL_has_pending(ctx->ssl) == 0) {
    (void)SSL_free_buffers(ctx->ssl);  // 0 while a write is pending: then they stay
  }
}

int tls_close(transport_ctx_t *ctx) {
  send_close_notify(ctx);
  close_socket(ctx);
  return 0;
}

void tls_cleanup(transport_ctx_t *ctx) {
  send_close_notify(ctx);
  close_socket(ctx);
  free_tls_objects(ctx);
}

}  // namespace

namespace {

template <size_t N>
void copy_text(const char *text, char (&out)[N]) {
  snprintf(out, N, "%s", text != nullptr ? text : "");
}

// A certificate name in RFC 2253 form ("CN=relay.example,O=Example").
template <size_t N>
void name_text(const X509_NAME *name, char (&out)[N]) {
  out[0] = '\0';
  BIO *bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) {
    return;
  }
  if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
    const int got = BIO_read(bio, out, static_cast<int>(N - 1));
    out[got > 0 ? got : 0] = '\0';
  }
  BIO_free(bio);
}

int64_t not_after(const X509 *cert) {
  tm when{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &when) != 1) {
    return 0;
  }
  return static_cast<int64_t>(timegm(&when));
}

}  // namespace

void tls_describe_session(const transport_ctx_t &ctx, nostr_ws_connection_info_t &info) {
  if (ctx.ssl == nullptr) {
    return;
  }
  copy_text(SSL_get_version(ctx.ssl), info.tls_version);
  copy_text(SSL_CIPHER_get_name(SSL_get_current_cipher(ctx.ssl)), info.tls_cipher);
  info.verify_result = SSL_get_verify_result(ctx.ssl);
  if (const X509 *peer = SSL_get0_peer_certificate(ctx.ssl); peer != nullptr) {
    name_text(X509_get_subject_name(peer), info.peer_subject);
    name_text(X509_get_issuer_name(peer), info.peer_issuer);
    info.peer_not_after = not_after(peer);
  }
}

const transport_ops_t tls_transport_ops = {
    .connect = tls_connect,
    .send = tls_send,
    .recv = tls_recv,
    .release_idle = tls_release_idle,
    .close = tls_close,
    .cleanup = tls_cleanup,
};

}  // namespace nostr_ws_detail
