// The connect failure report: every failed connect names its stage, the
// numbers behind the cause and one line of text, with the diagnostics
// switch off; a connect that succeeds leaves the report cleared.
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_ws.hpp"
#include "tests/client_helpers.h"
#include "tests/support/fresh_case.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// Tells expect_number to accept whatever is not 0, for numbers that differ between systems, such
// as the resolver's code. It must differ from kUnchecked and from each number a row wants
// literally; resolver codes can be small negative numbers, so a value like -1 could collide.
constexpr int kAnyNonZero = -999;
constexpr int kUnchecked = -998;  // a clean close or a reset, as the peer's timing has it

// Fills the report with garbage so that a field the connect leaves unwritten can't pass for a
// cleared one: an int then reads 0x5a5a5a5a, and text holds no terminator, which expect_report
// looks for first.
nostr_ws_connect_report_t fresh_report() {
  nostr_ws_connect_report_t report;
  memset(&report, 0x5a, sizeof report);  // every field must be written
  // Must come after the memset, which would overwrite it. The connect judges the caller's struct
  // by this number, and SizeRules shows that too small a value is refused.
  report.size = sizeof report;
  return report;
}

// Numbers a row leaves out are 0 and still compared, so a row giving only stage and text also
// claims that no errno, resolver code, HTTP status or verify result was reported.
struct Expected {
  int stage;
  int system_error = 0;  // kAnyNonZero: any value but 0
  int resolver_error = 0;
  int http_status = 0;
  long verify_result = 0;
  // Has to match the whole text, so a partial expectation needs .* on both sides, and literal
  // dots, parentheses and question marks are escaped. Left empty, it matches only an empty text.
  std::string text;  // regex
};

struct Row {
  const char *name;
  std::string url;                          // "{url}" stands for the server's URL, "{port}" for its port
  // Without a script no server is started, so such a row must give a URL without placeholders:
  // with_server would leave them in place.
  std::optional<std::vector<Step>> script;  // the server, if any
  std::optional<ServerOptions> server;      // its options (TLS) when not plain
  bool compression;
  std::string ca_file;  // "" for the system store
  Expected expected;
};

// Takes long so that the int fields and verify_result can share it. Both checks are EXPECTs, so
// one wrong number doesn't hide the next.
void expect_number(const char *field, long got, long want, const char *row) {
  if (want == kAnyNonZero) {
    EXPECT_NE(got, 0) << row << ": " << field;
  } else if (want != kUnchecked) {
    EXPECT_EQ(got, want) << row << ": " << field;
  }
}

// Compares stages by name so that a failure prints words rather than numbers.
void expect_report(const nostr_ws_connect_report_t &r, const Expected &want, const char *row) {
  EXPECT_STREQ(nostr_ws_stage_name(r.stage), nostr_ws_stage_name(want.stage)) << row;
  expect_number("system_error", r.system_error, want.system_error, row);
  expect_number("resolver_error", r.resolver_error, want.resolver_error, row);
  expect_number("http_status", r.http_status, want.http_status, row);
  expect_number("verify_result", r.verify_result, want.verify_result, row);
  // Guards the next line, which reads text as a C string and would run past the array if no
  // terminator was written. The ASSERT leaves only this helper; the caller goes on with its next
  // row.
  ASSERT_NE(memchr(r.text, '\0', sizeof r.text), nullptr) << row;
  EXPECT_TRUE(std::regex_match(r.text, std::regex(want.text))) << row << ": " << r.text;
}

std::string with_server(const std::string &url, const std::optional<ScriptedServer> &server) {
  std::string out = url;
  if (server) {
    if (const size_t at = out.find("{url}"); at != std::string::npos) {
      out.replace(at, 5, server->url("/"));
    }
    if (const size_t at = out.find("{port}"); at != std::string::npos) {
      out.replace(at, 6, std::to_string(server->port()));
    }
  }
  return out;
}

