// Relay events of one author, each of an exact size, the shape a relay's
// answer to a REQ has: fresh random ids and signatures, a varying text, p
// tags on the larger ones. Shared by the loopback server's streams, the
// compressed send's clients and the relay message benchmark.
#ifndef NOSTR_WS_BENCH_RELAY_EVENTS_H
#define NOSTR_WS_BENCH_RELAY_EVENTS_H

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace bench {

struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
};

inline std::string hex(Rng &rng, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n, '0');
  for (char &c : out) {
    c = digits[rng.next() & 15];
  }
  return out;
}

inline std::string relay_event(Rng &rng, const std::string &pubkey, const std::vector<std::string> &follows,
                               size_t size, size_t i) {
  static const char *const words[] = {
      "the",       "relay",  "sends",   "notes",  "about",   "bitcoin", "and",     "nostr",   "today",  "with",
      "friends",   "who",    "zap",     "every",  "good",    "post",    "gm",      "pura",    "vida",   "I",
      "think",     "we",     "should",  "build",  "more",    "open",    "tools",   "for",     "people", "that",
      "can't",     "be",     "stopped", "by",     "anyone",  "coffee",  "morning", "running", "code",   "review",
      "lightning", "wallet", "keys",    "signed", "events",  "client",  "feed",    "thread",  "reply",  "photo",
      "market",    "price",  "fees",    "block",  "mempool", "weekend", "music",   "podcast", "meetup", "conference"};
  std::string tags;
  // Larger events carry p tags, drawn from the author's follows.
  for (size_t t = 0; size >= 1024 && t < 8; ++t) {
    tags += std::string(t == 0 ? "" : ",") + "[\"p\",\"" + follows[rng.next() % follows.size()] + "\"]";
  }
  std::string head = "[\"EVENT\",\"sub1\",{\"id\":\"" + hex(rng, 64) + "\",\"pubkey\":\"" + pubkey +
                     "\",\"created_at\":" + std::to_string(1734000000 + i * 7) + ",\"kind\":1,\"tags\":[" + tags +
                     "],\"content\":\"";
  std::string tail = "\",\"sig\":\"" + hex(rng, 128) + "\"}]";
  std::string content;
  while (head.size() + content.size() + tail.size() < size) {
    content += words[rng.next() % std::size(words)];
    content += rng.next() % 9 == 0 ? ". " : " ";
  }
  content.resize(size > head.size() + tail.size() ? size - head.size() - tail.size() : 0);
  return head + content + tail;
}

// How many different events the loopback server's streams repeat, and the
// compressed send's clients send.
inline constexpr size_t kEventPoolSize = 1024;

// A pool of `count` events of `size` bytes, the same for every caller.
inline std::vector<std::string> relay_event_pool(size_t count, size_t size) {
  Rng rng{0x9E3779B97F4A7C15ull};
  const std::string pubkey = hex(rng, 64);
  std::vector<std::string> follows;
  for (int i = 0; i < 64; ++i) {
    follows.push_back(hex(rng, 64));
  }
  std::vector<std::string> pool;
  for (size_t i = 0; i < count; ++i) {
    pool.push_back(relay_event(rng, pubkey, follows, size, i));
  }
  return pool;
}

}  // namespace bench

#endif
