// The log sink: delivery rules, level clamping, truncation, user data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

struct Delivered {
  int level;
  std::string tag;
  std::string message;
  void *user_data;
};
std::vector<Delivered> g_delivered;

void record(int level, const char *tag, const char *message, void *user_data) {
  g_delivered.push_back({level, tag, message, user_data});
}

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    g_delivered.clear();
    nostr_set_log_callback(nullptr, nullptr);
    nostr_set_log_level(1);
  }
  void TearDown() override { nostr_set_log_callback(nullptr, nullptr); }
};

TEST_F(LogSink, NothingIsDeliveredWithoutACallback) {
  nostr_log_emitf(5, "t", "x");
  nostr_set_log_callback(record, nullptr);
  nostr_set_log_callback(nullptr, &g_delivered);  // null callback with user data: off
  nostr_log_emitf(5, "t", "x");
  EXPECT_TRUE(g_delivered.empty());
}

TEST_F(LogSink, LevelsAgainstTheMinimum) {
  struct Case {
    uint32_t minimum;  // as handed to nostr_set_log_level
    int level;
    bool delivered;
  };
  const Case cases[] = {
      {1, 1, true},
      {1, 5, true},
      {1, 6, true},
      {1, 0, false},
      {1, -1, false},
      {0, 1, true},
      {3, 2, false},
      {3, 3, true},
      {6, 4, false},  // the first minimum above 5 is clamped to 5 too
      {6, 5, true},
      {9, 4, false},
      {9, 5, true},
      {5, 6, true},
      {5, 4, false},
      {static_cast<uint32_t>(-1), 4, false},  // -1 arrives as a big value: 5
      {static_cast<uint32_t>(-1), 5, true},
  };
  nostr_set_log_callback(record, nullptr);
  for (const Case &c : cases) {
    g_delivered.clear();
    nostr_set_log_level(c.minimum);
    nostr_log_emitf(c.level, "t", "m");
    EXPECT_EQ(g_delivered.size(), c.delivered ? 1u : 0u) << "minimum " << c.minimum << " level " << c.level;
    if (c.delivered && !g_delivered.empty()) {
      EXPECT_EQ(g_delivered[0].level, c.level);  // the clamp applies to the minimum only
    }
  }
  g_delivered.clear();
  nostr_set_log_level(1);
  nostr_log_emitf(9, "t", "m");
  ASSERT_EQ(g_delivered.size(), 1u);
  EXPECT_EQ(g_delivered[0].level, 9);
}

TEST_F(LogSink, MessagesAreCutAt4095Characters) {
  nostr_set_log_callback(record, nullptr);
  for (size_t len : {size_t{4095}, size_t{4096}, size_t{5000}}) {
    g_delivered.clear();
    std::string text(len, 'a');
    text.back() = 'z';
    nostr_log_emitf(1, "t", "%s", text.c_str());
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_EQ(g_delivered[0].message, text.substr(0, 4095)) << len;
  }
}

TEST_F(LogSink, TagFormatAndUserData) {
  int first = 0, second = 0;
  nostr_set_log_callback(record, &first);
  nostr_log_emitf(2, nullptr, "a%d", 1);
  nostr_log_emitf(2, "", "b");
  nostr_log_emitf(2, "websocket", nullptr);  // a null format delivers nothing
  nostr_set_log_callback(record, &second);
  nostr_log_emitf(2, "websocket", "%s:%d", "relay", 7447);
  ASSERT_EQ(g_delivered.size(), 3u);
  EXPECT_EQ(g_delivered[0].tag, "unknown");
  EXPECT_EQ(g_delivered[0].message, "a1");
  EXPECT_EQ(g_delivered[0].user_data, &first);
  EXPECT_EQ(g_delivered[1].tag, "");
  EXPECT_EQ(g_delivered[2].message, "relay:7447");
  EXPECT_EQ(g_delivered[2].user_data, &second);
}

