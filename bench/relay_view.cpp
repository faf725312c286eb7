// The relay message benchmark: what it costs to learn what a relay sent.
//
// bench_relay_view parse [rounds] [workload]
//   In memory, on pools of real-shaped relay messages (EVENTs of 360 B and
//   2 KB, OKs, EOSEs): nostr_parse_relay_view against
//   nostr_parse_relay_message (the cJSON tree, then freed) and simdjson's
//   DOM parser (reused, input padded beforehand, the type word read). The
//   parsers alternate within each round; one JSON line per workload and
//   parser with the median over the rounds, and for each peer the median
//   of its per-round ratio to the view (a round's parsers run within
//   milliseconds of each other, so load from elsewhere moves them alike).
//
// bench_relay_view count <view|tree|simdjson> <workload> <passes>
//   One parser alone over one pool, `passes` times: run under callgrind
//   with two different pass counts, the difference is its instructions per
//   message without the process start and the pool's making.
//
// bench_relay_view recv <none|view|parse> <host> <port> <count> <size>
//   Over ws:// from bench_server's /recvev stream of relay events: receive
//   alone, receive and view, receive and nostr_parse_relay_message; every
//   message must be an EVENT. One JSON line like the other clients'.
//
// Cycles are the process's user-space CPU cycles (perf_event_open), or TSC
// ticks of the timed phase where the kernel or the machine does not allow
// counting ("counter" says which).
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "bench/bench_common.h"
#include "bench/relay_events.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

// ---- Cycle counting

class CycleCounter {
 public:
  CycleCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_CPU_CYCLES;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~CycleCounter() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  CycleCounter(const CycleCounter &) = delete;
  CycleCounter &operator=(const CycleCounter &) = delete;

  const char *name() const { return fd_ >= 0 ? "cpu cycles" : "tsc ticks"; }
  uint64_t now() const {
    uint64_t value = 0;
    if (fd_ >= 0 && read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return value;
    }
    return __rdtsc();
  }

 private:
  int fd_ = -1;
};

// ---- The messages

struct Workload {
  const char *key;
  const char *label;
  std::vector<std::string> messages;
};

// 128 different messages of each kind: enough that no branch predictor
// learns them, few enough (256 KB of the largest) to stay in cache, as a
// message just received is.
std::vector<Workload> workloads() {
  constexpr size_t kPool = 128;
  std::vector<Workload> out;
  out.push_back({"event360", "EVENT, 360 B", bench::relay_event_pool(kPool, 360)});
  out.push_back({"event2k", "EVENT, 2 KB (8 p tags)", bench::relay_event_pool(kPool, 2048)});
  bench::Rng rng{42};
  Workload ok{"ok", "OK, accepted or duplicate", {}};
  Workload eose{"eose", "EOSE", {}};
  for (size_t i = 0; i < kPool; ++i) {
    ok.messages.push_back("[\"OK\",\"" + bench::hex(rng, 64) + "\"," +
                          (i % 2 == 0 ? "true,\"\"]" : "false,\"duplicate: already have this event\"]"));
    eose.messages.push_back("[\"EOSE\",\"feed-" + std::to_string(i % 97) + "\"]");
  }
  out.push_back(std::move(ok));
  out.push_back(std::move(eose));
  return out;
}

// ---- The parsers: each returns something from the message, so that no
// work can be left out.

struct ViewParser {
  size_t run(const std::string &m) const {
    nostr_relay_view_t view;
    view.size = sizeof view;
    if (nostr_parse_relay_view(m.data(), m.size(), &view) != 0) {
      bench::die("view refused a message");
    }
    return static_cast<size_t>(view.type) + view.subscription_id.len + view.event.len;
  }
};

struct TreeParser {
  size_t run(const std::string &m) const {
    char *type = nullptr;
    cJSON *tree = nullptr;
    if (nostr_parse_relay_message(m.c_str(), &type, &tree) != 0) {
      bench::die("nostr_parse_relay_message refused a message");
    }
    const size_t got = strlen(type) + static_cast<size_t>(cJSON_GetArraySize(tree));
    free(type);
    cJSON_Delete(tree);
    return got;
  }
};

