// Extra lines of the upgrade request, given through the options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/client_helpers.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace testsupport;

// The report is kept beside the flag so that a test can see at which stage a refused connection
// stopped.
struct Outcome {
  bool connected = false;
  nostr_ws_connect_report_t report{};
};

Outcome connect_with_headers(const ScriptedServer &server, std::vector<nostr_ws_header_t> headers,
                             bool compression = false) {
  Outcome out;
  // Both structs carry their own size, which has to be set before the call, as the report is
  // filled through a pointer to it.
  out.report.size = sizeof out.report;
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.compression = compression ? 1 : 0;
  options.report = &out.report;
  // The options only point at the list, and the list at the callers' strings, so both must stay
  // alive during the connect call.
  options.headers = headers.data();
  options.header_count = headers.size();
  Client c(nostr_ws_connect_with_options(server.url("/feed").c_str(), &options));
  out.connected = c != nullptr;
  return out;
}

// Ends without the blank line that closes a request, so a test can add its extra lines first. The
// key is asked from the server because a WebSocket client picks a random one for each connection.
std::string fixed_lines(const ScriptedServer &server) {
  return "GET /feed HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + server.key() +
         "\r\nSec-WebSocket-Version: 13\r\n";
}

TEST(ExtraHeaders, FollowTheFixedLinesInOrder) {
  const std::vector<nostr_ws_header_t> headers = {
      {"User-Agent", "nostr-bot/1.0"}, {"Authorization", "Bearer a\tb c"}, {"Origin", "https://example.com"}};
  for (const bool compression : {false, true}) {
    SCOPED_TRACE(compression ? "compression offered" : "plain");
    ScriptedServer server({accept_handshake()});
    EXPECT_TRUE(connect_with_headers(server, headers, compression).connected);
    // The request is complete only once the script has run, so this has to come before it is read.
    ASSERT_TRUE(server.wait_done());
    const std::string offer =
        compression ? "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n" : "";
    // Comparing the full text also rules out additional lines. The compression offer belongs
    // before the caller's headers, and the tab in the Authorization value must arrive unchanged.
    EXPECT_EQ(server.request(), fixed_lines(server) + offer +
                                    "User-Agent: nostr-bot/1.0\r\nAuthorization: Bearer a\tb c\r\n"
                                    "Origin: https://example.com\r\n\r\n");
  }
}

TEST(ExtraHeaders, RefusedBeforeAnythingIsSent) {
  struct Row {
    nostr_ws_header_t header;
    const char *why;
  };
  // Fixed names are matched in any letter case, and Sec-WebSocket-Extensions is refused even
  // though compression is off here. CR and LF are refused in names and values because they would
  // start a new header line.
  const Row rows[] = {
      {{"X-A", "a\r\nInjected: 1"}, "control_in_value"},
      {{"X-A", "a\nb"}, "control_in_value"},
      {{"X-A", "a\rb"}, "control_in_value"},
      {{"X-A", "bell\x07"}, "control_in_value"},
      {{"X-A\r\nInjected", "1"}, "name_not_token"},
      {{"X A", "1"}, "name_not_token"},
      {{"X:A", "1"}, "name_not_token"},
      {{"", "1"}, "empty_name"},
      {{nullptr, "1"}, "null"},
      {{"X-A", nullptr}, "null"},
      {{"host", "evil.example"}, "fixed_line"},
      {{"Upgrade", "h2c"}, "fixed_line"},
      {{"CONNECTION", "close"}, "fixed_line"},
      {{"Sec-WebSocket-Key", "x"}, "fixed_line"},
      {{"sec-websocket-version", "8"}, "fixed_line"},
      {{"Sec-WebSocket-Extensions", "x"}, "fixed_line"},
  };
  ScriptedServer server({read_bytes(1, 500)}, {.timeout_ms = 500, .final_wait_ms = 100});
  for (const Row &row : rows) {
    SCOPED_TRACE(row.why);
    // A good header before the bad one: the whole list is checked first.
    const Outcome out = connect_with_headers(server, {{"User-Agent", "ok"}, row.header});
    EXPECT_FALSE(out.connected);
    EXPECT_EQ(out.report.stage, NOSTR_WS_STAGE_OPTIONS);
    // Headers are counted from 0, so the bad one, second in the list, is number 1.
    EXPECT_EQ(std::string(out.report.text), std::string("extra request header 1 refused: ") + row.why);
  }
  server.wait_done(3000);
  // Not a single connection may have been opened, which is stricter than finding no bytes sent.
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(ExtraHeaders, ARequestBeyondItsLimitFailsUnsent) {
  ScriptedServer server({read_bytes(1, 2000)}, {.timeout_ms = 2000, .final_wait_ms = 100});
  // A valid header whose length alone is the problem, so it passes the check of the options and
  // fails later, at the upgrade stage.
  const std::string big(4000, 'v');
  const Outcome out = connect_with_headers(server, {{"X-Big", big.c_str()}});
  EXPECT_FALSE(out.connected);
  EXPECT_EQ(out.report.stage, NOSTR_WS_STAGE_UPGRADE);
  server.wait_done(5000);
  // Only the bytes are checked, not the number of connections. A request that is too long must not
  // go out in part.
  EXPECT_TRUE(server.received().empty());
}

}  // namespace