TEST(ConnectReport, EveryFailureNamesStageNumbersAndText) {
  TestPki pki;
  // Needed before the first connect: rows with an empty ca_file verify against the system store,
  // and without the test CA there, the TLS rows meant to reach the upgrade would stop at the
  // certificate stage.
  pki.trust_ca_via_env();
  const ServerOptions tls = TestPki::server_options(pki.localhost());
  // Nothing may listen on this port when the "refused port" row runs, as that row wants
  // ECONNREFUSED.
  const std::string closed = std::to_string(free_tcp_port());
  // Stops before the blank line that ends an HTTP header, so that each row can append the header
  // it is about. "answer without an end" appends 5000 bytes and no blank line, which runs past the
  // 4095-byte limit its text names.
  const std::string answer_101 = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::vector<Step> refuse_upgrade{read_request()};  // a TLS server that fails the handshake
  const Row rows[] = {
      {"other scheme",
       "http://relay/",
       {},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_URL, .text = ".*ws:// or wss://.*"}},
      {"control byte",
       "ws://relay/\r\n",
       {},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_URL, .text = ".*control character.*"}},
      {"port out of range", "ws://relay:70000/", {}, {}, false, "", {.stage = NOSTR_WS_STAGE_URL, .text = ".*port.*"}},
      {"unreadable ca_file",
       "{url}",
       std::vector<Step>{pause(100)},
       tls,
       false,
       pki.dir() + "/missing.pem",
       {.stage = NOSTR_WS_STAGE_OPTIONS,
        .system_error = ENOENT,
        .text = "cannot read ca_file: No such file or directory"}},
      {"ca_file without certificates",
       "{url}",
       std::vector<Step>{pause(100)},
       tls,
       false,
       pki.localhost().key_file,
       {.stage = NOSTR_WS_STAGE_OPTIONS, .text = "cannot read ca_file: no certificate in the file"}},
      {"unknown host",
       "ws://no-such-relay.invalid/",
       {},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_RESOLVE, .resolver_error = kAnyNonZero, .text = ".+"}},
      {"refused port",
       "ws://127.0.0.1:" + closed + "/",
       {},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_TCP_CONNECT, .system_error = ECONNREFUSED, .text = "Connection refused"}},
      {"wss:// to a plain HTTP port",
       "wss://127.0.0.1:{port}/",
       std::vector<Step>{send("HTTP/1.1 400 Bad Request\r\n\r\n"), close()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_TLS_HANDSHAKE,
        .text = "the server answered in plain text, not TLS \\(a ws:// port\\?\\)"}},
      {"wss:// to a port that never answers",
       "wss://127.0.0.1:{port}/",
       std::vector<Step>{idle(7000)},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_TLS_HANDSHAKE,
        .system_error = EAGAIN,
        .text = "the TLS handshake timed out: the server sent no answer within 5 s"}},
      {"expired certificate",
       "{url}",
       refuse_upgrade,
       TestPki::server_options(pki.expired()),
       false,
       "",
       {.stage = NOSTR_WS_STAGE_CERTIFICATE, .verify_result = 10, .text = "certificate has expired"}},
      {"untrusted certificate",
       "{url}",
       refuse_upgrade,
       TestPki::server_options(pki.untrusted()),
       false,
       "",
       {.stage = NOSTR_WS_STAGE_CERTIFICATE, .verify_result = 20, .text = "unable to get local issuer certificate"}},
      {"name mismatch",
       "{url}",
       refuse_upgrade,
       TestPki::server_options(pki.other_host()),
       false,
       "",
       {.stage = NOSTR_WS_STAGE_CERTIFICATE, .verify_result = 62, .text = "hostname mismatch"}},
      {"ws:// to a TLS port",
       "ws://127.0.0.1:{port}/",
       refuse_upgrade,
       tls,
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE,
        .system_error = kUnchecked,
        .text = "the server closed without answering \\(a wss:// port\\?\\)"}},
      {"404 answer",
       "{url}",
       std::vector<Step>{send_with_accept("HTTP/1.1 404 Not Found\r\n\r\n"), read_until_eof()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE,
        .http_status = 404,
        .text = "the server refused the upgrade: HTTP/1\\.1 404 Not Found"}},
      {"404 answer over TLS",
       "{url}",
       std::vector<Step>{send_with_accept("HTTP/1.1 404 Not Found\r\n\r\n"), read_until_eof()},
       tls,
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE,
        .http_status = 404,
        .text = "the server refused the upgrade: HTTP/1\\.1 404 Not Found"}},
      {"status line that is not HTTP",
       "{url}",
       std::vector<Step>{send("SSH-2.0-OpenSSH\r\n\r\n"), read_until_eof()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .text = "the server refused the upgrade: SSH-2\\.0-OpenSSH"}},
      {"no Upgrade header",
       "{url}",
       std::vector<Step>{send_with_accept("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: {accept}\r\n\r\n"),
                         read_until_eof()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .http_status = 101, .text = ".*Upgrade: websocket.*"}},
      {"wrong Accept",
       "{url}",
       std::vector<Step>{send_with_accept(answer_101 + "Sec-WebSocket-Accept: {key}\r\n\r\n"), read_until_eof()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .http_status = 101, .text = ".*Sec-WebSocket-Accept does not match.*"}},
      {"closed before answering",
       "{url}",
       std::vector<Step>{read_request(), close()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .text = "the server closed without answering \\(a wss:// port\\?\\)"}},
      {"closed before answering over TLS",
       "{url}",
       std::vector<Step>{read_request(), close()},
       tls,
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .text = "the server closed without answering"}},
      {"answer without an end",
       "{url}",
       std::vector<Step>{send_with_accept(answer_101 + std::string(5000, 'h')), read_until_eof()},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .text = ".*4095 bytes.*"}},
      {"request too long",
       "{url}" + std::string(4100, 'p'),
       std::vector<Step>{pause(100)},
       {},
       false,
       "",
       {.stage = NOSTR_WS_STAGE_UPGRADE, .text = ".*4095 bytes.*"}},
      {"refused extension",
       "{url}",
       std::vector<Step>{
           send_with_accept(answer_101 + "Sec-WebSocket-Accept: {accept}\r\nSec-WebSocket-Extensions: x-other\r\n\r\n"),
           read_until_eof()},
       {},
       true,
       "",
       {.stage = NOSTR_WS_STAGE_EXTENSION, .text = ".*Sec-WebSocket-Extensions.*"}},
  };
  for (const Row &row : rows) {
    std::optional<ScriptedServer> server;
    if (row.script) {
      server.emplace(*row.script, row.server.value_or(ServerOptions{}));
    }
    // Comes after the server has started, because its port is not known earlier.
    const std::string url = with_server(row.url, server);
    nostr_ws_connect_report_t report = fresh_report();
    nostr_ws_options_t options{};
    options.size = sizeof options;
    options.compression = row.compression ? 1 : 0;
    // An empty string in the row means "no file given", which the C options express as a null
    // pointer. The pointer borrows from row, which outlives the call.
    options.ca_file = row.ca_file.empty() ? nullptr : row.ca_file.c_str();
    options.report = &report;
    Client c(nostr_ws_connect_with_options(url.c_str(), &options));
    // An EXPECT, so that a row that connects after all doesn't keep the later ones from running.
    EXPECT_FALSE(c) << row.name;
    expect_report(report, row.expected, row.name);
  }
}

