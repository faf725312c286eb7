// Plain TCP transport.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

namespace {

// This limit applies to each address, not to the whole connect: three addresses that never answer
// take about 15 s, plus the name lookup.
constexpr int kConnectWaitMs = 5000;

long seconds_since(time_t start) {
  return static_cast<long>(difftime(time(nullptr), start));
}

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Waits for a pending connect to finish. poll instead of select, so that a
// descriptor above FD_SETSIZE is safe. The result stands where select's
// would: >0 when the socket reported, 0 on timeout, -1 on failure.
int wait_connected(int fd, bool &reported) {
  // A pending connect makes the socket writable both when it succeeds and when it fails, so a
  // positive result only means that it is over. The caller still has to read SO_ERROR.
  pollfd pfd{fd, POLLOUT, 0};
  int rc = poll(&pfd, 1, kConnectWaitMs);
  reported = rc > 0 && (pfd.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
  return rc;
}

void set_socket_timeouts(int fd) {
  timeval tv{kSocketTimeoutSeconds, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Tries one resolved address. Returns the connected (blocking) socket or -1.
int try_address(const addrinfo *ai, const char *host, int port, int addr_idx, time_t start) {
  // Setting close-on-exec in the socket call itself leaves no moment in which another thread could
  // fork and exec a child that inherits the descriptor.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    ws_diag("connect", "socket_failed", "host=%s port=%d addr_idx=%d family=%d errno=%d", printable_host(host), port,
            addr_idx, ai->ai_family, errno);
    return -1;
  }
  ws_diag("connect", "connect_attempt", "host=%s port=%d addr_idx=%d family=%d", printable_host(host), port, addr_idx,
          ai->ai_family);

  // In non-blocking mode connect returns at once and poll sets the time limit. If the flags cannot
  // be read, the socket stays blocking and connect waits as long as the kernel does.
  int flags = fcntl(fd, F_GETFL);
  const bool have_flags = flags >= 0;
  if (have_flags) {
    (void)fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
  auto restore_blocking = [&] {
    if (have_flags) {
      (void)fcntl(fd, F_SETFL, flags);
    }
  };

  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    restore_blocking();
    ws_diag("connect", "connect_success", "host=%s port=%d addr_idx=%d elapsed_s=%ld", printable_host(host), port,
            addr_idx, seconds_since(start));
    return fd;
  }
  // errno is copied first because the logging and the close below may change it. EINPROGRESS is
  // the one error that means the connect is still under way.
  if (const int err = errno; err != EINPROGRESS) {
    ws_diag("connect", "connect_failed", "host=%s port=%d addr_idx=%d errno=%d elapsed_s=%ld error=%s",
            printable_host(host), port, addr_idx, err, seconds_since(start), ErrorText(err).c_str());
    close(fd);
    return -1;
  }

  int so_error = 0;
  bool reported = false;
  int wait_rc = wait_connected(fd, reported);
  // Why the wait failed, for the line below: the pending error, else the
  // failing call's errno, else a timeout.
  int cause = wait_rc == 0 ? ETIMEDOUT : errno;
  if (wait_rc > 0 && reported) {
    socklen_t len = sizeof so_error;
    // Reading SO_ERROR also clears it, so it is fetched once and kept. For a refused connection
    // poll returns 1, so_error becomes ECONNREFUSED and cause takes that value, then the socket is
    // closed and -1 sends the caller on to the next address.
    const int sockopt_rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (sockopt_rc == 0 && so_error == 0) {
      restore_blocking();
      ws_diag("connect", "connect_success_after_wait", "host=%s port=%d addr_idx=%d elapsed_s=%ld",
              printable_host(host), port, addr_idx, seconds_since(start));
      return fd;
    }
    cause = sockopt_rc == 0 ? so_error : errno;
  }
  ws_diag("connect", "connect_timeout_or_error",
          "host=%s port=%d addr_idx=%d select_rc=%d so_error=%d elapsed_s=%ld error=%s", printable_host(host), port,
          addr_idx, wait_rc, so_error, seconds_since(start), ErrorText(cause).c_str());
  close(fd);
  return -1;
}

// The count may be less than len, since one call to send is made and the rest is not retried.
int tcp_send(transport_ctx_t *ctx, const void *data, size_t len) {
  if (ctx->sock < 0) {
    return -1;
  }
  // MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not SIGPIPE.
  return static_cast<int>(send(ctx->sock, data, len, MSG_NOSIGNAL));
}

int tcp_recv(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms) {
  if (ctx->sock < 0) {
    return -1;
  }
  // The count is returned as an int, so a larger cap is cut to INT_MAX.
  const size_t want = cap < INT_MAX ? cap : INT_MAX;
  if (timeout_ms <= 0) {
    return static_cast<int>(recv(ctx->sock, buf, want, 0));
  }
  // Waits only when the read would block: on a busy stream the data is
  // usually there already, and the wait would be a system call for nothing.
  const ssize_t got = recv(ctx->sock, buf, want, MSG_DONTWAIT);
  // A count of 0, the end of the stream, is returned here as well; only a read that would block
  // goes on to the wait.
  if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    return static_cast<int>(got);
  }
  if (wait_readable(ctx->sock, timeout_ms) <= 0) {
    return -1;
  }
  return static_cast<int>(recv(ctx->sock, buf, want, 0));
}

// Setting sock to -1 makes a second close do nothing; otherwise it could close an unrelated
// descriptor that has since been given the same number.
int tcp_close(transport_ctx_t *ctx) {
  if (ctx->sock >= 0) {
    close(ctx->sock);
    ctx->sock = -1;
  }
  return 0;
}

void tcp_cleanup(transport_ctx_t *ctx) {
  (void)tcp_close(ctx);
}

}  // namespace

