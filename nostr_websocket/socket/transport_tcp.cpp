// Plain TCP transport.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/socket/proxy.h"
#include "nostr_websocket/socket/wait.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

namespace {

constexpr int kConnectWaitMs = 5000;

// The socket's own limit: a send or a read without a time of its own waits
// at most this long, as SO_SNDTIMEO and SO_RCVTIMEO would bound it.
constexpr auto kSocketLimit = std::chrono::seconds(kSocketTimeoutSeconds);

long seconds_since(time_t start) {
  return static_cast<long>(difftime(time(nullptr), start));
}

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Waits for a pending connect to finish. The result stands where select's
// would: >0 when the socket reported, 0 on timeout, -1 on failure.
int wait_connected(int fd, bool &reported) {
  return wait_for(fd, Want::kWrite, deadline_in(std::chrono::milliseconds(kConnectWaitMs)), &reported);
}

// What one walk of addresses connects to, and where its failures go. The
// peer is the relay, or the proxy on the way to it.
struct Peer {
  const char *host;
  int port;
  ConnectReport &report;
  bool is_proxy;
};

// With a proxy, the report says that it was the proxy that did not answer.
void report_tcp_failure(const Peer &peer, int err) {
  const ErrorText text(err);
  const ConnectFailure failure{.stage = NOSTR_WS_STAGE_TCP_CONNECT, .system_error = err};
  if (peer.is_proxy) {
    peer.report.fail(failure, "the proxy %s port %d: %s", printable_host(peer.host), peer.port, text.c_str());
  } else {
    peer.report.fail(failure, "%s", text.c_str());
  }
}

// One connect under way: its socket, made non-blocking, and the status
// flags to set back once it has connected.
struct Attempt {
  int fd = -1;
  int flags = -1;  // as read before O_NONBLOCK; -1: not read, the socket stays as it is
  int addr_idx = 0;
  std::chrono::steady_clock::time_point deadline{};
};

enum class Started { kConnected, kPending, kFailed };

// Makes the socket and starts its connect, writing the lines of a start:
// "socket_failed", or "connect_attempt" and, when the connect ended at once,
// "connect_success" or "connect_failed".
Started start_attempt(const addrinfo *ai, const Peer &peer, time_t start, Attempt &attempt) {
  attempt.fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (attempt.fd < 0) {
    const int err = errno;
    ws_diag_at("connect", "socket_failed", peer, "addr_idx=%d family=%d errno=%d", attempt.addr_idx, ai->ai_family,
               err);
    report_tcp_failure(peer, err);
    return Started::kFailed;
  }
  ws_diag_at("connect", "connect_attempt", peer, "addr_idx=%d family=%d", attempt.addr_idx, ai->ai_family);

  attempt.flags = fcntl(attempt.fd, F_GETFL);
  if (attempt.flags >= 0) {
    (void)fcntl(attempt.fd, F_SETFL, attempt.flags | O_NONBLOCK);
  }
  attempt.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
  if (connect(attempt.fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ws_diag_at("connect", "connect_success", peer, "addr_idx=%d elapsed_s=%ld", attempt.addr_idx, seconds_since(start));
    return Started::kConnected;
  }
  if (const int err = errno; err != EINPROGRESS) {
    ws_diag_at("connect", "connect_failed", peer, "addr_idx=%d errno=%d elapsed_s=%ld error=%s", attempt.addr_idx, err,
               seconds_since(start), ErrorText(err).c_str());
    report_tcp_failure(peer, err);
    close(attempt.fd);
    attempt.fd = -1;
    return Started::kFailed;
  }
  return Started::kPending;
}

// The connected socket, blocking again when its flags were read.
int take_connected(Attempt &attempt) {
  if (attempt.flags >= 0) {
    (void)fcntl(attempt.fd, F_SETFL, attempt.flags);
  }
  const int fd = attempt.fd;
  attempt.fd = -1;
  return fd;
}

// A pending connect has reported: true when it connected (and the success
// line is written), false when it failed (the failure line is written and
// the socket closed).
bool settle_reported(Attempt &attempt, const Peer &peer, time_t start, int wait_rc, bool reported) {
  int so_error = 0;
  // Why the wait failed, for the line below: the pending error, else the
  // failing call's errno, else a timeout.
  int cause = wait_rc == 0 ? ETIMEDOUT : errno;
  if (wait_rc > 0 && reported) {
    socklen_t len = sizeof so_error;
    const int sockopt_rc = getsockopt(attempt.fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (sockopt_rc == 0 && so_error == 0) {
      ws_diag_at("connect", "connect_success_after_wait", peer, "addr_idx=%d elapsed_s=%ld", attempt.addr_idx,
                 seconds_since(start));
      return true;
    }
    cause = sockopt_rc == 0 ? so_error : errno;
  }
  ws_diag_at("connect", "connect_timeout_or_error", peer, "addr_idx=%d select_rc=%d so_error=%d elapsed_s=%ld error=%s",
             attempt.addr_idx, wait_rc, so_error, seconds_since(start), ErrorText(cause).c_str());
  report_tcp_failure(peer, cause);
  close(attempt.fd);
  attempt.fd = -1;
  return false;
}

// Tries one resolved address. Returns the connected (blocking) socket or -1.
int try_address(const addrinfo *ai, const Peer &peer, int addr_idx, time_t start) {
  Attempt attempt;
  attempt.addr_idx = addr_idx;
  switch (start_attempt(ai, peer, start, attempt)) {
    case Started::kConnected:
      return take_connected(attempt);
    case Started::kFailed:
      return -1;
    case Started::kPending:
      break;
  }
  bool reported = false;
  const int wait_rc = wait_connected(attempt.fd, reported);
  return settle_reported(attempt, peer, start, wait_rc, reported) ? take_connected(attempt) : -1;
}

// The resolver's list with the address families interleaved (RFC 8305
// section 4): the first family first, then alternating while both last.
// Each entry keeps its position in the resolver's list for the lines.
std::vector<std::pair<const addrinfo *, int>> interleave_families(const addrinfo *list) {
  std::vector<std::pair<const addrinfo *, int>> first;
  std::vector<std::pair<const addrinfo *, int>> other;
  int idx = 0;
  for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
    (ai->ai_family == list->ai_family ? first : other).emplace_back(ai, ++idx);
  }
  std::vector<std::pair<const addrinfo *, int>> order;
  order.reserve(first.size() + other.size());
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) {
      order.push_back(first[i]);
    }
    if (i < other.size()) {
      order.push_back(other[i]);
    }
  }
  return order;
}

