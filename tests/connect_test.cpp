// Opening a connection: URL splitting, the upgrade request, the checks on
// the answer, and what a failed connect leaves behind.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/url.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace testsupport;

// Calls ws_split_url on a table of URLs, then drives whole connects through the C API against a
// ScriptedServer that plays a fixed list of steps. Handles are closed by hand with nostr_ws_close,
// which sends the one frame that scripts with read_frames(1) wait for. Tests that look at what the
// server saw call wait_done first, so that its script has ended before they read the record.
TEST(UrlSplit, Table) {
  struct Row {
    const char *url;
    const char *host;
    int port;
    const char *path;
    int use_tls;
  };
  // The rows also pin leniency that callers may rely on: a port is read up to the first character
  // that is not a digit ("81x" gives 81), a leading "+" is allowed, and an empty host passes the
  // split. A colon behind the start of the path or query does not begin a port.
  const Row rows[] = {
      {"ws://relay", "relay", 80, "/", 0},
      {"wss://relay", "relay", 443, "/", 1},
      {"ws://relay:7447", "relay", 7447, "/", 0},
      {"wss://relay:8443/a/b?c=d", "relay", 8443, "/a/b?c=d", 1},
      {"ws://relay/a:b", "relay", 80, "/a:b", 0},
      {"ws://relay:81x/", "relay", 81, "/", 0},
      {"ws:///a", "", 80, "/a", 0},
      {"ws://relay?c=d", "relay", 80, "/?c=d", 0},  // "?" ends the host
      {"ws://relay#f", "relay", 80, "/#f", 0},
      {"ws://relay:7447?c=d:e", "relay", 7447, "/?c=d:e", 0},
      {"ws://[::1]:7447/a", "::1", 7447, "/a", 0},
      {"wss://[2001:db8::1]/", "2001:db8::1", 443, "/", 1},
      {"ws://relay:1/", "relay", 1, "/", 0},
      {"ws://relay:65535/", "relay", 65535, "/", 0},
      {"ws://relay:+81/", "relay", 81, "/", 0},
  };
  for (const Row &row : rows) {
    nostr_ws_detail::UrlParts parts{};
    ASSERT_TRUE(nostr_ws_detail::ws_split_url(row.url, parts)) << row.url;
    std::string path = std::string(parts.path_needs_slash ? "/" : "").append(parts.path);
    EXPECT_EQ(parts.host, row.host) << row.url;
    EXPECT_EQ(parts.port, row.port) << row.url;
    EXPECT_EQ(path, row.path) << row.url;
    EXPECT_EQ(parts.use_tls, row.use_tls) << row.url;
  }
}

