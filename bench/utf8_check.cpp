// The UTF-8 check alone, in memory: nanoseconds per text of the sizes the
// receive benchmark uses, for the stream of /recv (printable ASCII), the
// relay events of /recvev (ASCII too), and those events with words of their
// content swapped for accented letters, CJK and emoji of the same length.
// What run_utf8.py sets beside the receive's time.
//
// Two figures a text set: the check as a pass of its own over the text
// (what a frame read straight into the caller's buffer, or inflated, gets),
// and what checking by the copy out of the read-ahead adds to that copy
// (copy_and_feed less memcpy, timed in alternate batches).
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
#include "nostr_websocket/ws/utf8_check.h"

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

// The event with words of its text swapped for non-ASCII ones as long.
std::string non_ascii_event(std::string event) {
  static const std::pair<std::string, std::string> swaps[] = {
      {"the ", "\xE6\x97\xA5 "},               // CJK
      {"and ", "\xC3\xA9t "},                  // an accented letter
      {"zap ", "\xF0\x9F\x98\x80"},            // an emoji
      {"coffee", "caf\xC3\xA9 "},              // accented, in a word
      {"music ", "\xE9\x9F\xB3\xE6\xA5\xBD"},  // CJK
  };
  for (const auto &[from, to] : swaps) {
    for (size_t at = event.find(from); at != std::string::npos; at = event.find(from, at + to.size())) {
      event.replace(at, from.size(), to);
    }
  }
  return event;
}

using Clock = std::chrono::steady_clock;

template <typename Body>
double batch_ns(size_t per_batch, Body body) {
  const auto start = Clock::now();
  for (size_t i = 0; i < per_batch; ++i) {
    body(i);
  }
  const std::chrono::duration<double, std::nano> took = Clock::now() - start;
  return took.count() / static_cast<double>(per_batch);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const unsigned char *bytes(const std::string &t) {
  return reinterpret_cast<const unsigned char *>(t.data());
}

struct Costs {
  double check_ns;       // the check as a pass of its own
  double copy_added_ns;  // copy_and_feed less memcpy
};

// Medians of 15 batches of each, the texts taken in turn, as a stream of
// messages would bring them.
Costs costs_of(const std::vector<std::string> &texts) {
  size_t total = 0;
  size_t longest = 0;
  for (const std::string &t : texts) {
    total += t.size();
    longest = std::max(longest, t.size());
  }
  const size_t per_batch = std::max<size_t>(1000, 200'000'000 / std::max<size_t>(total / texts.size(), 1) / 20);
  std::vector<unsigned char> dest(longest);
  std::vector<double> check;
  std::vector<double> added;
  size_t valid = 0;
  for (int b = 0; b < 15; ++b) {
    check.push_back(batch_ns(per_batch, [&](size_t i) {
      const std::string &t = texts[i % texts.size()];
      valid += nostr_ws_detail::utf8_valid({bytes(t), t.size()}) ? 1 : 0;
    }));
    const double copy = batch_ns(per_batch, [&](size_t i) {
      const std::string &t = texts[i % texts.size()];
      memcpy(dest.data(), t.data(), t.size());
      asm volatile("" : : "r"(dest.data()) : "memory");
    });
    const double copied_and_checked = batch_ns(per_batch, [&](size_t i) {
      const std::string &t = texts[i % texts.size()];
      nostr_ws_detail::Utf8Check c;
      valid += c.copy_and_feed(dest.data(), {bytes(t), t.size()}) && c.finish() ? 1 : 0;
      asm volatile("" : : "r"(dest.data()) : "memory");
    });
    added.push_back(copied_and_checked - copy);
  }
  if (valid != 2 * per_batch * check.size()) {
    std::fprintf(stderr, "bench_utf8_check: a text was refused\n");
    std::exit(1);
  }
  return {median(check), median(added)};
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
  std::vector<std::string> mixed;
  size_t non_ascii = 0;
  for (const std::string &e : events) {
    mixed.push_back(non_ascii_event(e));
    non_ascii += static_cast<size_t>(std::count_if(mixed.back().begin(), mixed.back().end(),
                                                   [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }));
  }
  const Costs a = costs_of(ascii);
  const Costs e = costs_of(events);
  const Costs m = costs_of(mixed);
  std::printf(
      "{\"size\": %zu, \"ascii_ns\": %.2f, \"ascii_copy_ns\": %.2f, \"events_ns\": %.2f, \"events_copy_ns\": %.2f, "
      "\"mixed_ns\": %.2f, \"mixed_copy_ns\": %.2f, \"mixed_non_ascii_share\": %.3f}\n",
      size, a.check_ns, a.copy_added_ns, e.check_ns, e.copy_added_ns, m.check_ns, m.copy_added_ns,
      static_cast<double>(non_ascii) / static_cast<double>(count * size));
  return 0;
}