// Fast fallback (RFC 8305): the next address starts when the previous
// attempt failed or `delay_ms` after it started; the first to connect wins
// and the others are closed. Each attempt still waits at most 5 s.
int race_addresses(const addrinfo *list, const Peer &peer, time_t start, int delay_ms) {
  using Clock = std::chrono::steady_clock;
  const auto order = interleave_families(list);
  std::vector<Attempt> pending;
  size_t next = 0;
  auto next_start = Clock::now();
  int winner = -1;
  while (winner < 0 && (next < order.size() || !pending.empty())) {
    if (next < order.size() && (pending.empty() || Clock::now() >= next_start)) {
      Attempt attempt;
      attempt.addr_idx = order[next].second;
      const Started started = start_attempt(order[next].first, peer, start, attempt);
      ++next;
      if (started == Started::kConnected) {
        winner = take_connected(attempt);
      } else if (started == Started::kPending) {
        pending.push_back(attempt);
        next_start = Clock::now() + std::chrono::milliseconds(delay_ms);
      }
      continue;  // a failed start lets the next one begin at once
    }
    auto wake = pending.front().deadline;
    for (const Attempt &attempt : pending) {
      wake = std::min(wake, attempt.deadline);
    }
    if (next < order.size()) {
      wake = std::min(wake, next_start);
    }
    std::vector<Watch> watches;
    for (const Attempt &attempt : pending) {
      watches.push_back({.fd = attempt.fd, .want = Want::kWrite});
    }
    const int rc = wait_for_any(watches, wake);
    const int wait_errno = errno;
    if (rc < 0 && wait_errno == EINTR) {
      continue;
    }
    const auto now = Clock::now();
    for (size_t i = 0; i < pending.size(); ++i) {
      Attempt &attempt = pending[i];
      if (watches[i].reported && winner < 0) {
        if (settle_reported(attempt, peer, start, rc, true)) {
          winner = take_connected(attempt);
        } else {
          next_start = now;  // a failure starts the next address at once
        }
      } else if (rc < 0 || now >= attempt.deadline) {
        errno = wait_errno;
        (void)settle_reported(attempt, peer, start, rc < 0 ? -1 : 0, false);
      }
    }
    std::erase_if(pending, [](const Attempt &attempt) { return attempt.fd < 0; });
  }
  for (Attempt &attempt : pending) {
    ws_diag_at("connect", "connect_abandoned", peer, "addr_idx=%d elapsed_s=%ld", attempt.addr_idx,
               seconds_since(start));
    close(attempt.fd);
  }
  return winner;
}

