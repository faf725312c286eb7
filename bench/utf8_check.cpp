// The UTF-8 check alone, in memory: nanoseconds per text of the sizes the
// receive benchmark uses, for the stream of /recv (printable ASCII) and the
// relay events of /recvev. What run_utf8.py sets beside the receive's time.
//
//   bench_utf8_check <size>   one JSON line (the event pool has one size a process)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/relay_event_pool.h"
#include "nostr_websocket/utf8_check.h"

namespace {

// The text bench_server's /recv sends.
std::string payload_text(size_t size) {
  static const std::string pattern =
      "[\"EVENT\",\"sub\",{\"id\":\"5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36\","
      "\"kind\":1,\"content\":\"hello nostr\",\"tags\":[]}]";
  std::string out;
  while (out.size() < size) {
    out += pattern.substr(0, std::min(pattern.size(), size - out.size()));
  }
  return out;
}

// Median of several timed batches, in ns per text; the texts are taken in
// turn, as a stream of messages would bring them.
double ns_per_text(const std::vector<std::string> &texts) {
  size_t total = 0;
  for (const std::string &t : texts) {
    total += t.size();
  }
  const size_t per_batch = std::max<size_t>(1000, 200'000'000 / std::max<size_t>(total / texts.size(), 1) / 20);
  std::vector<double> batches;
  size_t valid = 0;
  for (int b = 0; b < 15; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < per_batch; ++i) {
      const std::string &t = texts[i % texts.size()];
      valid += nostr_ws_detail::utf8_valid({reinterpret_cast<const unsigned char *>(t.data()), t.size()}) ? 1 : 0;
    }
    const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - start;
    batches.push_back(took.count() / static_cast<double>(per_batch));
  }
  if (valid != per_batch * batches.size()) {
    std::fprintf(stderr, "bench_utf8_check: a text was refused\n");
    std::exit(1);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <size>\n", argv[0]);
    return 2;
  }
  const size_t size = static_cast<size_t>(std::atol(argv[1]));
  const std::vector<std::string> ascii = {payload_text(size)};
  size_t count = 0;
  const char *const *pool = bench_relay_event_pool(size, &count);
  const std::vector<std::string> events(pool, pool + count);
  std::printf("{\"size\": %zu, \"ascii_ns\": %.2f, \"events_ns\": %.2f}\n", size, ns_per_text(ascii),
              ns_per_text(events));
  return 0;
}
