#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

Step make(Step::Kind kind, std::string data = {}, std::size_t count = 0, int ms = -1) {
  Step s;
  s.kind = kind;
  s.data = std::move(data);
  s.count = count;
  s.ms = ms;
  return s;
}

std::string ssl_errors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty())
      out += "; ";
    out += buf;
  }
  return out.empty() ? std::string("(no OpenSSL error queued)") : out;
}

std::string errno_text(int err) {
  return std::string(std::strerror(err));
}

bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size())
    return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
    const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    if (a != b)
      return false;
  }
  return true;
}

std::string header_value(std::string_view request, std::string_view name) {
  std::size_t pos = request.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < request.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = request.find("\r\n", start);
    const std::string_view line = request.substr(start, end == std::string_view::npos ? end : end - start);
    if (iequals_prefix(line, name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
      return std::string(v);
    }
    pos = end;
  }
  return {};
}

void replace_all(std::string &text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The script failed; carries the message to the step loop.
struct StepFailure {
  std::string message;
};
// The server is being destroyed.
struct Stopped {};

}  // namespace

const char *to_string(PeerEnd end) {
  switch (end) {
    case PeerEnd::kOpen:
      return "open";
    case PeerEnd::kEof:
      return "eof";
    case PeerEnd::kReset:
      return "reset";
    case PeerEnd::kTlsCloseNotify:
      return "tls-close-notify";
    case PeerEnd::kTlsEofWithoutCloseNotify:
      return "tls-eof-without-close-notify";
    case PeerEnd::kError:
      return "error";
  }
  return "?";
}

std::string Step::describe() const {
  switch (kind) {
    case Kind::kReadRequest:
      return "read_request";
    case Kind::kAcceptHandshake:
      return "accept_handshake";
    case Kind::kSendWithAccept:
      return "send_with_accept";
    case Kind::kSend:
      return "send(" + std::to_string(data.size()) + " bytes)";
    case Kind::kSendRawTcp:
      return "send_raw_tcp(" + std::to_string(data.size()) + " bytes)";
    case Kind::kPause:
      return "pause(" + std::to_string(ms) + ")";
    case Kind::kIdle:
      return "idle(" + std::to_string(ms) + ")";
    case Kind::kHold:
      return "hold";
    case Kind::kReadBytes:
      return "read_bytes(" + std::to_string(count) + ")";
    case Kind::kReadFrames:
      return "read_frames(" + std::to_string(count) + ")";
    case Kind::kReadUntilEof:
      return "read_until_eof";
    case Kind::kShutdownWrite:
      return "shutdown_write";
    case Kind::kClose:
      return "close";
    case Kind::kReset:
      return "reset";
    case Kind::kTlsCloseNotify:
      return "tls_close_notify";
    case Kind::kAcceptNext:
      return "accept_next";
  }
  return "?";
}

Step read_request(int timeout_ms) {
  return make(Step::Kind::kReadRequest, {}, 0, timeout_ms);
}
Step accept_handshake(std::string extra_bytes) {
  return make(Step::Kind::kAcceptHandshake, std::move(extra_bytes));
}
Step send_with_accept(std::string text) {
  return make(Step::Kind::kSendWithAccept, std::move(text));
}
Step send(std::string bytes) {
  return make(Step::Kind::kSend, std::move(bytes));
}
Step send_raw_tcp(std::string bytes) {
  return make(Step::Kind::kSendRawTcp, std::move(bytes));
}
Step pause(int ms) {
  return make(Step::Kind::kPause, {}, 0, ms);
}
Step idle(int ms) {
  return make(Step::Kind::kIdle, {}, 0, ms);
}
Step hold(int timeout_ms) {
  return make(Step::Kind::kHold, {}, 0, timeout_ms);
}
Step read_bytes(std::size_t n, int timeout_ms) {
  return make(Step::Kind::kReadBytes, {}, n, timeout_ms);
}
Step read_frames(std::size_t n, int timeout_ms) {
  return make(Step::Kind::kReadFrames, {}, n, timeout_ms);
}
Step read_until_eof(int timeout_ms) {
  return make(Step::Kind::kReadUntilEof, {}, 0, timeout_ms);
}
Step shutdown_write() {
  return make(Step::Kind::kShutdownWrite);
}
Step close() {
  return make(Step::Kind::kClose);
}
Step reset() {
  return make(Step::Kind::kReset);
}
Step tls_close_notify() {
  return make(Step::Kind::kTlsCloseNotify);
}
Step tls_raw_close() {
  return make(Step::Kind::kClose);
}
Step accept_next(int timeout_ms) {
  return make(Step::Kind::kAcceptNext, {}, 0, timeout_ms);
}

