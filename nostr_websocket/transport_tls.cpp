// TLS transport: an OpenSSL client session over the TCP connect, with a
// 64 KiB read-ahead of decrypted bytes. It writes nothing to standard error:
// failures are only results.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "nostr_websocket/internal.h"

namespace nostr_ws_detail {

namespace {

constexpr int kWantReadWaitMs = 100;
constexpr int kMaxReadsPerRecv = 10;
constexpr size_t kMaxRecordPlaintext = 16384;

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has closed. This BIO is the socket BIO with its write
// replaced by send(MSG_NOSIGNAL), so a vanished peer is an error result,
// without touching the process's signal disposition.
//
// A blocking send waits at most the socket's 5 s send limit, but OpenSSL
// writes a frame as several records, and the rest of a record after a short
// send, each with a send of its own and so a limit of its own: a peer that
// reads a trickle could hold one SSL_write for as long as it liked. While
// tls_send runs, the BIO's data pointer (which the socket BIO leaves unused)
// holds the time it started; once the limit has passed, sends no longer
// wait, and the write fails when the peer takes nothing more at once.
constexpr auto kSendLimit = std::chrono::seconds(5);

int nosignal_write(BIO *bio, const char *data, int len) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  BIO_clear_retry_flags(bio);
  const auto *started = static_cast<const std::chrono::steady_clock::time_point *>(BIO_get_data(bio));
  const bool late = started != nullptr && std::chrono::steady_clock::now() - *started >= kSendLimit;
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL | (late ? MSG_DONTWAIT : 0));
  if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int nosignal_puts(BIO *bio, const char *text) {
  return nosignal_write(bio, text, static_cast<int>(strlen(text)));
}

BIO_METHOD *make_nosignal_socket_method() {
  const BIO_METHOD *base = BIO_s_socket();
  BIO_METHOD *method = BIO_meth_new(BIO_TYPE_SOCKET, "nostr_ws socket");
  if (method == nullptr) {
    return nullptr;
  }
  if (BIO_meth_set_write(method, nosignal_write) != 1 || BIO_meth_set_puts(method, nosignal_puts) != 1 ||
      BIO_meth_set_read(method, BIO_meth_get_read(base)) != 1 ||
      BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(base)) != 1 ||
      BIO_meth_set_create(method, BIO_meth_get_create(base)) != 1 ||
      BIO_meth_set_destroy(method, BIO_meth_get_destroy(base)) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

// Attaches the socket to the session through the no-SIGPIPE BIO.
bool attach_socket(transport_ctx_t *ctx) {
  ctx->bio_method = make_nosignal_socket_method();
  if (ctx->bio_method == nullptr) {
    return false;
  }
  BIO *bio = BIO_new(ctx->bio_method);
  if (bio == nullptr) {
    return false;
  }
  BIO_set_fd(bio, ctx->sock, BIO_NOCLOSE);
  SSL_set_bio(ctx->ssl, bio, bio);  // the session owns the BIO from here
  return true;
}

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
  (void)SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char *>(host));
  return SSL_set1_host(ssl, host) == 1;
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

// Sends the closing alert once, without waiting for the peer's.
void send_close_notify(transport_ctx_t *ctx) {
  if (ctx->tls_connected == 1 && ctx->ssl != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(ctx->ssl);
    ctx->tls_connected = 0;
  }
}

int take_read_ahead(transport_ctx_t *ctx, void *buf, size_t cap) {
  size_t n = std::min(cap, ctx->read_len - ctx->read_pos);
  n = std::min<size_t>(n, INT_MAX);
  memcpy(buf, ctx->read_buf + ctx->read_pos, n);
  ctx->read_pos += n;
  if (ctx->read_pos == ctx->read_len) {
    ctx->read_pos = 0;
    ctx->read_len = 0;
  }
  return static_cast<int>(n);
}

int tls_connect(transport_ctx_t *ctx, const char *host, int port) {
  // tcp_connect touches only sock, and leaves it -1 on failure with every
  // socket it made closed.
  if (tcp_connect(ctx, host, port) != 0) {
    return -1;
  }
  if (host == nullptr) {
    return connect_failed(ctx);
  }
  ctx->ssl_ctx = SSL_CTX_new(TLS_client_method());
  if (ctx->ssl_ctx == nullptr) {
    return connect_failed(ctx);
  }
  SSL_CTX_set_options(ctx->ssl_ctx, SSL_OP_NO_SSLv3);
  SSL_CTX_set_verify(ctx->ssl_ctx, SSL_VERIFY_PEER, nullptr);
  if (!tls_load_trust(ctx->ssl_ctx, ctx->ca_file, host, port)) {
    return connect_failed(ctx);
  }
  ctx->ssl = SSL_new(ctx->ssl_ctx);
  if (ctx->ssl == nullptr) {
    return connect_failed(ctx);
  }
  if (!set_expected_peer(ctx->ssl, host) || !attach_socket(ctx)) {
    return connect_failed(ctx);
  }
  ERR_clear_error();
  if (SSL_connect(ctx->ssl) <= 0) {
    return connect_failed(ctx);
  }
  ctx->tls_connected = 1;
  return 0;
}

int tls_recv(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms) {
  if (ctx->tls_connected == 0 || ctx->ssl == nullptr) {
    return -1;
  }
  if (ctx->read_pos < ctx->read_len) {
    return take_read_ahead(ctx, buf, cap);
  }
  if (timeout_ms > 0) {
    // Decrypted bytes that OpenSSL already holds are never waited for.
    int rc = wait_readable(ctx->sock, SSL_pending(ctx->ssl) > 0 ? 0 : timeout_ms);
    if (rc < 0 || (rc == 0 && SSL_pending(ctx->ssl) <= 0)) {
      return -1;
    }
  }
  // One SSL_read yields at most one record. A caller with room for a whole
  // record gets it directly: going through the read-ahead would only add a
  // copy of every byte.
  const bool direct = cap >= kMaxRecordPlaintext;
  for (int reads = 1;; ++reads) {
    ERR_clear_error();
    int r = direct ? SSL_read(ctx->ssl, buf, static_cast<int>(std::min<size_t>(cap, INT_MAX)))
                   : SSL_read(ctx->ssl, ctx->read_buf, static_cast<int>(sizeof ctx->read_buf));
    if (r > 0) {
      if (direct) {
        return r;
      }
      ctx->read_len = static_cast<size_t>(r);
      ctx->read_pos = 0;
      return take_read_ahead(ctx, buf, cap);
    }
    switch (SSL_get_error(ctx->ssl, r)) {
      case SSL_ERROR_ZERO_RETURN:
        return 0;  // the peer's closing alert
      case SSL_ERROR_WANT_READ:
        break;
      default:
        return -1;
    }
    if (wait_readable(ctx->sock, kWantReadWaitMs) <= 0 || reads == kMaxReadsPerRecv) {
      return -1;
    }
  }
}

int tls_send(transport_ctx_t *ctx, const void *data, size_t len) {
  if (ctx->tls_connected == 0 || ctx->ssl == nullptr || len > INT_MAX) {
    return -1;
  }
  ERR_clear_error();
  const auto started = std::chrono::steady_clock::now();
  BIO *bio = SSL_get_wbio(ctx->ssl);
  BIO_set_data(bio, const_cast<std::chrono::steady_clock::time_point *>(&started));
  // Partial writes are not enabled, so any positive result is the whole length.
  int r = SSL_write(ctx->ssl, data, static_cast<int>(len));
  BIO_set_data(bio, nullptr);
  return r > 0 ? r : -1;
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

const transport_ops_t tls_transport_ops = {
    .connect = tls_connect,
    .send = tls_send,
    .recv = tls_recv,
    .close = tls_close,
    .cleanup = tls_cleanup,
};

}  // namespace nostr_ws_detail