// Returns above 0 when a read would not block, which includes a hangup or socket error, 0 on
// timeout and -1 on failure. A timeout of 0 only checks, as tls_recv does when OpenSSL already
// holds decrypted bytes.
int wait_readable(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, timeout_ms);
}

void transport_ctx_clear(transport_ctx_t &ctx) {
  // Descriptor 0 is valid, so -1 marks the absence of a socket.
  ctx.sock = -1;
  ctx.ssl_ctx = nullptr;
  ctx.ssl = nullptr;
  ctx.tls_connected = 0;
  ctx.tls_failed = 0;
  ctx.bio_method = nullptr;
}

// Addresses are tried one after another in the resolver's order, and the first that connects is
// kept. try_address closes its socket on failure, so sock is still -1 when none succeeds.
int tcp_connect(transport_ctx_t *ctx, const char *host, int port) {
  const time_t start = time(nullptr);
  ws_diag("connect", "tcp_connect_start", "host=%s port=%d", printable_host(host), port);
  ctx->sock = -1;

  // The longest int takes 11 characters and the terminator one more, so 16 bytes are enough.
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  int ret = getaddrinfo(host, service, &hints, &raw);
  // The list is owned before the result is checked, so every return below frees it.
  AddrinfoList list(raw);
  if (ret != 0 || !list) {
    ws_diag("connect", "getaddrinfo_failed", "host=%s port=%d ret=%d err=%s", printable_host(host), port, ret,
            gai_strerror(ret));
    return -1;
  }

  int addr_idx = 0;
  for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    ++addr_idx;
    int fd = try_address(ai, host, port, addr_idx, start);
    if (fd >= 0) {
      ctx->sock = fd;
      break;
    }
  }
  list.reset();

  if (ctx->sock >= 0) {
    // These limits work only on a blocking socket, which is why try_address restores the flags
    // before it returns the descriptor.
    set_socket_timeouts(ctx->sock);
    ws_diag("connect", "tcp_connect_end", "host=%s port=%d rc=0 elapsed_s=%ld", printable_host(host), port,
            seconds_since(start));
    return 0;
  }
  ws_diag("connect", "tcp_connect_end", "host=%s port=%d rc=-1 elapsed_s=%ld", printable_host(host), port,
          seconds_since(start));
  return -1;
}

// The kernel holds a TCP connection's buffers; there is nothing to give back.
void tcp_release_idle(transport_ctx_t *) {}

const transport_ops_t tcp_transport_ops = {
    .connect = tcp_connect,
    .send = tcp_send,
    .recv = tcp_recv,
    .release_idle = tcp_release_idle,
    .close = tcp_close,
    .cleanup = tcp_cleanup,
};

}  // namespace nostr_ws_detail