TEST(UrlSplit, RefusedUrlsNeverReachTheNetwork) {
  ScriptedServer server({pause(300)});
  // Built on the port of a live server, so that a URL wrongly let through would show up in its
  // connection count.
  const std::string base = server.url();
  // In the row that adds 4294967296, which is 2 to the 32nd, cutting the port to 32 bits would
  // give the server's own port again. The range check therefore has to see the full value.
  const std::string refused[] = {
      base + "/a\r\nX-Injected: 1",
      base + "/a b",
      base + "/a\tb",
      base + std::string("/a\x7f", 3),
      base + "/\x01",
      "tcp://127.0.0.1:" + std::to_string(server.port()) + "/",
      "WS://127.0.0.1:" + std::to_string(server.port()) + "/",
      "ws://[::1:" + std::to_string(server.port()) + "/",
      "ws://[::1]x/",
      "",
      // Ports outside 1..65535: the resolver would take them modulo 65536.
      "ws://127.0.0.1:" + std::to_string(server.port() + 65536) + "/",
      "ws://127.0.0.1:" + std::to_string(server.port() + 4294967296) + "/",
      "ws://127.0.0.1:0/",
      "ws://127.0.0.1:-1/",
      "ws://127.0.0.1:x/",
      "ws://127.0.0.1:/",
  };
  for (const std::string &url : refused) {
    EXPECT_EQ(nostr_ws_connect(url.c_str()), nullptr) << url;
  }
  EXPECT_EQ(nostr_ws_connect(nullptr), nullptr);
  // Lets the script finish before the count is read, so that a late connection would still be
  // seen.
  server.wait_done();
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(Handshake, RequestBytesAndKey) {
  // One script serves both connects of the loop: accept_next moves on to the second connection,
  // which makes two keys available for comparison.
  ScriptedServer server({accept_handshake(), read_frames(1), accept_next(), accept_handshake(), read_frames(1)});
  for (int i = 0; i < 2; ++i) {
    nostr_ws_client_t *c = nostr_ws_connect(server.url("/a").c_str());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(nostr_ws_get_state(c), NOSTR_WS_CONNECTED);
    EXPECT_EQ(nostr_ws_close(c), 0);
  }
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty());
  const std::string key = server.key(0);
  // Compares the whole request, so the order of the headers and the absence of further ones are
  // fixed as well.
  EXPECT_EQ(server.request(0), "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                   "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                                   "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // The key is 16 random bytes in base64. Their 128 bits fill 21 characters of 6 bits and leave 2
  // bits for the next, which can therefore only be A, Q, g or w; "==" pads to 24.
  EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{21}[AQgw]==")));
  EXPECT_NE(server.key(1), key);
}

TEST(Handshake, Ipv6LiteralInBrackets) {
  ScriptedServer server({accept_handshake(), read_frames(1)}, {.ipv6 = true});
  const std::string url = "ws://[::1]:" + std::to_string(server.port()) + "/a";
  nostr_ws_client_t *c = nostr_ws_connect(url.c_str());
  ASSERT_NE(c, nullptr);
  nostr_ws_close(c);
  ASSERT_TRUE(server.wait_done());
  // The brackets must return in the Host header, although the splitter hands out the address
  // without them.
  EXPECT_NE(server.request().find("\r\nHost: [::1]:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
}

struct AnswerCase {
  const char *name;
  std::string answer;  // "{accept}" stands for the correct Accept value
  bool accepted;
};

TEST(Handshake, AnswersAcceptedAndRefused) {
  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string accept = "Sec-WebSocket-Accept: {accept}\r\n";
  // The accepted row with the odd Accept spelling has no Connection header, so the lack of one is
  // not what gets the other rows refused. The spelling of Upgrade matters: "Upgrade" and "upgrade"
  // pass, "UPGRADE" does not.
  const AnswerCase cases[] = {
      {"plain", status + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true},
      {"lower upgrade", status + "upgrade: WebSocket\r\nConnection: Upgrade\r\n" + accept + "\r\n", true},
      {"accept name in any case", status + "Upgrade: websocket\r\nsec-websocket-ACCEPT:  {accept} \r\n\r\n", true},
      {"capital UPGRADE", status + "UPGRADE: websocket\r\n" + accept + "\r\n", false},
      {"capital value", status + "Upgrade: WEBSOCKET\r\n" + accept + "\r\n", false},
      {"no blank after colon", status + "Upgrade:websocket\r\n" + accept + "\r\n", false},
      {"other reason phrase", "HTTP/1.1 101 Web Socket Protocol Handshake\r\nUpgrade: websocket\r\n" + accept + "\r\n",
       false},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
      {"status 200", "HTTP/1.1 200 OK\r\nUpgrade: websocket\r\n" + accept + "\r\n", false},
      {"no accept", status + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n", false},
      {"wrong accept", status + "Upgrade: websocket\r\nSec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", false},
      {"accept of the bare key", status + "Upgrade: websocket\r\nSec-WebSocket-Accept: {key}\r\n\r\n", false},
      {"accept only after the headers", status + "Upgrade: websocket\r\n\r\n" + accept, false},
  };
  for (const AnswerCase &c : cases) {
    // Idling after the answer keeps the connection open, so that a refusal comes from the answer
    // itself and not from an early close.
    ScriptedServer server({send_with_accept(c.answer), idle(200)});
    nostr_ws_client_t *client = nostr_ws_connect(server.url("/").c_str());
    EXPECT_EQ(client != nullptr, c.accepted) << c.name;
    if (client != nullptr) {
      nostr_ws_close(client);
    }
  }
}

TEST(Handshake, AnswerSplitOverManyReads) {
  // With the answer arriving one byte at a time, the client has to collect reads until the blank
  // line is complete.
  ScriptedServer server({accept_handshake(), read_frames(1)}, {.split = Split::byte_by_byte(0)});
  nostr_ws_client_t *c = nostr_ws_connect(server.url("/").c_str());
  ASSERT_NE(c, nullptr);
  nostr_ws_close(c);
}

TEST(Handshake, AnswerWithoutEndOfHeadersIsRefusedWithoutFurtherReads) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: {accept}\r\n";
  answer += "X-Filler: " + std::string(4095, 'x');
  // Cut to 4127 characters, inside the filler: longer than the 4095 bytes the client takes for an
  // answer, and with no line end behind the filler.
  ScriptedServer server({send_with_accept(answer.substr(0, 4095 + 32)), idle(10000)});
  const time_t start = time(nullptr);
  EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
  EXPECT_LT(difftime(time(nullptr), start), 5);  // no wait for a blank line that never comes
}

TEST(Handshake, ServerThatClosesOrStaysSilent) {
  {
    ScriptedServer server({read_request(), close()});
    EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
  }
  {
    // Each read of the answer waits 30 s.
    ScriptedServer server({read_request(), idle(40000)});
    // The server idles longer than the 30 s read limit, so the client's own timeout ends the wait.
    // The bound of 29 leaves a second of slack for a clock read in whole seconds.
    const time_t start = time(nullptr);
    EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
    EXPECT_GE(difftime(time(nullptr), start), 29);
  }
}

TEST(Handshake, RequestTooLongFailsBeforeSending) {
  ScriptedServer server({read_until_eof(3000)});
  const std::string url = server.url("/" + std::string(5000, 'p'));
  EXPECT_EQ(nostr_ws_connect(url.c_str()), nullptr);
  ASSERT_TRUE(server.wait_done());
  // The TCP connection is made first and the length is noticed only when the request is built,
  // hence one connection and not a single byte received.
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(server.received(), "");
}

TEST(Connect, FailuresLeaveNoDescriptorOpen) {
  // Warm up lazily opened descriptors (resolver, OpenSSL) before counting.
  EXPECT_EQ(nostr_ws_connect(("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/").c_str()), nullptr);
  // The failures below end at different points: TCP connect, name lookup, a refused answer and a
  // reset. The two servers sit in blocks of their own so that their descriptors are closed before
  // the second count.
  const size_t before = open_fd_count();
  EXPECT_EQ(nostr_ws_connect(("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/").c_str()), nullptr);
  EXPECT_EQ(nostr_ws_connect("ws://no-such-host.invalid/"), nullptr);
  {
    ScriptedServer server({send_with_accept("HTTP/1.1 200 OK\r\n\r\n"), idle(200)});
    EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
  }
  {
    ScriptedServer server({read_request(), reset()});
    EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
  }
  EXPECT_EQ(open_fd_count(), before);
}

TEST(Connect, StrerrorTexts) {
  // 1 and -6 lie just outside the known codes 0 to -5 and must give the fallback text.
  const std::pair<int, const char *> rows[] = {
      {0, "Success"},         {-1, "Invalid parameter"},       {-2, "Network error"},
      {-3, "Protocol error"}, {-4, "Memory allocation error"}, {-5, "TLS error"},
      {1, "Unknown error"},   {-6, "Unknown error"},
  };
  for (auto [code, text] : rows) {
    EXPECT_STREQ(nostr_ws_strerror(code), text) << code;
  }
}

TEST(Connect, NullHandles) {
  // -1 is the code that nostr_ws_strerror words as "Invalid parameter".
  EXPECT_EQ(nostr_ws_close(nullptr), -1);
  EXPECT_EQ(nostr_ws_get_state(nullptr), -1);
  EXPECT_EQ(nostr_ws_set_timeout(nullptr, 5), -1);
  EXPECT_EQ(nostr_ws_send_text(nullptr, "x"), -1);
  EXPECT_EQ(nostr_ws_ping(nullptr), -1);
}

}  // namespace
