// Several threads, each with its own ws:// or wss:// handle, exchanging text
// frames with the log level at 5, while another thread swaps the log
// callback between two pairs, NULL and back, and changes the level. Built
// also under ThreadSanitizer, which must stay silent: the log sink, the
// diagnostics switch and the TLS initialisation are shared by all threads,
// and the first connects of the process start at the same moment.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

constexpr int kThreads = 4;
constexpr int kMessages = 100;  // each way, per connection

struct Tally {
  std::atomic<long> delivered{0};
  std::atomic<long> foreign{0};
};
Tally g_tally_a, g_tally_b;

void count(Tally &own, void *user_data) {
  own.delivered.fetch_add(1, std::memory_order_relaxed);
  if (user_data != &own) {
    own.foreign.fetch_add(1, std::memory_order_relaxed);
  }
}
void callback_a(int, const char *, const char *, void *user_data) {
  count(g_tally_a, user_data);
}
void callback_b(int, const char *, const char *, void *user_data) {
  count(g_tally_b, user_data);
}

std::string text_frames(int n) {
  std::string bytes;
  for (int i = 0; i < n; ++i) {
    bytes += frame(kText, "message " + std::to_string(i));
  }
  return bytes;
}

// One connection's traffic in the calling thread: kMessages received, the
// same number sent, pings in between. Returns an empty text or what failed.
std::string run_traffic(const ScriptedServer &server, std::latch &start) {
  start.arrive_and_wait();
  Client client(nostr_ws_connect(server.url("/").c_str()));
  if (!client) {
    return "connect failed";
  }
  char buf[256];
  for (int i = 0; i < kMessages; ++i) {
    const int got = nostr_ws_receive(client.get(), buf, sizeof buf, 5000);
    const std::string expected = "message " + std::to_string(i);
    if (got < 0 || std::string(buf, static_cast<size_t>(got)) != expected) {
      return "receive " + std::to_string(i) + " gave " + std::to_string(got);
    }
    if (nostr_ws_send_text(client.get(), expected.c_str()) != 0 || (i % 10 == 0 && nostr_ws_ping(client.get()) != 0)) {
      return "send " + std::to_string(i) + " failed";
    }
  }
  return "";
}

TEST(Threads, HandlesPerThreadWhileTheLogSinkChanges) {
  // Before the first connect: the switch is decided then, by whichever
  // thread comes first.
  setenv("NOSTR_WS_CONNECT_DEBUG", "1", 1);
  TestPki pki;
  pki.trust_ca_via_env();
  nostr_set_log_level(5);
  nostr_set_log_callback(callback_a, &g_tally_a);

  const int pings = (kMessages + 9) / 10;
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<Step> script{accept_handshake(text_frames(kMessages)),
                                   read_frames(static_cast<size_t>(kMessages + pings)), read_until_eof()};
    servers.push_back(std::make_unique<ScriptedServer>(
        script, t % 2 == 0 ? ServerOptions{} : TestPki::server_options(pki.localhost())));
  }

  std::latch start(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] { failures[t] = run_traffic(*servers[t], start); });
  }
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    int other = 0;
    for (uint32_t i = 0; !done.load(); ++i) {
      nostr_set_log_callback(callback_b, &g_tally_b);
      nostr_set_log_level(i % 7);
      nostr_set_log_callback(nullptr, &other);
      nostr_set_log_callback(callback_a, &g_tally_a);
      std::this_thread::yield();
    }
  });
  for (std::thread &client : clients) {
    client.join();
  }
  done = true;
  swapper.join();
  nostr_set_log_callback(nullptr, nullptr);

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], "") << (t % 2 == 0 ? "ws://" : "wss://") << " thread " << t;
    ASSERT_TRUE(servers[t]->wait_done(20000)) << t;
    EXPECT_TRUE(servers[t]->errors().empty()) << t << ::testing::PrintToString(servers[t]->errors());
    const std::vector<ParsedFrame> frames = servers[t]->client_frames();
    EXPECT_EQ(frames.size(), static_cast<size_t>(kMessages + pings + 1)) << t;  // and the close frame
  }
  EXPECT_EQ(g_tally_a.foreign.load(), 0);
  EXPECT_EQ(g_tally_b.foreign.load(), 0);
  EXPECT_GT(g_tally_a.delivered.load() + g_tally_b.delivered.load(), 0);
}

// Connects in several threads at once share one trust configuration while
// another thread keeps replacing its bundle with a copy of the same CA, so
// the shared context is looked up, loaded anew and released all at the
// same time.
TEST(Threads, ConnectsShareTheTrustStoreWhileItsFileIsReplaced) {
  TestPki pki;
  const std::string bundle = pki.dir() + "/bundle.pem";
  const auto replace = [&] {
    std::filesystem::copy_file(pki.ca_file(), bundle + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(bundle + ".new", bundle);
  };
  replace();
  constexpr int kConnectsPerThread = 3;
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  for (int i = 0; i < kThreads * kConnectsPerThread; ++i) {
    servers.push_back(std::make_unique<ScriptedServer>(std::vector<Step>{accept_handshake(frame(kText, "hi"))},
                                                       TestPki::server_options(pki.localhost())));
  }
  std::latch start(kThreads + 1);
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kConnectsPerThread; ++i) {
        nostr_ws_options_t options{};
        options.size = sizeof options;
        options.ca_file = bundle.c_str();
        Client c(nostr_ws_connect_with_options(servers[t * kConnectsPerThread + i]->url("/").c_str(), &options));
        char buf[8];
        if (c && nostr_ws_receive(c.get(), buf, sizeof buf, 5000) == 2) {
          connected.fetch_add(1);
        }
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    start.arrive_and_wait();
    while (!done.load()) {
      replace();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  for (std::thread &client : clients) {
    client.join();
  }
  done = true;
  replacer.join();
  EXPECT_EQ(connected.load(), kThreads * kConnectsPerThread);
}

}  // namespace