TEST(ConnectReport, NullUrlAndSuccessClearTheReport) {
  nostr_ws_connect_report_t report = fresh_report();
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.report = &report;
  EXPECT_EQ(nostr_ws_connect_with_options(nullptr, &options), nullptr);
  expect_report(report, {.stage = NOSTR_WS_STAGE_URL, .text = "no URL given"}, "null URL");

  ScriptedServer server({accept_handshake(), read_until_eof()});
  // Restores the garbage, so that the zeros and empty text checked below must come from the second
  // connect. The options still point at this same object.
  report = fresh_report();
  Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  ASSERT_TRUE(c);
  expect_report(report, {.stage = NOSTR_WS_STAGE_NONE, .text = ""}, "connected");
}

// A struct of an older version (without the report field) still connects,
// and a report smaller than this version's is refused before any network
// step, left as it was.
TEST(ConnectReport, SizeRules) {
  ScriptedServer server({accept_handshake(), read_until_eof()});
  nostr_ws_connect_report_t report = fresh_report();
  nostr_ws_options_t options{};
  // Ends the struct just before its report field, so the pointer set on the next line lies outside
  // what the connect may read.
  options.size = offsetof(nostr_ws_options_t, report);
  options.report = &report;
  Client old_struct(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  EXPECT_TRUE(old_struct);
  EXPECT_EQ(report.stage, 0x5a5a5a5a) << "the report lies beyond the caller's struct: not touched";
  // Closes the first connection, which lets the server's read_until_eof step finish; wait_done
  // below depends on it.
  old_struct.reset();

  options.size = sizeof options;
  // Now the options are full size but the report claims to end before text, which makes it too
  // small.
  report.size = offsetof(nostr_ws_connect_report_t, text);
  EXPECT_EQ(nostr_ws_connect_with_options(server.url("/").c_str(), &options), nullptr);
  EXPECT_EQ(report.stage, 0x5a5a5a5a);
  ASSERT_TRUE(server.wait_done());
  // The one connection is the first client's. Had the refused call reached the network, the count
  // could be 2.
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ConnectReport, StageNames) {
  // Indexed by stage value, so the order must follow the enum. A new stage needs an entry here,
  // and one placed after NOSTR_WS_STAGE_HTTP_ANSWER also moves the loop's bound and the "unknown"
  // check below.
  const char *const names[] = {"none",          "url",         "options", "resolve",   "tcp_connect", "proxy",
                               "tls_handshake", "certificate", "upgrade", "extension", "resources",   "http_answer"};
  for (int stage = 0; stage <= NOSTR_WS_STAGE_HTTP_ANSWER; ++stage) {
    EXPECT_STREQ(nostr_ws_stage_name(stage), names[stage]);
  }
  EXPECT_STREQ(nostr_ws_stage_name(-1), "unknown");
  EXPECT_STREQ(nostr_ws_stage_name(NOSTR_WS_STAGE_HTTP_ANSWER + 1), "unknown");
}

// The diagnostic line and the report name a cause with the same text.
TEST(ConnectReport, DiagnosticLineCarriesTheReportText) {
  // This test runs twice: the parent skips this block and starts the same case in a fresh process
  // with diagnostics on, and that child makes the connect and prints the report's text to stderr
  // for the parent to compare.
  if (fresh_case_args()) {
    ScriptedServer server({send("HTTP/1.1 400 Bad Request\r\n\r\n"), close()});
    nostr_ws_connect_report_t report = fresh_report();
    nostr_ws_options_t options{};
    options.size = sizeof options;
    options.report = &report;
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
    EXPECT_FALSE(Client(nostr_ws_connect_with_options(url.c_str(), &options)));
    fprintf(stderr, "report text=%s\n", report.text);
    return;
  }
  const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const size_t at = r.err.find("report text=");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Skips the 12 characters of "report text=" and stops at the line's end: with the mark at 100
  // and the newline at 130, the text is 130 - 100 - 12 = 18 characters long.
  const std::string text = r.err.substr(at + 12, r.err.find('\n', at) - at - 12);
  // An empty text would reduce the search below to " error=" at a line's end, which proves nothing
  // about the cause.
  ASSERT_FALSE(text.empty());
  EXPECT_NE(r.err.find(" error=" + text + "\n"), std::string::npos) << r.err;
}

// ---- the C++ layer ------------------------------------------------------------

TEST(ConnectReport, CppTryConnectHoldsTheConnectionOrTheReport) {
  ScriptedServer server({accept_handshake(), read_until_eof()});
  nostr_ws::connect_result ok = nostr_ws::try_connect(server.url("/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->state(), nostr_ws::connection_state::connected);
  EXPECT_EQ(ok.error().stage(), NOSTR_WS_STAGE_NONE);
  // Moves the connection out, after which the result must test false although its connect
  // succeeded.
  nostr_ws::connection taken = *std::move(ok);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(ok);

  const std::string closed = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
  nostr_ws::connect_result refused = nostr_ws::try_connect(closed, {.compression = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage(), NOSTR_WS_STAGE_TCP_CONNECT);
  EXPECT_EQ(refused.error().stage_name(), "tcp_connect");
  EXPECT_EQ(refused.error().system_error(), ECONNREFUSED);
  EXPECT_EQ(refused.error().text(), "Connection refused");

  struct NulRow {
    std::string url;
    std::string ca_file;
    int stage;
  };
  const NulRow nul_rows[] = {
      {std::string("ws://a\0b/", 9), "", NOSTR_WS_STAGE_URL},
      {closed, std::string("ca\0.pem", 7), NOSTR_WS_STAGE_OPTIONS},
  };
  for (const NulRow &row : nul_rows) {
    nostr_ws::connect_result r = nostr_ws::try_connect(row.url, {.ca_file = row.ca_file});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage(), row.stage);
    EXPECT_NE(r.error().text().find("NUL"), std::string_view::npos) << r.error().text();
  }
}

}  // namespace
