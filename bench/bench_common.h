// Pieces shared by the benchmark's C++ programs: a byte stream over a TCP
// socket with optional TLS, the result line every client prints, and the
// usual arguments.
#ifndef NOSTR_WS_BENCH_COMMON_H
#define NOSTR_WS_BENCH_COMMON_H

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace bench {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's peak resident set in KiB. VmHWM starts afresh at exec,
// unlike getrusage's ru_maxrss, which keeps the launcher's peak.
inline long peak_rss_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  long kb = -1;
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kb = atol(line + 6);
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return kb;
}

[[noreturn]] inline void die(const char *what) {
  fprintf(stderr, "bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  exit(1);
}

// Every client idles this long between its connect and the timed phase.
// nostr_ws's handshake pauses 100 ms before reading the upgrade answer, and
// a core that has idled that long runs the next few tens of milliseconds
// measurably slower (as much as 40% for the 60 KB receive, seen on the
// ceiling itself); with the same pause everywhere, every client starts
// its timed phase from the same state.
inline void settle() {
  usleep(100000);
}

// User and system CPU time the process has used so far.
inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The one line a client prints: the runner parses it. cpu_s is the CPU
// time of the message phase (-1 when not measured).
inline void print_result(double seconds, long messages, long long payload_bytes, long long allocations,
                         double cpu_s = -1) {
  printf(
      "{\"seconds\": %.6f, \"messages\": %ld, \"bytes\": %lld, \"rss_kb\": %ld, \"allocs\": %lld, "
      "\"cpu_s\": %.6f}\n",
      seconds, messages, payload_bytes, peak_rss_kb(), allocations, cpu_s);
  fflush(stdout);
}

// A blocking byte stream: a connected socket, with a TLS session on top
// when `ssl` is set.
struct Stream {
  int fd = -1;
  SSL *ssl = nullptr;

  // Reads at most cap bytes; 0 at end of stream, -1 on error.
  long read_some(void *buf, size_t cap) {
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(cap));
      if (r > 0) {
        return r;
      }
      return SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
    for (;;) {
      ssize_t r = recv(fd, buf, cap, 0);
      if (r >= 0 || errno != EINTR) {
        return r;
      }
    }
  }

  bool write_all(const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    while (len > 0) {
      long n;
      if (ssl != nullptr) {
        int r = SSL_write(ssl, p, static_cast<int>(len > (1u << 30) ? (1u << 30) : len));
        n = r > 0 ? r : -1;
      } else {
        n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
          continue;
        }
      }
      if (n <= 0) {
        return false;
      }
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  void close_all() {
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ssl = nullptr;
    }
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
};

// The request target the benchmark server understands:
//   /recv?n=N&size=S     once the client has sent one text message ("go"), N unmasked
//                        text frames of S bytes; then it waits for the close
//   /recvz?n=N&size=S    as /recv, over permessage-deflate (context takeover):
//                        N compressed relay events of S bytes each
//   /send?n=N&size=S     it reads N messages, then answers one text frame "done"
//   /sendz?n=N&size=S    as /send, over permessage-deflate (context takeover): N relay
//                        events of S bytes (the pool's, in order), each inflated and
//                        checked; the answer is "done" only when all were right
//   /connect             the upgrade, then a close handshake
inline std::string target_for(const std::string &mode, long n, long size) {
  if (mode == "connect") {
    return "/connect";
  }
  return "/" + mode + "?n=" + std::to_string(n) + "&size=" + std::to_string(size);
}

struct Args {
  std::string mode;  // recv, recvz, send, sendz (the z ones compressed) or connect
  bool tls = false;
  std::string host;
  int port = 0;
  long n = 0;
  long size = 0;

  std::string url() const {
    return std::string(tls ? "wss://" : "ws://") + host + ":" + std::to_string(port) + target_for(mode, n, size);
  }
};

// <recv|recvz|send|sendz|connect> <ws|wss> <host> <port> <n> <size>
inline Args parse_args(int argc, char **argv, const char *program) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s <recv|recvz|send|sendz|connect> <ws|wss> <host> <port> <count> <size>\n", program);
    exit(2);
  }
  Args a;
  a.mode = argv[1];
  a.tls = std::string(argv[2]) == "wss";
  a.host = argv[3];
  a.port = atoi(argv[4]);
  a.n = atol(argv[5]);
  a.size = atol(argv[6]);
  if (a.mode != "recv" && a.mode != "recvz" && a.mode != "send" && a.mode != "sendz" && a.mode != "connect") {
    fprintf(stderr, "%s: unknown mode %s\n", program, argv[1]);
    exit(2);
  }
  return a;
}

}  // namespace bench

#endif  // NOSTR_WS_BENCH_COMMON_H
