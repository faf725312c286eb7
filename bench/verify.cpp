// Event checks: nostr_event_verify against libsecp256k1 alone on the same
// events (the ceiling: key parse and signature verification of bytes
// decoded beforehand), the id alone (nostr_event_check_id) against plain
// SHA-256 of the serialized text (OpenSSL's SHA256), and a repeat answered
// by the cache of checked events (the very bytes checked before, and a copy
// with its members in another order).
//
//   bench_verify <rounds> <pool file prefix>
//     Writes the pools of signed events to <prefix>-360.jsonl and
//     <prefix>-2048.jsonl (one event per line, for nostr-tools on node) and
//     one JSON line per (size, mode, round) on stdout.
//
//   bench_verify count <id|sha256|cached|cached-reordered> <size> <passes>
//     One check alone over the pool, for callgrind.
//
//   bench_verify recv <view|verify|cached> <host> <port> <count> <size>
//     Over ws:// from bench_server's /recvsig stream of signed relay
//     events: receive and view, receive, view and nostr_event_verify with
//     the cache off, or with the cache on (the stream repeats a pool of
//     1024 events, so all but the first 1024 are repeats, as when the same
//     events come from several relays). One JSON line.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kPool = 128;
constexpr double kSecondsPerMode = 0.4;

struct Event {
  std::string text;        // the event object as a relay sends it
  std::string reordered;   // the same event, its members in reverse order
  std::string serialized;  // its NIP-01 serialization
  unsigned char id[32], pubkey[32], sig[64];
};

void decode_hex(const std::string &hex, unsigned char *out) {
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
}

std::string member(cJSON *event, const char *name) {
  return cJSON_GetObjectItem(event, name)->valuestring;
}

// Signed events of about `size` bytes: text notes, with p tags at 2 KB.
std::vector<Event> pool(size_t size) {
  static const char *const words[] = {"gm", "nostr", "relay", "zap", "coffee", "bitcoin", "keys", "feed"};
  std::vector<Event> events;
  for (size_t i = 0; i < kPool; ++i) {
    cJSON *e = cJSON_CreateObject();
    cJSON_AddNumberToObject(e, "kind", 1);
    cJSON_AddNumberToObject(e, "created_at", static_cast<double>(1734000000 + i * 7));
    cJSON *tags = cJSON_AddArrayToObject(e, "tags");
    for (size_t t = 0; size >= 1024 && t < 8; ++t) {
      const char *tag[2] = {"p", "3bf0c63fcb93463407af97a5e5ee64fa883d107ef9e558472c4eb9aaaefa459d"};
      cJSON_AddItemToArray(tags, cJSON_CreateStringArray(tag, 2));
    }
    const std::string base_len = [&] {
      cJSON *probe = cJSON_Duplicate(e, 1);
      cJSON_AddStringToObject(probe, "content", "");
      char *t = cJSON_PrintUnformatted(probe);
      std::string s = t;
      free(t);
      cJSON_Delete(probe);
      return s;
    }();
    // id, pubkey and sig with their names and quotes add 64 + 64 + 128 + 31.
    const size_t overhead = base_len.size() + 64 + 64 + 128 + 31;
    std::string content;
    for (size_t w = i; content.size() + overhead < size; ++w) {
      content += words[w % 8];
      content += w % 11 == 0 ? "\n" : " ";
    }
    content.resize(size > overhead ? size - overhead : 0);
    cJSON_AddStringToObject(e, "content", content.c_str());
    const unsigned char key[32] = {7, static_cast<unsigned char>(i)};
    if (nostr_event_sign(e, key) != NOSTR_WS_OK) {
      std::abort();
    }
    Event ev;
    char *printed = cJSON_PrintUnformatted(e);
    ev.text = printed;
    free(printed);
    cJSON *reversed = cJSON_CreateObject();
    // cJSON's first child's prev is the last child.
    for (cJSON *m = e->child != nullptr ? e->child->prev : nullptr; m != nullptr;
         m = m == e->child ? nullptr : m->prev) {
      cJSON_AddItemToObject(reversed, m->string, cJSON_Duplicate(m, 1));
    }
    printed = cJSON_PrintUnformatted(reversed);
    ev.reordered = printed;
    free(printed);
    cJSON_Delete(reversed);
    char *tags_text = cJSON_PrintUnformatted(cJSON_GetObjectItem(e, "tags"));
    char *content_text = cJSON_PrintUnformatted(cJSON_GetObjectItem(e, "content"));
    ev.serialized = "[0,\"" + member(e, "pubkey") + "\"," + std::to_string(1734000000 + i * 7) + ",1," + tags_text +
                    "," + content_text + "]";
    free(tags_text);
    free(content_text);
    decode_hex(member(e, "id"), ev.id);
    decode_hex(member(e, "pubkey"), ev.pubkey);
    decode_hex(member(e, "sig"), ev.sig);
    cJSON_Delete(e);
    if (nostr_event_check_id(ev.text.data(), ev.text.size()) != NOSTR_EVENT_VALID ||
        nostr_event_check_id(ev.reordered.data(), ev.reordered.size()) != NOSTR_EVENT_VALID ||
        ev.reordered == ev.text) {
      std::fprintf(stderr, "the serialization of the pool does not give its id\n");
      std::abort();
    }
    unsigned char digest[32];
    SHA256(reinterpret_cast<const unsigned char *>(ev.serialized.data()), ev.serialized.size(), digest);
    if (std::memcmp(digest, ev.id, 32) != 0) {
      std::fprintf(stderr, "the pool's serialized text is not the one hashed\n");
      std::abort();
    }
    events.push_back(std::move(ev));
  }
  return events;
}