struct SimdjsonParser {
  mutable simdjson::dom::parser parser;
  size_t run(const simdjson::padded_string &m) const {
    simdjson::dom::element doc;
    std::string_view type;
    if (parser.parse(m).get(doc) != simdjson::SUCCESS || doc.at(0).get_string().get(type) != simdjson::SUCCESS) {
      bench::die("simdjson refused a message");
    }
    return type.size() + doc.get_array().size();
  }
};

struct Measurement {
  double ns_per_message;
  double cycles_per_message;
};

template <typename Parser, typename Message>
Measurement measure(const Parser &parser, const std::vector<Message> &messages, size_t passes,
                    const CycleCounter &cycles, size_t &sink) {
  const double start = bench::now_seconds();
  const uint64_t c0 = cycles.now();
  for (size_t pass = 0; pass < passes; ++pass) {
    for (const Message &m : messages) {
      sink += parser.run(m);
    }
  }
  const uint64_t c1 = cycles.now();
  const double seconds = bench::now_seconds() - start;
  const double count = static_cast<double>(passes * messages.size());
  return {seconds * 1e9 / count, static_cast<double>(c1 - c0) / count};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each workload's messages as simdjson wants them: padded, copied once.
std::vector<simdjson::padded_string> padded_copies(const Workload &w) {
  std::vector<simdjson::padded_string> padded;
  for (const std::string &m : w.messages) {
    padded.emplace_back(m);
  }
  return padded;
}

int run_count(std::string_view parser, std::string_view key, long passes) {
  for (const Workload &w : workloads()) {
    if (w.key != key) {
      continue;
    }
    const std::vector<simdjson::padded_string> padded = padded_copies(w);
    size_t sink = 0;
    for (long pass = 0; pass < passes; ++pass) {
      if (parser == "view") {
        for (const std::string &m : w.messages) {
          sink += ViewParser{}.run(m);
        }
      } else if (parser == "tree") {
        for (const std::string &m : w.messages) {
          sink += TreeParser{}.run(m);
        }
      } else if (parser == "simdjson") {
        static SimdjsonParser simd;
        for (const simdjson::padded_string &m : padded) {
          sink += simd.run(m);
        }
      } else {
        bench::die("parser must be view, tree or simdjson");
      }
    }
    printf("{\"workload\": \"%s\", \"parser\": \"%.*s\", \"messages\": %zu, \"sink\": %zu}\n", w.key,
           static_cast<int>(parser.size()), parser.data(), static_cast<size_t>(passes) * w.messages.size(), sink);
    return 0;
  }
  bench::die("no such workload");
  return 2;
}

int run_parse(int rounds, std::string_view only) {
  const CycleCounter cycles;
  const ViewParser view;
  const TreeParser tree;
  const SimdjsonParser simd;
  size_t sink = 0;
  for (const Workload &w : workloads()) {
    if (!only.empty() && only != w.key) {
      continue;
    }
    const std::vector<simdjson::padded_string> padded = padded_copies(w);
    size_t bytes = 0;
    for (const std::string &m : w.messages) {
      bytes += m.size();
    }
    const double mean_bytes = static_cast<double>(bytes) / static_cast<double>(w.messages.size());
    // A few milliseconds of the fastest parser and about 20 ms of the
    // slowest per round: short turns, so that the parsers of one round run
    // under the same load from elsewhere on the machine.
    const size_t passes =
        std::max<size_t>(1, static_cast<size_t>(50e6 / (mean_bytes * static_cast<double>(w.messages.size()) * 4)));
    const char *names[] = {"view", "nostr_parse_relay_message", "simdjson dom"};
    std::vector<double> ns[3], cyc[3];
    for (int r = 0; r < rounds; ++r) {
      for (int k = 0; k < 3; ++k) {
        const int which = (k + r) % 3;  // each parser goes first in turn
        const Measurement m = which == 0   ? measure(view, w.messages, passes, cycles, sink)
                              : which == 1 ? measure(tree, w.messages, passes, cycles, sink)
                                           : measure(simd, padded, passes, cycles, sink);
        ns[which].push_back(m.ns_per_message);
        cyc[which].push_back(m.cycles_per_message);
      }
    }
    for (int k = 0; k < 3; ++k) {
      const double n = median(ns[k]);
      std::vector<double> against_view;  // this parser's time over the view's, round by round
      for (int r = 0; r < rounds; ++r) {
        against_view.push_back(ns[k][static_cast<size_t>(r)] / ns[0][static_cast<size_t>(r)]);
      }
      printf(
          "{\"workload\": \"%s\", \"label\": \"%s\", \"parser\": \"%s\", \"bytes\": %.1f, \"ns\": %.2f, "
          "\"ns_min\": %.2f, \"ns_max\": %.2f, \"messages_per_s\": %.0f, \"cycles_per_byte\": %.3f, "
          "\"counter\": \"%s\", \"messages\": %zu, \"rounds\": %d, \"over_view\": %.3f}\n",
          w.key, w.label, names[k], mean_bytes, n, *std::min_element(ns[k].begin(), ns[k].end()),
          *std::max_element(ns[k].begin(), ns[k].end()), 1e9 / n, median(cyc[k]) / mean_bytes, cycles.name(),
          passes * w.messages.size(), rounds, median(against_view));
    }
    fflush(stdout);
  }
  fprintf(stderr, "(%zu)\n", sink);
  return 0;
}

// ---- Over the wire

int run_recv(const char *how, const char *host, const char *port, long n, long size) {
  const std::string mode = how;
  if (mode != "none" && mode != "view" && mode != "parse") {
    bench::die("mode must be none, view or parse");
  }
  const std::string url =
      std::string("ws://") + host + ":" + port + "/recvev?n=" + std::to_string(n) + "&size=" + std::to_string(size);
  std::vector<char> buffer(262144);
  nostr_ws_client_t *c = nostr_ws_connect(url.c_str());
  if (c == nullptr) {
    bench::die("connect failed");
  }
  usleep(100000);  // the same idle before the timed phase as every client (bench_common.h)
  const CycleCounter cycles;
  const double cpu_before = bench::cpu_seconds();
  const uint64_t c0 = cycles.now();
  const double start = bench::now_seconds();
  if (nostr_ws_send_text(c, "go") != 0) {
    bench::die("request for the stream not sent");
  }
  long long bytes = 0;
  for (long i = 0; i < n; ++i) {
    const int got = nostr_ws_receive(c, buffer.data(), buffer.size(), 5000);
    if (got != size) {
      bench::die("receive failed");
    }
    bytes += got;
    if (mode == "view") {
      nostr_relay_view_t view;
      view.size = sizeof view;
      if (nostr_parse_relay_view(buffer.data(), static_cast<size_t>(got), &view) != 0 ||
          view.type != NOSTR_RELAY_MSG_EVENT) {
        bench::die("not an EVENT");
      }
    } else if (mode == "parse") {
      char *type = nullptr;
      cJSON *tree = nullptr;
      if (nostr_parse_relay_message(buffer.data(), &type, &tree) != 0 || strcmp(type, "EVENT") != 0) {
        bench::die("not an EVENT");
      }
      free(type);
      cJSON_Delete(tree);
    }
  }
  const double seconds = bench::now_seconds() - start;
  const uint64_t c1 = cycles.now();
  const double cpu = bench::cpu_seconds() - cpu_before;
  nostr_ws_close(c);
  printf(
      "{\"seconds\": %.6f, \"messages\": %ld, \"bytes\": %lld, \"cpu_s\": %.6f, \"cycles\": %llu, "
      "\"counter\": \"%s\"}\n",
      seconds, n, bytes, cpu, static_cast<unsigned long long>(c1 - c0), cycles.name());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "parse") {
    return run_parse(argc >= 3 ? atoi(argv[2]) : 21, argc >= 4 ? argv[3] : "");
  }
  if (argc == 5 && std::string_view(argv[1]) == "count") {
    return run_count(argv[2], argv[3], atol(argv[4]));
  }
  if (argc == 7 && std::string_view(argv[1]) == "recv") {
    return run_recv(argv[2], argv[3], argv[4], atol(argv[5]), atol(argv[6]));
  }
  fprintf(stderr,
          "usage: %s parse [rounds] [event360|event2k|ok|eose]\n"
          "       %s count <view|tree|simdjson> <event360|event2k|ok|eose> <passes>\n"
          "       %s recv <none|view|parse> <host> <port> <count> <size>\n",
          argv[0], argv[0], argv[0]);
  return 2;
}
