// The idle-handle measurement both idle programs share: worker threads open
// connections and keep them, and the process's resident set before and
// after says what one idle connection costs.
//
// <program> <ws|wss|wsz> <host> <port> <count> [threads]
//   ws   plain connections, wss TLS, wsz plain with permessage-deflate.
// Every connection asks for one 2 KB message with a 300-byte text and reads
// it (so buffers, and for wsz the compressor and the inflater, have been
// used once), then idles (nostr_ws: in a receive that times out after 50 ms,
// as a program waiting for the next message). Each worker opens and closes one connection
// before the baseline, so that threads, arenas and the library's one-time
// state are in it. Prints one JSON line.
#ifndef NOSTR_WS_BENCH_IDLE_COMMON_H
#define NOSTR_WS_BENCH_IDLE_COMMON_H

#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"

namespace bench {

// The size of the message each connection reads before it idles.
constexpr long kIdleMessageBytes = 2048;

struct IdleArgs {
  std::string kind;  // ws, wss or wsz
  std::string host;
  int port = 0;
  long count = 0;
  int threads = 16;

  bool tls() const { return kind == "wss"; }
  bool deflate() const { return kind == "wsz"; }
  std::string target() const {
    return std::string(deflate() ? "/recvz" : "/recv") + "?n=1&size=" + std::to_string(kIdleMessageBytes);
  }
  std::string url() const { return (tls() ? "wss://" : "ws://") + host + ":" + std::to_string(port) + target(); }
};

inline IdleArgs parse_idle_args(int argc, char **argv, const char *program) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s <ws|wss|wsz> <host> <port> <count> [threads]\n", program);
    exit(2);
  }
  IdleArgs a;
  a.kind = argv[1];
  a.host = argv[2];
  a.port = atoi(argv[3]);
  a.count = atol(argv[4]);
  if (argc == 6) {
    a.threads = atoi(argv[5]);
  }
  if ((a.kind != "ws" && a.kind != "wss" && a.kind != "wsz") || a.count <= 0 || a.threads <= 0) {
    fprintf(stderr, "%s: bad arguments\n", program);
    exit(2);
  }
  return a;
}

// The request every connection sends: about what a REQ for a feed weighs.
inline std::string idle_request_text() {
  std::string text = "[\"REQ\",\"idle\",{\"kinds\":[1],\"limit\":1,\"authors\":[\"";
  while (text.size() < 296) {
    text += "0123456789abcdef";
  }
  text.resize(296);
  return text + "\"]}]";
}

// The resident set now, in KiB.
inline long rss_kb() {
  FILE *f = fopen("/proc/self/status", "r");
  long kb = -1;
  char line[256];
  while (f != nullptr && fgets(line, sizeof line, f) != nullptr) {
    if (strncmp(line, "VmRSS:", 6) == 0) {
      kb = atol(line + 6);
    }
  }
  if (f != nullptr) {
    fclose(f);
  }
  return kb;
}

// One open connection, whatever the client's type; its destructor closes it.
using IdleHandle = std::shared_ptr<void>;

// open(args) returns a connection that has read its message, or null.
inline int run_idle(const IdleArgs &a, const std::function<IdleHandle(const IdleArgs &)> &open) {
  std::vector<std::vector<IdleHandle>> held(static_cast<size_t>(a.threads));
  std::barrier sync(a.threads + 1);
  std::atomic<bool> failed = false;
  std::vector<std::thread> workers;
  for (int t = 0; t < a.threads; ++t) {
    workers.emplace_back([&, t] {
      bool ok = open(a) != nullptr;  // the warm-up connection, closed at once
      sync.arrive_and_wait();        // baseline
      sync.arrive_and_wait();
      for (long i = t; ok && i < a.count; i += a.threads) {
        IdleHandle h = open(a);
        ok = h != nullptr;
        held[static_cast<size_t>(t)].push_back(std::move(h));
      }
      if (!ok) {
        failed = true;
      }
      sync.arrive_and_wait();  // measured
      sync.arrive_and_wait();  // released
      held[static_cast<size_t>(t)].clear();
    });
  }
  sync.arrive_and_wait();
  const long base_kb = rss_kb();
  const double cpu_before = cpu_seconds();
  const double start = now_seconds();
  sync.arrive_and_wait();
  sync.arrive_and_wait();
  const double seconds = now_seconds() - start;
  const double cpu = cpu_seconds() - cpu_before;
  const long held_kb = rss_kb();
  sync.arrive_and_wait();
  for (auto &w : workers) {
    w.join();
  }
  if (failed) {
    fprintf(stderr, "idle: a connection failed\n");
    return 1;
  }
  printf(
      "{\"kind\": \"%s\", \"count\": %ld, \"base_rss_kb\": %ld, \"rss_kb\": %ld, \"bytes_per_handle\": %.0f, "
      "\"connect_cpu_ms\": %.3f, \"seconds\": %.3f}\n",
      a.kind.c_str(), a.count, base_kb, held_kb, static_cast<double>(held_kb - base_kb) * 1024.0 / a.count,
      cpu * 1000.0 / a.count, seconds);
  return 0;
}

}  // namespace bench

#endif  // NOSTR_WS_BENCH_IDLE_COMMON_H