// Runs one pass over the pool until the time is up: ns per event and the
// number of failures seen (which must be 0).
template <typename F>
void measure(const char *mode, size_t size, int round, const std::vector<Event> &events, size_t bytes_per_pass,
             F &&check) {
  size_t passes = 0;
  long failures = 0;
  const Clock::time_point start = Clock::now();
  double seconds = 0;
  do {
    for (const Event &e : events) {
      failures += check(e) ? 0 : 1;
    }
    ++passes;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < kSecondsPerMode);
  const double n = static_cast<double>(passes * events.size());
  std::printf(
      "{\"size\":%zu,\"mode\":\"%s\",\"round\":%d,\"ns_per_event\":%.2f,\"per_second\":%.1f,\"gb_per_s\":%.4f,"
      "\"failures\":%ld}\n",
      size, mode, round, seconds * 1e9 / n, n / seconds, static_cast<double>(passes * bytes_per_pass) / seconds / 1e9,
      failures);
  std::fflush(stdout);
}

// One check alone over the pool, `passes` times, for callgrind: two runs of
// different pass counts, the difference is its instructions per event
// without the process start and the pool's making.
int run_count(const std::string &mode, size_t size, long passes) {
  const std::vector<Event> events = pool(size);
  if (mode == "cached" || mode == "cached-reordered") {
    nostr_event_cache_set_capacity(4096);
    for (const Event &e : events) {
      nostr_event_verify(e.text.data(), e.text.size(), 0);
    }
  }
  long failures = 0;
  for (long pass = 0; pass < passes; ++pass) {
    for (const Event &e : events) {
      bool ok = false;
      if (mode == "id") {
        ok = nostr_event_check_id(e.text.data(), e.text.size()) == NOSTR_EVENT_VALID;
      } else if (mode == "sha256") {
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char *>(e.serialized.data()), e.serialized.size(), digest);
        ok = digest[0] == e.id[0];
      } else if (mode == "cached") {
        ok = nostr_event_verify(e.text.data(), e.text.size(), 0) == NOSTR_EVENT_VALID;
      } else if (mode == "cached-reordered") {
        ok = nostr_event_verify(e.reordered.data(), e.reordered.size(), 0) == NOSTR_EVENT_VALID;
      } else {
        std::fprintf(stderr, "mode must be id, sha256, cached or cached-reordered\n");
        return 2;
      }
      failures += ok ? 0 : 1;
    }
  }
  return failures == 0 ? 0 : 1;
}