// Connects to host:port, walking the resolved addresses; with a fallback
// delay, attempts overlap. Writes the connect lines and times the resolve
// and the TCP connect. The connected socket (blocking, with the socket
// timeouts) or -1.
int connect_host(const Peer &peer, int fallback_delay_ms, ConnectTimings *timings) {
  const char *host = peer.host;
  const int port = peer.port;
  const time_t start = time(nullptr);
  ws_diag_at("connect", "tcp_connect_start", peer);

  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  const PhaseTimer resolving;
  int ret = getaddrinfo(host, service, &hints, &raw);
  resolving.done(timings, &ConnectTimings::resolve_us);
  AddrinfoList list(raw);
  if (ret != 0 || !list) {
    const int err = ret == EAI_SYSTEM ? errno : 0;
    ws_diag_at("connect", "getaddrinfo_failed", peer, "ret=%d err=%s", ret, gai_strerror(ret));
    const ConnectFailure failure{.stage = NOSTR_WS_STAGE_RESOLVE, .system_error = err, .resolver_error = ret};
    const char *text = ret != 0 ? gai_strerror(ret) : "the name has no address";
    if (peer.is_proxy) {
      peer.report.fail(failure, "the proxy's name %s: %s", printable_host(host), text);
    } else {
      peer.report.fail(failure, "%s", text);
    }
    return -1;
  }

  int fd = -1;
  const PhaseTimer connecting;
  if (fallback_delay_ms > 0) {
    fd = race_addresses(list.get(), peer, start, fallback_delay_ms);
  } else {
    int addr_idx = 0;
    for (const addrinfo *ai = list.get(); ai != nullptr && fd < 0; ai = ai->ai_next) {
      ++addr_idx;
      fd = try_address(ai, peer, addr_idx, start);
    }
  }
  list.reset();
  connecting.done(timings, &ConnectTimings::tcp_us);

  if (fd >= 0) {
    ws_diag_at("connect", "tcp_connect_end", peer, "rc=0 elapsed_s=%ld", seconds_since(start));
    return fd;
  }
  ws_diag_at("connect", "tcp_connect_end", peer, "rc=-1 elapsed_s=%ld", seconds_since(start));
  return -1;
}