struct ScriptedServer::Impl {
  ServerOptions options;
  std::vector<Step> script;
  std::vector<int> listeners;
  std::uint16_t port = 0;
  int wake[2] = {-1, -1};
  SSL_CTX *ctx = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<bool> released{false};
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  std::vector<ConnectionRecord> records;
  std::vector<std::string> errors;

  // The open connection (script thread only).
  int fd = -1;
  SSL *ssl = nullptr;
  std::size_t index = 0;   // into records
  std::size_t cursor = 0;  // bytes of received taken by steps
  bool request_read = false;

  ~Impl() {
    drop_connection();
    for (int l : listeners)
      ::close(l);
    for (int w : wake)
      if (w >= 0)
        ::close(w);
    SSL_CTX_free(ctx);
  }

  void setup() {
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
      throw std::runtime_error("pipe2: " + errno_text(errno));
    if (options.tls) {
      ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == nullptr)
        throw std::runtime_error("SSL_CTX_new: " + ssl_errors());
      if (SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(ctx) != 1) {
        throw std::runtime_error("TLS server certificate/key (" + options.cert_file + ", " + options.key_file +
                                 "): " + ssl_errors());
      }
      if (options.tls_max_version != 0)
        SSL_CTX_set_max_proto_version(ctx, options.tls_max_version);
    }
    listeners.push_back(listen_on(options.ipv6, 0));
    if (options.tls && !options.ipv6) {
      // "localhost" may resolve to ::1 as well: listen there on the same
      // port when it is free, so either address reaches this server.
      const int extra = listen_on(true, port, /*best_effort=*/true);
      if (extra >= 0)
        listeners.push_back(extra);
    }
  }

  int listen_on(bool v6, std::uint16_t want_port, bool best_effort = false) {
    const int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      if (best_effort)
        return -1;
      throw std::runtime_error("socket: " + errno_text(errno));
    }
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listener, so each connection has it from its first segment.
    if (options.receive_buffer > 0) {
      ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(want_port);
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(want_port);
      len = sizeof *a;
    }
    if (::bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(s, 16) != 0) {
      const int err = errno;
      ::close(s);
      if (best_effort)
        return -1;
      throw std::runtime_error(std::string("bind/listen on ") + (v6 ? "::1" : "127.0.0.1") + ": " + errno_text(err));
    }
    if (want_port == 0) {
      sockaddr_storage got{};
      socklen_t got_len = sizeof got;
      ::getsockname(s, reinterpret_cast<sockaddr *>(&got), &got_len);
      port = ntohs(got.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&got)->sin6_port
                                             : reinterpret_cast<sockaddr_in *>(&got)->sin_port);
    }
    return s;
  }

  // ---- waiting -----------------------------------------------------------

  Clock::time_point deadline_for(int ms) const {
    return Clock::now() + std::chrono::milliseconds(ms < 0 ? options.timeout_ms : ms);
  }

  // Waits for events on fds; returns the index of a ready fd or -1 at the
  // deadline. Throws Stopped when the server is being destroyed.
  int wait_any(const std::vector<int> &fds, short events, Clock::time_point deadline) {
    std::vector<pollfd> p;
    for (int f : fds)
      p.push_back({f, events, 0});
    p.push_back({wake[0], POLLIN, 0});
    for (;;) {
      if (stop.load())
        throw Stopped{};
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int r = ::poll(p.data(), p.size(), left <= 0 ? 0 : static_cast<int>(left));
      if (r < 0 && errno == EINTR)
        continue;
      if (stop.load() || p.back().revents != 0)
        throw Stopped{};
      for (std::size_t i = 0; i + 1 < p.size(); ++i)
        if (p[i].revents != 0)
          return static_cast<int>(i);
      if (left <= 0)
        return -1;
    }
  }

  void wait_fd(short events, Clock::time_point deadline, const char *what) {
    if (wait_any({fd}, events, deadline) < 0)
      throw StepFailure{std::string(what) + ": timed out"};
  }

  void sleep_ms(int ms) {
    if (ms <= 0)
      return;
    wait_any({}, 0, deadline_for(ms));
  }

  // ---- connection --------------------------------------------------------

  void drop_connection() {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  void accept_connection(int ms) {
    const auto deadline = deadline_for(ms);
    int s = -1;
    while (s < 0) {
      const int i = wait_any(listeners, POLLIN, deadline);
      if (i < 0)
        throw StepFailure{"accept: no client connected in time"};
      s = ::accept4(listeners[static_cast<std::size_t>(i)], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (s < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
        throw StepFailure{"accept: " + errno_text(errno)};
    }
    fd = s;
    if (options.nodelay) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      records.emplace_back();
      index = records.size() - 1;
    }
    cursor = 0;
    request_read = false;
    if (options.tls)
      tls_accept(deadline);
  }

  void tls_accept(Clock::time_point deadline) {
    ssl = SSL_new(ctx);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1)
      throw StepFailure{"SSL_new: " + ssl_errors()};
    ERR_clear_error();
    for (;;) {
      const int r = SSL_accept(ssl);
      if (r == 1)
        break;
      const int e = SSL_get_error(ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        wait_fd(POLLIN, deadline, "TLS handshake");
      } else if (e == SSL_ERROR_WANT_WRITE) {
        wait_fd(POLLOUT, deadline, "TLS handshake");
      } else {
        const int err = errno;
        std::string msg = "TLS handshake failed: ";
        msg += e == SSL_ERROR_SYSCALL ? "syscall (" + (err ? errno_text(err) : std::string("eof")) + ") " : "";
        throw StepFailure{msg + ssl_errors()};
      }
    }
    const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard<std::mutex> lock(mutex);
    records[index].tls_handshake_done = true;
    records[index].sni = sni != nullptr ? sni : "";
  }

  void ensure_connection() {
    if (fd < 0)
      accept_connection(-1);
  }

  // ---- reading -----------------------------------------------------------

  void set_peer_end(PeerEnd end) {
    std::lock_guard<std::mutex> lock(mutex);
    records[index].peer_end = end;
  }

  // Reads what is there (waiting until the deadline for something). Returns
  // true when bytes were added, false at the end of the stream (peer_end
  // set); throws StepFailure at the deadline (when wait is set) or on error.
  bool read_some(Clock::time_point deadline, const char *what, bool wait = true) {
    char buf[16384];
    for (;;) {
      std::size_t got = 0;
      if (ssl != nullptr) {
        ERR_clear_error();
        errno = 0;
        const int r = SSL_read_ex(ssl, buf, sizeof buf, &got);
        if (r != 1) {
          const int err = errno;
          const int e = SSL_get_error(ssl, 0);
          if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (!wait)
              return false;
            wait_fd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, what);
            continue;
          }
          if (e == SSL_ERROR_ZERO_RETURN) {
            set_peer_end(PeerEnd::kTlsCloseNotify);
            return false;
          }
          const unsigned long code = ERR_peek_error();
          if (e == SSL_ERROR_SYSCALL && err == ECONNRESET) {
            set_peer_end(PeerEnd::kReset);
          } else if ((e == SSL_ERROR_SYSCALL && err == 0) ||
                     (e == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)) {
            ERR_clear_error();
            set_peer_end(PeerEnd::kTlsEofWithoutCloseNotify);
          } else {
            set_peer_end(PeerEnd::kError);
            throw StepFailure{std::string(what) + ": TLS read failed: " + ssl_errors()};
          }
          return false;
        }
      } else {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r < 0) {
          if (errno == EINTR)
            continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait)
              return false;
            wait_fd(POLLIN, deadline, what);
            continue;
          }
          if (errno == ECONNRESET) {
            set_peer_end(PeerEnd::kReset);
            return false;
          }
          set_peer_end(PeerEnd::kError);
          throw StepFailure{std::string(what) + ": recv: " + errno_text(errno)};
        }
        if (r == 0) {
          set_peer_end(PeerEnd::kEof);
          return false;
        }
        got = static_cast<std::size_t>(r);
      }
      std::lock_guard<std::mutex> lock(mutex);
      records[index].received.append(buf, got);
      return true;
    }
  }

  std::string received_copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return records[index].received;
  }

  bool peer_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return records[index].peer_end != PeerEnd::kOpen;
  }

  // Reads until pred(received) gives a cursor position, which it returns.
  template <typename Pred>
  std::size_t read_until(int ms, const char *what, Pred pred) {
    const auto deadline = deadline_for(ms);
    for (;;) {
      if (auto pos = pred(received_copy()))
        return *pos;
      if (peer_closed() || !read_some(deadline, what)) {
        if (auto pos = pred(received_copy()))
          return *pos;
        throw StepFailure{std::string(what) + ": client ended the connection (" + to_string(record_peer_end()) + ")"};
      }
    }
  }

  PeerEnd record_peer_end() {
    std::lock_guard<std::mutex> lock(mutex);
    return records[index].peer_end;
  }

  void do_read_request(int ms) {
    const std::size_t end = read_until(ms, "read_request", [&](const std::string &r) -> std::optional<std::size_t> {
      const std::size_t p = r.find("\r\n\r\n", cursor);
      if (p == std::string::npos)
        return std::nullopt;
      return p + 4;
    });
    std::lock_guard<std::mutex> lock(mutex);
    ConnectionRecord &rec = records[index];
    rec.request = rec.received.substr(cursor, end - cursor);
    rec.key = header_value(rec.request, "Sec-WebSocket-Key");
    rec.request_end = end;
    cursor = end;
    request_read = true;
  }

  // ---- writing -----------------------------------------------------------

  void write_all(std::string_view data, bool raw, Clock::time_point deadline) {
    while (!data.empty()) {
      if (ssl != nullptr && !raw) {
        std::size_t done_bytes = 0;
        ERR_clear_error();
        const int r = SSL_write_ex(ssl, data.data(), data.size(), &done_bytes);
        if (r == 1) {
          data.remove_prefix(done_bytes);
          continue;
        }
        const int e = SSL_get_error(ssl, 0);
        if (e == SSL_ERROR_WANT_WRITE) {
          wait_fd(POLLOUT, deadline, "write");
        } else if (e == SSL_ERROR_WANT_READ) {
          wait_fd(POLLIN, deadline, "write");
        } else {
          throw StepFailure{"TLS write failed: " + ssl_errors()};
        }
      } else {
        const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_fd(POLLOUT, deadline, "write");
        } else if (errno != EINTR) {
          throw StepFailure{"send: " + errno_text(errno)};
        }
      }
    }
  }

  void write_split(std::string_view data, const Step &step, bool raw = false) {
    const Split split = step.split ? *step.split : options.split;
    const auto deadline = deadline_for(-1);
    if (split.kind == Split::Kind::kWhole || split.chunk == 0) {
      write_all(data, raw, deadline);
      return;
    }
    while (!data.empty()) {
      const std::size_t n = std::min(split.chunk, data.size());
      write_all(data.substr(0, n), raw, deadline_for(-1));
      data.remove_prefix(n);
      if (!data.empty())
        sleep_ms(split.pause_ms);
    }
  }

  // ---- steps -------------------------------------------------------------

  void run_step(const Step &step) {
    using K = Step::Kind;
    if (step.kind == K::kPause) {
      sleep_ms(step.ms);
      return;
    }
    if (step.kind == K::kAcceptNext) {
      if (fd >= 0)
        close_gracefully();
      accept_connection(step.ms);
      return;
    }
    ensure_connection();
    switch (step.kind) {
      case K::kReadRequest:
        do_read_request(step.ms);
        break;
      case K::kAcceptHandshake:
      case K::kSendWithAccept: {
        if (!request_read)
          do_read_request(-1);
        std::string k;
        {
          std::lock_guard<std::mutex> lock(mutex);
          k = records[index].key;
        }
        std::string text;
        if (step.kind == K::kAcceptHandshake) {
          text =
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: " +
              websocket_accept(k) + "\r\n\r\n" + step.data;
        } else {
          text = step.data;
          replace_all(text, "{accept}", websocket_accept(k));
          replace_all(text, "{key}", k);
        }
        write_split(text, step);
        break;
      }
      case K::kSend:
        write_split(step.data, step);
        break;
      case K::kSendRawTcp:
        write_split(step.data, step, /*raw=*/true);
        break;
      case K::kIdle:
        sleep_ms(step.ms);
        break;
      case K::kHold: {
        const auto deadline = deadline_for(step.ms);
        while (!released.load()) {
          if (Clock::now() >= deadline)
            throw StepFailure{"hold: not released in time"};
          sleep_ms(5);
        }
        break;
      }
      case K::kReadBytes:
        cursor = read_until(step.ms, "read_bytes", [&](const std::string &r) -> std::optional<std::size_t> {
          if (r.size() < cursor + step.count)
            return std::nullopt;
          return cursor + step.count;
        });
        break;
      case K::kReadFrames:
        cursor = read_until(step.ms, "read_frames", [&](const std::string &r) -> std::optional<std::size_t> {
          std::string_view rest = std::string_view(r).substr(cursor);
          std::size_t pos = cursor;
          for (std::size_t i = 0; i < step.count; ++i) {
            auto f = parse_frame(rest);
            if (!f)
              return std::nullopt;
            rest.remove_prefix(f->raw.size());
            pos += f->raw.size();
          }
          return pos;
        });
        break;
      case K::kReadUntilEof: {
        const auto deadline = deadline_for(step.ms);
        while (!peer_closed() && read_some(deadline, "read_until_eof")) {
        }
        cursor = received_copy().size();
        break;
      }
      case K::kShutdownWrite:
        ::shutdown(fd, SHUT_WR);
        break;
      case K::kClose:
        close_gracefully();
        break;
      case K::kReset: {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        drop_connection();
        break;
      }
      case K::kTlsCloseNotify: {
        if (ssl == nullptr)
          throw StepFailure{"tls_close_notify: not a TLS connection"};
        const auto deadline = deadline_for(-1);
        for (;;) {
          ERR_clear_error();
          const int r = SSL_shutdown(ssl);
          if (r >= 0)
            break;  // 0: our alert is sent, theirs not awaited
          const int e = SSL_get_error(ssl, r);
          if (e == SSL_ERROR_WANT_WRITE) {
            wait_fd(POLLOUT, deadline, "tls_close_notify");
          } else if (e == SSL_ERROR_WANT_READ) {
            wait_fd(POLLIN, deadline, "tls_close_notify");
          } else {
            throw StepFailure{"tls_close_notify: " + ssl_errors()};
          }
        }
        break;
      }
      case K::kPause:
      case K::kAcceptNext:
        break;
    }
  }

  // Takes in what is already readable, then closes.
  void close_gracefully() {
    if (fd < 0)
      return;
    try {
      while (!peer_closed() && read_some(Clock::now(), "close", /*wait=*/false)) {
      }
    } catch (const StepFailure &) {
    }
    drop_connection();
  }

  void fail(std::size_t step_index, const std::string &message) {
    std::lock_guard<std::mutex> lock(mutex);
    errors.push_back("step " + std::to_string(step_index) + " (" + script[step_index].describe() + "): " + message);
  }

  void run() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      bool ok = true;
      for (std::size_t i = 0; i < script.size() && ok; ++i) {
        try {
          run_step(script[i]);
        } catch (const StepFailure &f) {
          fail(i, f.message);
          ok = false;
        }
      }
      if (ok && fd >= 0) {
        // Keep the connection until the client closes it.
        try {
          const auto deadline = deadline_for(options.final_wait_ms);
          while (!peer_closed() && read_some(deadline, "final wait")) {
          }
        } catch (const StepFailure &) {
        }
      }
    } catch (const Stopped &) {
    }
    drop_connection();
    ERR_clear_error();
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    cv.notify_all();
  }
};

