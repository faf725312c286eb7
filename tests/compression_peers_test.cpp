// Compressed connections against servers written by others: python
// websockets (Debian) and node ws, each compressing in both directions,
// with and without context takeover, and one that limits the client's
// window to 8 bits; and the real relay with its compression turned on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/peer_process.h"
#include "tests/support/relay_process.h"

namespace {

using namespace testsupport;

const std::string kSource = NOSTR_WS_SOURCE_DIR;

Client connect_compressed(const std::string &url) {
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.compression = 1;
  return Client(nostr_ws_connect_with_options(url.c_str(), &options));
}

std::string relay_event(int i) {
  return R"(["EVENT","feed",{"id":")" + std::string(64, "0123456789abcdef"[i % 16]) + R"(","pubkey":")" +
         std::string(64, 'f') + R"(","kind":1,"created_at":)" + std::to_string(1700000000 + i) +
         R"(,"tags":[],"content":"note )" + std::to_string(i) + R"(","sig":")" + std::string(128, 'c') + R"("}])";
}

std::string large_text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += relay_event(i);
  }
  s.resize(n);
  return s;
}

struct PeerRow {
  const char *name;
  std::vector<std::string> flags;
  bool client_compresses;  // false when the peer limits the client's window to 8 bits
};

const PeerRow kPeerRows[] = {
    {"takeover", {}, true},
    {"no context takeover either way", {"--no-server-takeover", "--no-client-takeover"}, true},
    {"server window 10, client window 9", {"--server-max-window-bits", "10", "--client-max-window-bits", "9"}, true},
    {"client window 8", {"--client-max-window-bits", "8"}, false},
};

// Sends texts of every kind through an echo peer and checks each answer:
// relay events, a short text, the largest of nostr_ws_send_text, and with
// nostr_ws_send_text_n a follow list's size (64-bit length form) and a text
// with NUL bytes inside.
void echo_round_trip(const std::string &url, bool compressed = true) {
  Client c = compressed ? connect_compressed(url) : Client(nostr_ws_connect(url.c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(nostr_ws_is_compressed(c.get()), compressed ? 1 : 0);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) {
    texts.push_back(relay_event(i));
  }
  texts.push_back("short");
  texts.push_back(large_text(65535));
  texts.push_back(large_text(300000));
  texts.push_back(std::string("nul\0inside", 11));
  texts.push_back(relay_event(20));  // short again after the long ones
  std::vector<char> buf(1 << 20);
  for (const std::string &t : texts) {
    ASSERT_EQ(nostr_ws_send_text_n(c.get(), t.data(), t.size()), 0);
    const int r = nostr_ws_receive(c.get(), buf.data(), buf.size(), 5000);
    ASSERT_EQ(r, static_cast<int>(t.size()));
    EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(r)) == t) << t.size();
  }
}

TEST(PythonWebsockets, EchoBothWays) {
  for (const PeerRow &row : kPeerRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {"/usr/bin/python3", kSource + "/tests/peers/deflate_echo.py"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    PeerProcess peer(argv);
    echo_round_trip(peer.url());
    // The peer counts what arrived compressed: the 21 events and the two
    // large texts, unless the client was held to an 8-bit window.
    Client c = connect_compressed(peer.url());
    ASSERT_TRUE(c);
    ASSERT_EQ(nostr_ws_send_text(c.get(), "stats"), 0);
    char buf[64];
    ASSERT_GT(nostr_ws_receive(c.get(), buf, sizeof buf, 5000), 0);
    EXPECT_EQ(std::string(buf), row.client_compresses ? "compressed=23" : "compressed=0");
  }
}

TEST(PythonWebsockets, EchoWithoutCompression) {
  PeerProcess peer({"/usr/bin/python3", kSource + "/tests/peers/deflate_echo.py"});
  echo_round_trip(peer.url(), false);
}

TEST(NodeWs, EchoBothWays) {
  for (const PeerRow &row : kPeerRows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> argv = {"node", kSource + "/tests/relay/deflate_echo.mjs"};
    argv.insert(argv.end(), row.flags.begin(), row.flags.end());
    PeerProcess peer(argv);
    echo_round_trip(peer.url());
  }
}

// The real relay compressing its answers: a REQ for author A's events comes
// back as every stored event and EOSE, the large contact list included.
TEST(RealRelay, CompressedSubscription) {
  RelayOptions options;
  options.deflate = true;
  RelayProcess relay(kSource, options);
  Client c = connect_compressed(relay.url() + "/");
  ASSERT_TRUE(c);
  EXPECT_EQ(nostr_ws_is_compressed(c.get()), 1);
  const std::string req = R"(["REQ","test_raw",{"authors":[")" + relay.author_a() +
                          R"("],"kinds":[0,1,3,6,10000,10002,30023],"limit":5000}])";
  ASSERT_EQ(nostr_ws_send_text(c.get(), req.c_str()), 0);
  std::vector<char> buf(262144);
  int events = 0;
  bool saw_contact_list = false;
  for (;;) {
    const int r = nostr_ws_receive(c.get(), buf.data(), buf.size(), 5000);
    ASSERT_GE(r, 0);
    const std::string m(buf.data(), static_cast<size_t>(r));
    if (m.starts_with(R"(["EOSE")")) {
      break;
    }
    if (m.starts_with(R"(["EVENT")")) {
      ++events;
      saw_contact_list = saw_contact_list || static_cast<size_t>(r) == relay.kind3_message_len();
    }
  }
  EXPECT_EQ(events, relay.stored_in_probe_kinds());
  EXPECT_TRUE(saw_contact_list);
}

}  // namespace