// Asks the proxy on fd for a tunnel to host:port. The lines name the
// proxy by host and port only: its URL may hold credentials.
bool open_tunnel(int fd, const ProxyConfig &proxy, const char *host, int port, ConnectReport &report) {
  ProxyOutcome outcome;
  const auto started = std::chrono::steady_clock::now();
  const bool open = proxy_open_tunnel(fd, proxy, host, port, outcome);
  const long elapsed_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  const bool bracket = proxy.host.find(':') != std::string::npos;
  if (open) {
    ws_diag("connect", "proxy_tunnel_open", "proxy=%s%s%s:%d kind=%s host=%s port=%d elapsed_ms=%ld",
            bracket ? "[" : "", proxy.host.c_str(), bracket ? "]" : "", proxy.port, proxy_kind_name(proxy.kind),
            printable_host(host), port, elapsed_ms);
    return true;
  }
  ws_diag("connect", "proxy_failed",
          "proxy=%s%s%s:%d kind=%s host=%s port=%d reason=%s reply=%d errno=%d elapsed_ms=%ld error=%s%s%s",
          bracket ? "[" : "", proxy.host.c_str(), bracket ? "]" : "", proxy.port, proxy_kind_name(proxy.kind),
          printable_host(host), port, proxy_failure_name(outcome.failure), outcome.reply_code, outcome.system_error,
          elapsed_ms, proxy_failure_text(outcome.failure), outcome.status_line.empty() ? "" : ": ",
          outcome.status_line.c_str());
  const bool http = proxy.kind == ProxyKind::kHttp;
  const ConnectFailure failure{
      .stage = NOSTR_WS_STAGE_PROXY,
      .system_error = outcome.system_error,
      .resolver_error = outcome.failure == ProxyFailure::kResolveFailed ? outcome.system_error : 0,
      .http_status = http && outcome.reply_code > 0 ? outcome.reply_code : 0};
  if (!http && outcome.reply_code > 0) {
    report.fail(failure, "%s (SOCKS5 reply %d)", proxy_failure_text(outcome.failure), outcome.reply_code);
  } else {
    report.fail(failure, "%s%s%s", proxy_failure_text(outcome.failure), outcome.status_line.empty() ? "" : ": ",
                outcome.status_line.c_str());
  }
  return false;
}

// Waits until the socket can take more bytes. False once the deadline has
// passed; true when it can, or when the wait was cut short or failed (the
// send that follows then reports).
bool wait_writable(int fd, Deadline deadline) {
  if (WaitClock::now() >= deadline) {
    return false;
  }
  (void)wait_for(fd, Want::kWrite, deadline);
  return true;
}