int run_recv(const std::string &mode, const char *host, const char *port, long n, long size) {
  if (mode != "view" && mode != "verify" && mode != "cached") {
    bench::die("mode must be view, verify or cached");
  }
  const unsigned flags = mode == "cached" ? 0 : NOSTR_EVENT_VERIFY_NO_CACHE;
  nostr_event_cache_set_capacity(8192);
  const std::string url =
      std::string("ws://") + host + ":" + port + "/recvsig?n=" + std::to_string(n) + "&size=" + std::to_string(size);
  std::vector<char> buffer(262144);
  nostr_ws_client_t *c = nostr_ws_connect(url.c_str());
  if (c == nullptr) {
    bench::die("connect failed");
  }
  usleep(100000);  // the same idle before the timed phase as every client (bench_common.h)
  const double start = bench::now_seconds();
  if (nostr_ws_send_text(c, "go") != 0) {
    bench::die("request for the stream not sent");
  }
  long failures = 0;
  for (long i = 0; i < n; ++i) {
    const int got = nostr_ws_receive(c, buffer.data(), buffer.size(), 5000);
    if (got <= 0) {
      bench::die("receive failed");
    }
    nostr_relay_view_t view;
    view.size = sizeof view;
    if (nostr_parse_relay_view(buffer.data(), static_cast<size_t>(got), &view) != 0 ||
        view.type != NOSTR_RELAY_MSG_EVENT) {
      bench::die("not an EVENT");
    }
    if (mode != "view") {
      failures += nostr_event_verify(view.event.data, view.event.len, flags) != NOSTR_EVENT_VALID;
    }
  }
  const double seconds = bench::now_seconds() - start;
  nostr_ws_close(c);
  std::printf(
      "{\"size\":%ld,\"mode\":\"recv-%s\",\"messages\":%ld,\"seconds\":%.6f,\"per_second\":%.1f,"
      "\"failures\":%ld}\n",
      size, mode.c_str(), n, seconds, static_cast<double>(n) / seconds, failures);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 7 && std::string(argv[1]) == "recv") {
    return run_recv(argv[2], argv[3], argv[4], std::atol(argv[5]), std::atol(argv[6]));
  }
  if (argc == 5 && std::string(argv[1]) == "count") {
    return run_count(argv[2], static_cast<size_t>(std::atol(argv[3])), std::atol(argv[4]));
  }
  if (argc != 3) {
    std::fprintf(
        stderr,
        "usage: %s <rounds> <pool file prefix>\n       %s count <id|sha256|cached|cached-reordered> <size> <passes>\n"
        "       %s recv <view|verify|cached> <host> <port> <count> <size>\n",
        argv[0], argv[0], argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  const secp256k1_context *context = secp256k1_context_static;
  for (const size_t size : {size_t{360}, size_t{2048}}) {
    const std::vector<Event> events = pool(size);
    std::ofstream file(std::string(argv[2]) + "-" + std::to_string(size) + ".jsonl");
    size_t serialized_bytes = 0;
    for (const Event &e : events) {
      file << e.text << "\n";
      serialized_bytes += e.serialized.size();
    }
    file.close();
    for (int round = 0; round < rounds; ++round) {
      measure("verify", size, round, events, serialized_bytes, [](const Event &e) {
        return nostr_event_verify(e.text.data(), e.text.size(), NOSTR_EVENT_VERIFY_NO_CACHE) == NOSTR_EVENT_VALID;
      });
      measure("secp256k1", size, round, events, serialized_bytes, [context](const Event &e) {
        secp256k1_xonly_pubkey key;
        return secp256k1_xonly_pubkey_parse(context, &key, e.pubkey) == 1 &&
               secp256k1_schnorrsig_verify(context, e.sig, e.id, 32, &key) == 1;
      });
      measure("id", size, round, events, serialized_bytes,
              [](const Event &e) { return nostr_event_check_id(e.text.data(), e.text.size()) == NOSTR_EVENT_VALID; });
      measure("sha256", size, round, events, serialized_bytes, [](const Event &e) {
        unsigned char digest[32];
        SHA256(reinterpret_cast<const unsigned char *>(e.serialized.data()), e.serialized.size(), digest);
        return digest[0] == e.id[0];
      });
      nostr_event_cache_set_capacity(4096);
      for (const Event &e : events) {
        nostr_event_verify(e.text.data(), e.text.size(), 0);
      }
      measure("cached", size, round, events, serialized_bytes,
              [](const Event &e) { return nostr_event_verify(e.text.data(), e.text.size(), 0) == NOSTR_EVENT_VALID; });
      measure("cached-reordered", size, round, events, serialized_bytes, [](const Event &e) {
        return nostr_event_verify(e.reordered.data(), e.reordered.size(), 0) == NOSTR_EVENT_VALID;
      });
    }
  }
  return 0;
}