// Two pairs swapped with each other and with NULL while other threads log:
// each callback must get its own user data, and NULL must never be called
// (that would end the process).
struct PairCheck {
  std::atomic<long> delivered{0};
  std::atomic<long> foreign{0};
};
PairCheck g_check_a, g_check_b;

void callback_a(int, const char *, const char *, void *user_data) {
  g_check_a.delivered.fetch_add(1, std::memory_order_relaxed);
  if (user_data != &g_check_a) {
    g_check_a.foreign.fetch_add(1, std::memory_order_relaxed);
  }
}
void callback_b(int, const char *, const char *, void *user_data) {
  g_check_b.delivered.fetch_add(1, std::memory_order_relaxed);
  if (user_data != &g_check_b) {
    g_check_b.foreign.fetch_add(1, std::memory_order_relaxed);
  }
}

// One thread swaps the pairs (and the level, and NULL when asked) while
// four others log.
void swap_while_logging(bool with_null) {
  std::atomic<bool> done{false};
  std::atomic<bool> swapping{false};
  std::thread swapper([&] {
    int other = 0;
    for (uint32_t i = 0; !done.load(); ++i) {
      nostr_set_log_callback(callback_a, &g_check_a);
      swapping = true;
      nostr_set_log_level(i % 6);
      nostr_set_log_callback(callback_b, &g_check_b);
      if (with_null) {
        nostr_set_log_callback(nullptr, &other);
      }
    }
  });
  // A message long enough that formatting takes a while: the time between
  // the sink's first look at the pair and the call.
  const std::string text(300, 'x');
  std::vector<std::thread> emitters;
  // On a machine with few cores the swapper may not run at all before the
  // emitters are through: they start once it has, and go on until both
  // pairs were seen (within a bound).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto both_seen = [] { return g_check_a.delivered.load() > 0 && g_check_b.delivered.load() > 0; };
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&] {
      while (!swapping.load()) {
        std::this_thread::yield();
      }
      for (int i = 0; i < 16000 || (!both_seen() && std::chrono::steady_clock::now() < give_up); ++i) {
        nostr_log_emitf(5, "websocket", "SEND %s:%d: %s", "relay", i, text.c_str());
      }
    });
  }
  for (std::thread &emitter : emitters) {
    emitter.join();
  }
  done = true;
  swapper.join();
  EXPECT_EQ(g_check_a.foreign.load(), 0) << "of " << g_check_a.delivered.load();
  EXPECT_EQ(g_check_b.foreign.load(), 0) << "of " << g_check_b.delivered.load();
  EXPECT_GT(g_check_a.delivered.load(), 0);
  EXPECT_GT(g_check_b.delivered.load(), 0);
}

TEST_F(LogSink, PairsSwappedWhileOtherThreadsLogStayWhole) {
  swap_while_logging(false);
}

TEST_F(LogSink, NullInstalledWhileOtherThreadsLogIsNeverCalled) {
  swap_while_logging(true);
}

// A callback may make logging calls, the setters included, without
// deadlock; the thread that replaced the pair never calls the old one again.
int g_nested_calls = 0;
void replaces_itself(int, const char *, const char *, void *) {
  ++g_nested_calls;
  nostr_set_log_callback(record, nullptr);
  nostr_log_emitf(1, "inner", "from the callback");
}

TEST_F(LogSink, CallbackMayReplaceItselfAndLog) {
  g_nested_calls = 0;  // counted afresh when the case runs again in this process
  nostr_set_log_callback(replaces_itself, nullptr);
  nostr_log_emitf(1, "outer", "first");
  nostr_log_emitf(1, "outer", "second");
  EXPECT_EQ(g_nested_calls, 1);
  ASSERT_EQ(g_delivered.size(), 2u);
  EXPECT_EQ(g_delivered[0].message, "from the callback");
  EXPECT_EQ(g_delivered[1].message, "second");
}

}  // namespace
