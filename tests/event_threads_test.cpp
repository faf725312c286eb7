// Several threads checking and signing events at once, sharing the cache
// of checked events (small, so that entries are evicted and stored again
// while others look them up) and the library's secp256k1 contexts. Built
// under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

std::string sign(const std::string &content, unsigned char key_fill) {
  cJSON *event = cJSON_CreateObject();
  cJSON_AddNumberToObject(event, "kind", 1);
  cJSON_AddNumberToObject(event, "created_at", 1700000000);
  cJSON_AddItemToObject(event, "tags", cJSON_CreateArray());
  cJSON_AddStringToObject(event, "content", content.c_str());
  const unsigned char key[32] = {key_fill, 1, 2, 3};
  std::string text;
  if (nostr_event_sign(event, key) == NOSTR_WS_OK) {
    char *printed = cJSON_PrintUnformatted(event);
    text = printed;
    cJSON_free(printed);
  }
  cJSON_Delete(event);
  return text;
}

TEST(EventThreads, CheckAndSignAtOnceWithASharedCache) {
  ASSERT_EQ(nostr_event_cache_set_capacity(16), NOSTR_WS_OK);
  std::vector<std::string> events;
  for (int i = 0; i < 40; ++i) {
    events.push_back(sign("event " + std::to_string(i), 9));
    ASSERT_FALSE(events.back().empty());
  }
  const std::string forged = [&] {
    std::string f = events[0];
    f.replace(f.find("event 0"), 7, "event X");
    return f;
  }();
  // Of the same length as the genuine event, so that only the compare of
  // the whole text tells them apart from a kept one.
  const std::string same_length_forgery = [&] {
    std::string f = events[1];
    f.replace(f.find("event 1"), 7, "event 2");
    return f;
  }();
  const std::string spaced = " " + events[2];
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        for (size_t i = 0; i < events.size(); ++i) {
          const std::string &e = events[(i + static_cast<size_t>(t) * 7) % events.size()];
          wrong += nostr_event_verify(e.data(), e.size(), 0) != NOSTR_EVENT_VALID;
        }
        wrong += nostr_event_verify(forged.data(), forged.size(), 0) != NOSTR_EVENT_BAD_ID;
        wrong += nostr_event_verify(same_length_forgery.data(), same_length_forgery.size(), 0) != NOSTR_EVENT_BAD_ID;
        wrong += nostr_event_verify(spaced.data(), spaced.size(), 0) != NOSTR_EVENT_VALID;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      const std::string e = sign("signed in a thread " + std::to_string(i), static_cast<unsigned char>(i + 1));
      wrong += e.empty() || nostr_event_verify(e.data(), e.size(), 0) != NOSTR_EVENT_VALID;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      nostr_event_cache_stats_t stats = {};
      stats.size = sizeof stats;
      wrong += nostr_event_cache_get_stats(&stats) != NOSTR_WS_OK || stats.entries > stats.capacity;
      if (i % 5 == 4) {
        wrong += nostr_event_cache_set_capacity(16 + static_cast<size_t>(i)) != NOSTR_WS_OK;
      }
      std::this_thread::yield();
    }
  });
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