ScriptedServer::ScriptedServer(std::vector<Step> script, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->script = std::move(script);
  impl_->setup();
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

ScriptedServer::~ScriptedServer() {
  impl_->stop.store(true);
  const char c = 'x';
  [[maybe_unused]] const ssize_t n = ::write(impl_->wake[1], &c, 1);
  if (impl_->thread.joinable())
    impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const {
  return impl_->port;
}

std::string ScriptedServer::url(std::string_view path) const {
  const std::string p = std::to_string(impl_->port);
  std::string host = impl_->options.ipv6 ? "[::1]" : impl_->options.tls ? "localhost" : "127.0.0.1";
  return std::string(impl_->options.tls ? "wss://" : "ws://") + host + ":" + p + std::string(path);
}

bool ScriptedServer::wait_done(int timeout_ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!impl_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return impl_->finished; })) {
    return false;
  }
  lock.unlock();
  if (impl_->thread.joinable())
    impl_->thread.join();
  return true;
}

void ScriptedServer::release() {
  impl_->released.store(true);
}

bool ScriptedServer::done() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->finished;
}

std::size_t ScriptedServer::connection_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records.size();
}

ConnectionRecord ScriptedServer::record(std::size_t connection) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return connection < impl_->records.size() ? impl_->records[connection] : ConnectionRecord{};
}

std::string ScriptedServer::received(std::size_t connection) const {
  return record(connection).received;
}
std::string ScriptedServer::request(std::size_t connection) const {
  return record(connection).request;
}
std::string ScriptedServer::key(std::size_t connection) const {
  return record(connection).key;
}
PeerEnd ScriptedServer::peer_end(std::size_t connection) const {
  return record(connection).peer_end;
}

std::vector<ParsedFrame> ScriptedServer::client_frames(std::size_t connection) const {
  const ConnectionRecord r = record(connection);
  return parse_frames(std::string_view(r.received).substr(r.request_end));
}

std::vector<std::string> ScriptedServer::errors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->errors;
}

}  // namespace testsupport
