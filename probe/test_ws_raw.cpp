// test_ws_raw <relay_url> <pubkey_hex> [limit]
//
// Subscribes to one author's recent events on a relay and counts them until
// the relay reports the end of its stored events (EOSE), answers CLOSED,
// hands back an empty message, or 35 seconds have passed. Exit status 0
// only when EOSE arrived.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string_view>

#include <cjson/cJSON.h>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

constexpr int kDefaultLimit = 10;
constexpr int kKinds[] = {0, 1, 3, 6, 10000, 10002, 30023};
constexpr size_t kBufferBytes = 262144;
constexpr size_t kReceiveCapacity = kBufferBytes - 1;
constexpr int kReceiveTimeoutMs = 2000;
constexpr double kDeadlineSeconds = 35;
constexpr int kProgressEvery = 50;

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

struct TextDeleter {
  void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, TextDeleter>;

// Adds item to object under key, or to an array when key is null; false
// when item is null (an allocation failed).
bool add(cJSON *parent, const char *key, cJSON *item) {
  if (item == nullptr) {
    return false;
  }
  return key != nullptr ? cJSON_AddItemToObject(parent, key, item) : cJSON_AddItemToArray(parent, item);
}

// ["REQ","test_raw",{"authors":[pubkey],"kinds":[...],"limit":limit,"until":now}]
// printed compactly; null when memory runs out.
Text build_request(const char *pubkey, int limit) {
  Json req(cJSON_CreateArray());
  if (!req || !add(req.get(), nullptr, cJSON_CreateString("REQ")) ||
      !add(req.get(), nullptr, cJSON_CreateString("test_raw"))) {
    return nullptr;
  }
  cJSON *filter = cJSON_CreateObject();
  if (!add(req.get(), nullptr, filter)) {
    return nullptr;
  }
  cJSON *authors = cJSON_CreateArray();
  if (!add(filter, "authors", authors) || !add(authors, nullptr, cJSON_CreateString(pubkey))) {
    return nullptr;
  }
  cJSON *kinds = cJSON_CreateArray();
  if (!add(filter, "kinds", kinds)) {
    return nullptr;
  }
  for (int kind : kKinds) {
    if (!add(kinds, nullptr, cJSON_CreateNumber(static_cast<double>(kind)))) {
      return nullptr;
    }
  }
  if (!add(filter, "limit", cJSON_CreateNumber(static_cast<double>(limit))) ||
      !add(filter, "until", cJSON_CreateNumber(static_cast<double>(time(nullptr))))) {
    return nullptr;
  }
  return Text(cJSON_PrintUnformatted(req.get()));
}

struct Tally {
  int event_count = 0;
  bool eose_received = false;
};

// Acts on one relay message; true when the loop should end.
bool classify(const char *message, Tally &tally) {
  Json parsed(cJSON_Parse(message));
  if (!cJSON_IsArray(parsed.get())) {
    return false;
  }
  const cJSON *first = cJSON_GetArrayItem(parsed.get(), 0);
  if (!cJSON_IsString(first)) {
    return false;
  }
  const std::string_view type = first->valuestring;
  if (type == "EVENT") {
    if (++tally.event_count % kProgressEvery == 0) {
      printf("  >>> %d events so far\n", tally.event_count);
    }
  } else if (type == "EOSE") {
    tally.eose_received = true;
    printf("  >>> EOSE received! total events=%d\n", tally.event_count);
    return true;
  } else if (type == "NOTICE") {
    const cJSON *text = cJSON_GetArrayItem(parsed.get(), 1);
    if (text == nullptr) {
      printf("  >>> NOTICE: ?\n");
    } else if (cJSON_IsString(text)) {
      printf("  >>> NOTICE: %s\n", text->valuestring);
    } else {
      Text shown(cJSON_PrintUnformatted(text));
      printf("  >>> NOTICE: %s\n", shown ? shown.get() : "?");
    }
  } else if (type == "CLOSED") {
    printf("  >>> CLOSED\n");
    return true;
  } else if (type == "AUTH") {
    printf("  >>> AUTH challenge received\n");
  }
  return false;
}

// True when the receive failed because the connection is gone: the peer
// ended it, a socket call or the TLS session failed, or the stream lost its
// place. A timeout, a dropped oversized message and a refused frame leave
// the loop going.
bool connection_gone(const nostr_ws_client_t *ws) {
  switch (nostr_ws_last_failure(ws)) {
    case NOSTR_WS_FAILURE_END_OF_STREAM:
    case NOSTR_WS_FAILURE_CONNECTION_ERROR:
    case NOSTR_WS_FAILURE_READ_OUT_OF_STEP:
    case NOSTR_WS_FAILURE_TLS_FATAL:
      return true;
    default:
      return false;
  }
}

Tally receive_loop(nostr_ws_client_t *ws, char *buffer) {
  Tally tally;
  const time_t start = time(nullptr);
  printf("\n--- Receiving messages ---\n");
  fflush(stdout);
  for (;;) {
    double elapsed = difftime(time(nullptr), start);
    if (elapsed > kDeadlineSeconds) {
      printf("[%.0fs] *** 35s total timeout reached ***\n", elapsed);
      break;
    }
    printf("[%.0fs] calling nostr_ws_receive (timeout=2000ms)...\n", elapsed);
    fflush(stdout);
    int len = nostr_ws_receive(ws, buffer, kReceiveCapacity, kReceiveTimeoutMs);
    elapsed = difftime(time(nullptr), start);
    if (len < 0) {
      printf("[%.0fs] nostr_ws_receive returned %d (error/timeout)\n", elapsed, len);
      fflush(stdout);
      if (connection_gone(ws)) {
        break;  // every later receive would fail at once, until the deadline
      }
      continue;
    }
    if (len == 0) {
      printf("[%.0fs] nostr_ws_receive returned 0 (connection closed)\n", elapsed);
      break;
    }
    buffer[len] = '\0';
    printf("[%.0fs] received %d bytes: %.200s\n", elapsed, len, buffer);
    fflush(stdout);
    if (classify(buffer, tally)) {
      break;
    }
  }
  printf("\n=== RESULTS ===\n");
  printf("Events: %d\n", tally.event_count);
  printf("EOSE:   %s\n", tally.eose_received ? "YES" : "NO");
  printf("Elapsed: %.0fs\n", difftime(time(nullptr), start));
  return tally;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "Usage: %s <relay_url> <pubkey_hex> [limit]\n", argv[0]);
    return 1;
  }
  const char *relay_url = argv[1];
  const char *pubkey = argv[2];
  const int limit = argc > 3 ? atoi(argv[3]) : kDefaultLimit;

  printf("Connecting to %s ...\n", relay_url);
  fflush(stdout);
  nostr_ws_client_t *ws = nostr_ws_connect(relay_url);
  if (ws == nullptr) {
    printf("FAILED to connect\n");
    return 1;
  }
  printf("Connected!\n");
  fflush(stdout);

  Text req_str = build_request(pubkey, limit);
  if (!req_str) {
    fprintf(stderr, "out of memory while building the request\n");
    nostr_ws_close(ws);
    return 1;
  }
  printf("Sending REQ: %.200s...\n", req_str.get());
  fflush(stdout);
  int send_ret = nostr_ws_send_text(ws, req_str.get());
  printf("send_text returned: %d\n", send_ret);
  fflush(stdout);
  req_str.reset();

  static char buffer[kBufferBytes];
  Tally tally = receive_loop(ws, buffer);
  nostr_ws_close(ws);
  return tally.eose_received ? 0 : 1;
}