// Every send goes out without blocking, as the socket takes the bytes;
// when it takes no more, the wait for room ends at the deadline `limit`
// after that first wait. With the caller's own limit, what is left when the
// time is up stays unsent and the timeout is recorded; with the socket's,
// the result is a blocking send's under SO_SNDTIMEO: the count that left,
// else -1 with EAGAIN. `n` is the result of the first send, of all `len`
// bytes, with errno as it left it.
int tcp_send_rest(transport_ctx_t *ctx, const char *data, size_t len, ssize_t n, std::chrono::milliseconds limit,
                  bool callers_limit) {
  std::optional<Deadline> deadline;
  size_t done = 0;
  for (;;) {
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (done == len) {
        return static_cast<int>(done);
      }
      n = send(ctx->sock, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;
    }
    const int err = errno;
    const bool blocked = err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
    if (blocked) {
      if (!deadline) {
        deadline = deadline_in(limit);
      }
      if (wait_writable(ctx->sock, *deadline)) {
        n = send(ctx->sock, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        continue;
      }
    }
    if (callers_limit) {
      const int failed = blocked ? note_io_failure(ctx, IoFailure::kTimeout, ETIMEDOUT)
                                 : note_io_failure(ctx, IoFailure::kSystemError, err);
      return done > 0 ? static_cast<int>(done) : failed;
    }
    if (done > 0) {
      return static_cast<int>(done);
    }
    errno = blocked ? EAGAIN : err;
    return note_io_failure(ctx, is_timeout(errno) ? IoFailure::kTimeout : IoFailure::kSystemError, errno);
  }
}

// MSG_NOSIGNAL: a peer that has gone away gives EPIPE, not SIGPIPE.
int tcp_send(transport_ctx_t *ctx, const void *data, size_t len, int timeout_ms) {
  if (ctx->sock < 0) {
    return note_io_failure(ctx, IoFailure::kSystemError, EBADF);
  }
  // The socket usually takes the whole frame at once: the loop, its clock
  // and its waits are for when it does not.
  const ssize_t sent = send(ctx->sock, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0 && static_cast<size_t>(sent) == len) {
    return static_cast<int>(sent);
  }
  const char *bytes = static_cast<const char *>(data);
  if (timeout_ms > 0) {
    return tcp_send_rest(ctx, bytes, len, sent, std::chrono::milliseconds(timeout_ms), true);
  }
  return tcp_send_rest(ctx, bytes, len, sent, kSocketLimit, false);
}

// Reads what has arrived, and waits only when nothing has: on a busy stream
// the data is usually there already, and the wait would be a system call
// for nothing. Running out of the caller's own time is recorded as
// ETIMEDOUT, of the socket's limit as EAGAIN, the errno of a read under
// SO_RCVTIMEO.
int tcp_recv(transport_ctx_t *ctx, void *buf, size_t cap, int timeout_ms) {
  if (ctx->sock < 0) {
    return note_io_failure(ctx, IoFailure::kSystemError, EBADF);
  }
  const size_t want = cap < INT_MAX ? cap : INT_MAX;
  ssize_t got = recv(ctx->sock, buf, want, MSG_DONTWAIT);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    const bool callers_limit = timeout_ms > 0;
    const auto limit = callers_limit ? std::chrono::milliseconds(timeout_ms) : kSocketLimit;
    if (const int ready = wait_for(ctx->sock, Want::kRead, deadline_in(limit)); ready <= 0) {
      if (ready == 0) {
        errno = EAGAIN;
        return note_io_failure(ctx, IoFailure::kTimeout, callers_limit ? ETIMEDOUT : EAGAIN);
      }
      const int err = errno;
      return note_io_failure(ctx, is_timeout(err) ? IoFailure::kTimeout : IoFailure::kSystemError, err);
    }
    got = recv(ctx->sock, buf, want, MSG_DONTWAIT);
  }
  if (got == 0) {
    (void)note_io_failure(ctx, IoFailure::kEndOfStream, 0);
  } else if (got < 0) {
    const int err = errno;
    (void)note_io_failure(ctx, is_timeout(err) ? IoFailure::kTimeout : IoFailure::kSystemError, err);
    errno = err;
  }
  return static_cast<int>(got);
}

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

int note_io_failure(transport_ctx_t *ctx, IoFailure failure, int err) {
  ctx->io_failure = failure;
  ctx->io_errno = err;
  return -1;
}

bool is_timeout(int err) {
  // A signal that cut a wait short leaves the stream as a timeout does.
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

void transport_ctx_clear(transport_ctx_t &ctx) {
  ctx.sock = -1;
  ctx.ssl_ctx = nullptr;
  ctx.ssl = nullptr;
  ctx.tls_connected = 0;
  ctx.tls_failed = 0;
  ctx.bio_method = nullptr;
  ctx.io_failure = IoFailure::kNone;
  ctx.io_errno = 0;
}

int tcp_connect(transport_ctx_t *ctx, const ConnectParams &params) {
  ConnectReport &report = *params.report;
  if (params.proxy == nullptr) {
    ctx->sock = connect_host({params.host, params.port, report, false}, params.fallback_delay_ms, params.timings);
    return ctx->sock >= 0 ? 0 : -1;
  }
  const ProxyConfig &proxy = *params.proxy;
  // With a proxy, the resolve and TCP phases are those of the proxy's
  // address; the tunnel is a phase of its own.
  ctx->sock = connect_host({proxy.host.c_str(), proxy.port, report, true}, params.fallback_delay_ms, params.timings);
  if (ctx->sock < 0) {
    return -1;
  }
  const PhaseTimer tunnelling;
  const bool tunnel = open_tunnel(ctx->sock, proxy, params.host, params.port, report);
  tunnelling.done(params.timings, &ConnectTimings::proxy_us);
  if (!tunnel) {
    close(ctx->sock);
    ctx->sock = -1;
    return -1;
  }
  return 0;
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
