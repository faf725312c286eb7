// Connects through proxies: the proxy URL, a scripted SOCKS5 / HTTP proxy
// that plays both the proxy and the relay behind it (refusals, bounds,
// exact reads), .onion names, and real proxies from Debian in front of the
// real relay over ws:// and wss://.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/nostr_ws.hpp"
#include "nostr_websocket/socket/proxy.h"
#include "tests/client_helpers.h"
#include "tests/support/fresh_case.h"
#include "tests/support/process.h"
#include "tests/support/proxy_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
using nostr_ws_detail::ProxyConfig;
using nostr_ws_detail::ProxyFailure;
using nostr_ws_detail::ProxyKind;
using nostr_ws_detail::ProxyUrlRefusal;

const std::string kSource = NOSTR_WS_SOURCE_DIR;
constexpr const char *kPassword = "s3cret";

nostr_ws_options_t options_with_proxy(const std::string &proxy) {
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.proxy = proxy.c_str();
  return options;
}

Client connect_via(const std::string &url, const std::string &proxy) {
  const nostr_ws_options_t options = options_with_proxy(proxy);
  return Client(nostr_ws_connect_with_options(url.c_str(), &options));
}

struct Reported {
  bool connected = false;
  nostr_ws_connect_report_t report{};
};

Reported connect_reporting(const std::string &url, const std::string &proxy) {
  Reported r;
  r.report.size = sizeof r.report;
  nostr_ws_options_t options = options_with_proxy(proxy);
  options.report = &r.report;
  Client c(nostr_ws_connect_with_options(url.c_str(), &options));
  r.connected = c != nullptr;
  return r;
}

std::string proxy_url(const char *scheme, const ScriptedServer &server, bool credentials = true) {
  return std::string(scheme) + "://" + (credentials ? std::string("alice:") + kPassword + "@" : "") +
         "127.0.0.1:" + std::to_string(server.port());
}

// ---- the proxy URL ----------------------------------------------------------

TEST(ProxyUrl, AcceptedForms) {
  struct Row {
    const char *url;
    ProxyKind kind;
    const char *host;
    int port;
    const char *user;  // null: no credentials
    const char *password;
  };
  const Row rows[] = {
      {"socks5h://127.0.0.1:9050", ProxyKind::kSocks5h, "127.0.0.1", 9050, nullptr, nullptr},
      {"SOCKS5://[::1]:1080/", ProxyKind::kSocks5, "::1", 1080, nullptr, nullptr},
      {"http://proxy.example:3128", ProxyKind::kHttp, "proxy.example", 3128, nullptr, nullptr},
      {"socks5h://alice:s3cret@tor.local:9050", ProxyKind::kSocks5h, "tor.local", 9050, "alice", "s3cret"},
      {"http://u%40corp:p%3Aw%2F@[fe80::1]:8080", ProxyKind::kHttp, "fe80::1", 8080, "u@corp", "p:w/"},
      {"http://bob:@proxy:1", ProxyKind::kHttp, "proxy", 1, "bob", ""},  // HTTP allows an empty password
      {"socks5://a:b@c@h:65535", ProxyKind::kSocks5, "h", 65535, "a", "b@c"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    ProxyConfig parsed;
    ProxyUrlRefusal why{};
    ASSERT_TRUE(nostr_ws_detail::proxy_parse_url(row.url, parsed, why));
    EXPECT_EQ(parsed.kind, row.kind);
    EXPECT_EQ(parsed.host, row.host);
    EXPECT_EQ(parsed.port, row.port);
    EXPECT_EQ(parsed.has_credentials, row.user != nullptr);
    if (row.user != nullptr) {
      EXPECT_EQ(parsed.user, row.user);
      EXPECT_EQ(parsed.password, row.password);
    }
  }
}

TEST(ProxyUrl, RefusedForms) {
  const std::string long_user(256, 'u');
  struct Row {
    std::string url;
    ProxyUrlRefusal why;
  };
  const Row rows[] = {
      {"socks4://h:1080", ProxyUrlRefusal::kScheme},
      {"https://h:443", ProxyUrlRefusal::kScheme},
      {"socks5h://h", ProxyUrlRefusal::kPort},
      {"socks5h://h:", ProxyUrlRefusal::kPort},
      {"socks5h://h:0", ProxyUrlRefusal::kPort},
      {"socks5h://h:65536", ProxyUrlRefusal::kPort},
      {"socks5h://h:+80", ProxyUrlRefusal::kPort},
      {"socks5h://[::1]", ProxyUrlRefusal::kPort},
      {"socks5h://[::1:1080", ProxyUrlRefusal::kHost},
      {"socks5h://[nothex]:1080", ProxyUrlRefusal::kHost},
      {"socks5h://:1080", ProxyUrlRefusal::kHost},
      {"socks5h://a:b:1080", ProxyUrlRefusal::kHost},
      {"socks5h://h:1080/path", ProxyUrlRefusal::kPath},
      {"socks5h://h:1080?x", ProxyUrlRefusal::kPort},
      {"socks5h://a b:1080", ProxyUrlRefusal::kForbiddenByte},
      {"http://h:1\r\nX: y", ProxyUrlRefusal::kForbiddenByte},
      {"socks5h://alice@h:1080", ProxyUrlRefusal::kCredentials},   // no password
      {"socks5h://:pw@h:1080", ProxyUrlRefusal::kCredentials},     // empty user
      {"socks5h://alice:@h:1080", ProxyUrlRefusal::kCredentials},  // SOCKS5: 1..255 bytes each
      {"socks5h://u:%zz@h:1080", ProxyUrlRefusal::kCredentials},
      {"socks5h://u:%4@h:1080", ProxyUrlRefusal::kCredentials},
      {"socks5h://u:%00@h:1080", ProxyUrlRefusal::kCredentials},
      {"socks5h://" + long_user + ":pw@h:1080", ProxyUrlRefusal::kCredentials},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.url);
    ProxyConfig parsed;
    ProxyUrlRefusal why{};
    EXPECT_FALSE(nostr_ws_detail::proxy_parse_url(row.url, parsed, why));
    EXPECT_EQ(nostr_ws_detail::proxy_url_refusal_name(why), nostr_ws_detail::proxy_url_refusal_name(row.why));
    EXPECT_TRUE(parsed.password.empty());
  }
}

// A short user name and password live inside the settings object, where
// no allocator sees them: once it is destroyed, its bytes hold neither,
// whether the URL was taken or refused after its credentials were read.
// (proxy_secret_test holds the heap copies.)
TEST(ProxyUrl, DestroyedSettingsHoldNoCredentials) {
  for (const char *url : {"socks5h://alice:s3cret@h:1080", "http://alice:s3cret@h", "http://alice:s3cret%zz@h:1"}) {
    SCOPED_TRACE(url);
    alignas(ProxyConfig) unsigned char storage[sizeof(ProxyConfig)];
    auto *parsed = new (storage) ProxyConfig;
    ProxyUrlRefusal why{};
    nostr_ws_detail::proxy_parse_url(url, *parsed, why);
    parsed->~ProxyConfig();
    // Without its first byte, which emptying a string overwrites.
    const std::string_view bytes(reinterpret_cast<const char *>(storage), sizeof storage);
    EXPECT_EQ(bytes.find("3cret"), std::string_view::npos);
    EXPECT_EQ(bytes.find("lice"), std::string_view::npos);
  }
}

// A malformed proxy URL fails before anything is connected, and its line
// never shows the URL's credentials.
TEST(ProxyUrl, MalformedFailsTheConnectWithoutTouchingTheNetwork) {
  if (fresh_case_args()) {
    const std::string bad = "socks5h://alice:" + std::string(kPassword) + "@127.0.0.1:1080/x";
    EXPECT_FALSE(connect_via("ws://127.0.0.1:9/", bad));
    return;
  }
  ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(r.err, "[nostr_ws][connect] proxy_url_refused reason=path\n");
}

// ---- a scripted proxy: refusals and bounds ------------------------------------

// The target is a name only the proxy could resolve: nothing here may look it up.
const std::string kTarget = "ws://relay.invalid/";
// The SOCKS5 request for relay.invalid:80 by name.
const std::string kSocksRequest = std::string("\x05\x01\x00\x03\x0d", 5) + "relay.invalid" + std::string("\x00\x50", 2);
const std::string kGreetingWithPassword("\x05\x02\x00\x02", 4);
const std::string kLogin = std::string("\x01\x05", 2) + "alice" + "\x06" + kPassword;

std::string socks_reply(int code) {
  return std::string("\x05", 1) + static_cast<char>(code) + std::string("\x00\x01\x7f\x00\x00\x01\x1f\x90", 8);
}

// The reply with another version byte. Not replace(): GCC 12 at -O3 warns
// falsely (-Wrestrict) on it.
std::string with_version(std::string reply, char version) {
  reply[0] = version;
  return reply;
}

struct HostileRow {
  const char *name;
  const char *scheme;
  std::vector<Step> script;
  ProxyFailure failure;
  const char *detail = "";  // more text the report must hold
  int http_status = 0;      // the status the report must give
};

std::vector<HostileRow> hostile_rows() {
  std::vector<HostileRow> rows = {
      {"no acceptable method", "socks5h", {read_bytes(4), send("\x05\xff")}, ProxyFailure::kNoAcceptableMethod},
      {"method the client did not offer", "socks5h", {read_bytes(4), send("\x05\x01")}, ProxyFailure::kMalformedAnswer},
      {"password refused",
       "socks5h",
       {read_bytes(4), send(std::string("\x05\x02", 2)), read_bytes(kLogin.size()), send(std::string("\x01\x01", 2))},
       ProxyFailure::kAuthRefused},
      {"not SOCKS at all",
       "socks5h",
       {read_bytes(4), send("HTTP/1.1 400 Bad Request\r\n\r\n")},
       ProxyFailure::kMalformedAnswer},
      {"closes after one byte", "socks5h", {read_bytes(4), send("\x05"), close()}, ProxyFailure::kClosed},
      // The request is read before the close: closing with it unread would
      // answer it with a reset, which may reach the client before the end
      // of the stream does.
      {"closes after the method",
       "socks5h",
       {read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()), close()},
       ProxyFailure::kClosed},
      {"closes mid-reply",
       "socks5h",
       {read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
        send(socks_reply(0).substr(0, 6)), close()},
       ProxyFailure::kClosed},
      {"reply of an unknown address type",
       "socks5h",
       {read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
        send(std::string("\x05\x00\x00\x09", 4))},
       ProxyFailure::kMalformedAnswer},
      {"reply of the wrong version",
       "socks5h",
       {read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
        send(with_version(socks_reply(0), 4))},
       ProxyFailure::kMalformedAnswer},
      {"HTTP 407",
       "http",
       {read_request(),
        send("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n\r\n")},
       ProxyFailure::kHttpAuthRequired,
       "HTTP/1.1 407 Proxy Authentication Required",
       407},
      {"HTTP 403",
       "http",
       {read_request(), send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")},
       ProxyFailure::kHttpStatus,
       "HTTP/1.1 403 Forbidden",
       403},
      {"HTTP 101 is no tunnel",
       "http",
       {read_request(), send("HTTP/1.1 101 Switching Protocols\r\n\r\n")},
       ProxyFailure::kHttpStatus,
       "",
       101},
      {"not HTTP", "http", {read_request(), send("SSH-2.0-OpenSSH_9.2\r\n\r\n")}, ProxyFailure::kMalformedAnswer},
      {"HTTP answer without an end",
       "http",
       {read_request(), send("HTTP/1.1 200 OK\r\n" + std::string(5000, 'x'))},
       ProxyFailure::kAnswerTooLong},
      {"HTTP closes mid-answer",
       "http",
       {read_request(), send("HTTP/1.1 200 Connection established\r\n"), close()},
       ProxyFailure::kClosed},
      {"HTTP reset", "http", {read_request(), reset()}, ProxyFailure::kReadFailed},
  };
  // Every reply code of RFC 1928, and one beyond them.
  const std::pair<int, ProxyFailure> codes[] = {
      {1, ProxyFailure::kGeneralFailure},      {2, ProxyFailure::kNotAllowed},
      {3, ProxyFailure::kNetworkUnreachable},  {4, ProxyFailure::kHostUnreachable},
      {5, ProxyFailure::kConnectionRefused},   {6, ProxyFailure::kTtlExpired},
      {7, ProxyFailure::kCommandNotSupported}, {8, ProxyFailure::kAddressNotSupported},
      {9, ProxyFailure::kUnknownReply},
  };
  // A redirect opens no tunnel either, though the relay would answer the
  // upgrade through it.
  const std::pair<const char *, int> redirects[] = {
      {"HTTP/1.1 301 Moved Permanently", 301}, {"HTTP/1.1 302 Found", 302}, {"HTTP/1.0 307 Temporary Redirect", 307}};
  for (const auto &[line, status] : redirects) {
    rows.push_back({line,
                    "http",
                    {read_request(), send(std::string(line) + "\r\nLocation: http://elsewhere.invalid/\r\n\r\n"),
                     read_request(), accept_handshake()},
                    ProxyFailure::kHttpStatus,
                    line,
                    status});
  }
  for (const auto &[code, failure] : codes) {
    rows.push_back({nostr_ws_detail::proxy_failure_name(failure),
                    "socks5h",
                    {read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
                     send(socks_reply(code)), close()},
                    failure});
  }
  return rows;
}

// One connect through the scripted proxy, in this process: it must fail at
// the proxy stage with the row's cause, and leave no descriptor once the
// server has closed its side.
void expect_proxy_failure(ScriptedServer &server, const char *scheme, ProxyFailure failure,
                          const std::string &detail = "", int http_status = 0) {
  const size_t fds_before = open_fd_count();
  nostr_ws_connect_report_t report{};
  report.size = sizeof report;
  const std::string proxy = proxy_url(scheme, server);
  nostr_ws_options_t options = options_with_proxy(proxy);
  options.report = &report;
  EXPECT_EQ(nostr_ws_connect_with_options(kTarget.c_str(), &options), nullptr);
  server.release();  // a silent proxy holds its side open until now
  server.wait_done(10000);
  EXPECT_EQ(open_fd_count(), fds_before);
  EXPECT_EQ(report.stage, NOSTR_WS_STAGE_PROXY);
  EXPECT_EQ(report.http_status, http_status);
  const std::string text = report.text;
  EXPECT_TRUE(text.starts_with(nostr_ws_detail::proxy_failure_text(failure))) << text;
  EXPECT_NE(text.find(detail), std::string::npos) << text;
  EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
}

TEST(ScriptedProxy, HostileAnswersFailWithTheirCause) {
  for (const HostileRow &row : hostile_rows()) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.script, {.timeout_ms = 5000, .final_wait_ms = 200});
    expect_proxy_failure(server, row.scheme, row.failure, row.detail, row.http_status);
  }
}

// The silent proxies wait out the exchange's 30 s; one test each, so that
// the two waits run side by side.
TEST(ScriptedProxy, SilentSocksProxyTimesOut) {
  ScriptedServer server({read_bytes(4), hold(45000)}, {.timeout_ms = 45000, .final_wait_ms = 100});
  const auto start = std::chrono::steady_clock::now();
  expect_proxy_failure(server, "socks5h", ProxyFailure::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
}

// A proxy that trickles an endless answer, a byte at a time, is cut off at
// the same bound.
TEST(ScriptedProxy, TricklingHttpProxyTimesOut) {
  ScriptedServer server(
      {read_request(), send("HTTP/1.1 200 " + std::string(3000, 'x')).with_split(Split::byte_by_byte(15))},
      {.timeout_ms = 60000, .final_wait_ms = 100});
  const auto start = std::chrono::steady_clock::now();
  expect_proxy_failure(server, "http", ProxyFailure::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// ---- a scripted proxy that opens the tunnel -------------------------------------

// The scripted server is the proxy and the relay behind it: after the
// proxy's answer the same connection carries the upgrade.
std::vector<Step> socks_then_relay(const std::string &request, const std::string &reply) {
  return {read_bytes(4),
          send(std::string("\x05\x02", 2)),
          read_bytes(kLogin.size()),
          send(std::string("\x01\x00", 2)),
          read_bytes(request.size()),
          send(reply),
          read_request(),
          accept_handshake(frame(kText, "through")),
          read_frames(1)};
}

// Receives "through" and sends "back" on a tunnelled connection.
void expect_round_trip(Client &c) {
  ASSERT_TRUE(c);
  char buf[64];
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 5000), 7);
  EXPECT_EQ(std::string(buf, 7), "through");
  EXPECT_EQ(nostr_ws_send_text(c.get(), "back"), 0);
}

TEST(ScriptedProxy, Socks5hHandsTheNameToTheProxyAndReadsTheReplyExactly) {
  // A reply with an IPv6 bound address is 22 bytes; a name-typed one is
  // longer still: the read follows the reply's own address type.
  const std::string v6_reply = std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + "\x12\x34";
  const std::string name_reply = std::string("\x05\x00\x00\x03\x07", 5) + "example" + std::string("\x00\x50", 2);
  for (const std::string &reply : {v6_reply, name_reply, socks_reply(0)}) {
    ScriptedServer server(socks_then_relay(kSocksRequest, reply), {.split = Split::byte_by_byte(1)});
    Client c = connect_via(kTarget, proxy_url("socks5h", server));
    expect_round_trip(c);
    c.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    const std::string seen = server.received();
    EXPECT_EQ(seen.substr(0, 4), kGreetingWithPassword);
    EXPECT_EQ(seen.substr(4, kLogin.size()), kLogin);
    EXPECT_EQ(seen.substr(4 + kLogin.size(), kSocksRequest.size()), kSocksRequest);
    // The upgrade request names the relay, as a direct connect's does.
    EXPECT_TRUE(server.request().starts_with("GET / HTTP/1.1\r\nHost: relay.invalid:80\r\n")) << server.request();
  }
}

// socks5:// resolves here and hands the proxy the resolver's first
// address, never the name.
TEST(ScriptedProxy, Socks5SendsTheResolvedAddress) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &list), 0);
  std::string request("\x05\x01\x00", 3);
  if (list->ai_family == AF_INET6) {
    request += '\x04';
    request.append(reinterpret_cast<const char *>(&reinterpret_cast<sockaddr_in6 *>(list->ai_addr)->sin6_addr), 16);
  } else {
    request += '\x01';
    request.append(reinterpret_cast<const char *>(&reinterpret_cast<sockaddr_in *>(list->ai_addr)->sin_addr), 4);
  }
  freeaddrinfo(list);
  request += std::string("\x1f\x90", 2);  // 8080
  ScriptedServer server(socks_then_relay(request, socks_reply(0)));
  Client c = connect_via("ws://localhost:8080/", proxy_url("socks5", server));
  expect_round_trip(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.received().substr(4 + kLogin.size(), request.size()), request);
}

TEST(ScriptedProxy, HttpConnectWithBasicAuthAndATricklingAnswer) {
  const std::string answer = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
  ScriptedServer server({read_request(), send(answer).with_split(Split::byte_by_byte(1)), read_request(),
                         accept_handshake(frame(kText, "through")), read_frames(1)});
  Client c = connect_via("ws://[::1]:7447/path", proxy_url("http", server));
  expect_round_trip(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const std::string seen = server.received();
  // base64("alice:s3cret")
  const std::string connect =
      "CONNECT [::1]:7447 HTTP/1.1\r\nHost: [::1]:7447\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n";
  EXPECT_EQ(seen.substr(0, connect.size()), connect);
  EXPECT_EQ(seen.find("GET /path HTTP/1.1\r\nHost: [::1]:7447\r\n"), connect.size()) << seen;
}

TEST(ScriptedProxy, NoCredentialsOffersOnlyNoAuthentication) {
  ScriptedServer server({read_bytes(3), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
                         send(socks_reply(0)), read_request(), accept_handshake(frame(kText, "through")),
                         read_frames(1)});
  Client c = connect_via(kTarget, proxy_url("socks5h", server, false));
  expect_round_trip(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.received().substr(0, 3), std::string("\x05\x01\x00", 3));
}

// Bytes that follow the proxy's answer in the same write belong to the
// relay: here an answer to the upgrade that arrives early. Were they taken
// with the proxy's answer, the handshake would wait for an answer instead.
TEST(ScriptedProxy, BytesAfterTheAnswerStayInTheStream) {
  const std::string early = "HTTP/1.1 403 Forbidden\r\n\r\n";
  const std::vector<std::vector<Step>> scripts = {
      {read_bytes(4), send(std::string("\x05\x02", 2)), read_bytes(kLogin.size()), send(std::string("\x01\x00", 2)),
       read_bytes(kSocksRequest.size()), send(socks_reply(0) + early), read_request()},
      {read_request(), send("HTTP/1.1 200 OK\r\n\r\n" + early), read_request()},
  };
  const char *schemes[] = {"socks5h", "http"};
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(schemes[i]);
    ScriptedServer server(scripts[i], {.final_wait_ms = 5000});
    const Reported r = connect_reporting(kTarget, proxy_url(schemes[i], server));
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_UPGRADE) << r.report.text;
    EXPECT_EQ(r.report.http_status, 403) << r.report.text;
  }
}

// ---- .onion ---------------------------------------------------------------------

TEST(Onion, RefusedWithoutANameResolvingProxy) {
  if (const auto args = fresh_case_args()) {
    const nostr_ws_options_t options = options_with_proxy(args->at(0));
    nostr_ws_options_t direct{};
    direct.size = sizeof direct;
    EXPECT_EQ(nostr_ws_connect("ws://expyuzz4wqqyqhjn.onion/"), nullptr);
    EXPECT_EQ(nostr_ws_connect("wss://Relay.Example.ONION./"), nullptr);
    EXPECT_EQ(nostr_ws_connect_with_options("ws://x.onion:80/", &direct), nullptr);
    EXPECT_EQ(nostr_ws_connect_with_options("ws://x.onion/", &options), nullptr);
    return;
  }
  // Nothing listens on the proxy's port: were the name resolved or
  // connected, the lines would tell.
  ProcessResult r =
      run_case_in_fresh_process(kDiagnosticsOn, {"socks5://127.0.0.1:" + std::to_string(free_tcp_port())});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  size_t lines = 0;
  for (size_t at = r.err.find("onion_refused"); at != std::string::npos; at = r.err.find("onion_refused", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 4u) << r.err;
  EXPECT_NE(r.err.find("a .onion host needs a proxy that resolves names (socks5h://)"), std::string::npos);
  EXPECT_EQ(r.err.find("tcp_connect_start"), std::string::npos) << r.err;
}

// With socks5h:// the proxy receives the name exactly as written; here the
// scripted proxy "resolves" it to the relay it plays itself.
TEST(Onion, Socks5hGivesTheProxyTheNameAsWritten) {
  const std::string name = "ExpYuzz4wqqyqhjn.onion";
  const std::string request =
      std::string("\x05\x01\x00\x03", 4) + static_cast<char>(name.size()) + name + std::string("\x00\x50", 2);
  ScriptedServer server(socks_then_relay(request, socks_reply(0)));
  Client c = connect_via("ws://" + name + "/", proxy_url("socks5h", server));
  expect_round_trip(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.received().substr(4 + kLogin.size(), request.size()), request);
}

// ---- real proxies in front of the real relay ---------------------------------------

struct RealProxy {
  std::string label;
  std::unique_ptr<ProxyProcess> process;
  std::string scheme;
};

std::vector<RealProxy> start_real_proxies() {
  std::vector<RealProxy> proxies;
  proxies.push_back({"microsocks socks5h", ProxyProcess::microsocks(), "socks5h"});
  proxies.push_back({"microsocks socks5h user", ProxyProcess::microsocks("alice", kPassword), "socks5h"});
  proxies.push_back({"microsocks socks5 user", ProxyProcess::microsocks("alice", kPassword), "socks5"});
  proxies.push_back({"dante socks5h", ProxyProcess::dante(), "socks5h"});
  proxies.push_back({"dante socks5", ProxyProcess::dante(), "socks5"});
  proxies.push_back({"tinyproxy http", ProxyProcess::tinyproxy(), "http"});
  proxies.push_back({"tinyproxy http basic", ProxyProcess::tinyproxy("alice", kPassword), "http"});
  return proxies;
}

// The probe's own subscription, through the tunnel: every stored event of
// author A for the probe's kinds, then EOSE.
int events_until_eose(nostr_ws_client_t *c, const std::string &author) {
  const std::string req =
      R"(["REQ","test_raw",{"authors":[")" + author + R"("],"kinds":[0,1,3,6,10000,10002,30023],"limit":5000}])";
  if (nostr_ws_send_text(c, req.c_str()) != 0) {
    return -1;
  }
  std::vector<char> buf(262144);
  int events = 0;
  for (;;) {
    const int r = nostr_ws_receive(c, buf.data(), buf.size(), 5000);
    if (r < 0) {
      return -1;
    }
    const std::string_view m(buf.data(), static_cast<size_t>(r));
    if (m.starts_with(R"(["EOSE")")) {
      return events;
    }
    events += m.starts_with(R"(["EVENT")") ? 1 : 0;
  }
}

void subscribe_through_each(const RelayProcess &relay, const nostr_ws_options_t &base) {
  // The relay's URL names 127.0.0.1 (ws://) or localhost (wss://): both go
  // to the proxies by name with socks5h:// and http://.
  for (RealProxy &proxy : start_real_proxies()) {
    SCOPED_TRACE(proxy.label);
    const std::string url = proxy.process->url(proxy.scheme);
    nostr_ws_options_t options = base;
    options.proxy = url.c_str();
    Client c(nostr_ws_connect_with_options((relay.url() + "/").c_str(), &options));
    ASSERT_TRUE(c);
    EXPECT_EQ(events_until_eose(c.get(), relay.author_a()), relay.stored_in_probe_kinds());
  }
}

TEST(RealProxies, WsThroughEachProxy) {
  RelayProcess relay(kSource);
  nostr_ws_options_t options{};
  options.size = sizeof options;
  subscribe_through_each(relay, options);
}

TEST(RealProxies, WssThroughEachProxyVerifiesTheRelaysName) {
  TestPki pki;
  RelayOptions relay_options;
  relay_options.tls_cert = pki.localhost().cert_file;
  relay_options.tls_key = pki.localhost().key_file;
  RelayProcess relay(kSource, relay_options);
  ASSERT_TRUE(relay.url().starts_with("wss://localhost:")) << relay.url();
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = pki.ca_file().c_str();
  subscribe_through_each(relay, options);
}

// TLS through the tunnel names and checks the relay's host, not the
// proxy's: the server sees SNI "localhost", and a certificate for another
// name is refused.
TEST(RealProxies, WssThroughATunnelIsForTheRelaysHost) {
  TestPki pki;
  auto proxy = ProxyProcess::microsocks();
  const std::string url = proxy->url("socks5h");
  nostr_ws_options_t options = options_with_proxy(url);
  options.ca_file = pki.ca_file().c_str();
  {
    ScriptedServer relay({accept_handshake(frame(kText, "through")), read_frames(1)},
                         TestPki::server_options(pki.localhost()));
    Client c(nostr_ws_connect_with_options(relay.url("/").c_str(), &options));
    expect_round_trip(c);
    c.reset();
    ASSERT_TRUE(relay.wait_done());
    EXPECT_EQ(relay.record(0).sni, "localhost");
  }
  ScriptedServer relay({accept_handshake()}, TestPki::server_options(pki.other_host(), {.final_wait_ms = 500}));
  Client c(nostr_ws_connect_with_options(relay.url("/").c_str(), &options));
  EXPECT_FALSE(c);
  relay.wait_done(5000);
  EXPECT_EQ(relay.connection_count(), 1u);
  EXPECT_FALSE(relay.record(0).tls_handshake_done);
}

TEST(RealProxies, WrongCredentialsAreRefused) {
  if (const auto args = fresh_case_args()) {
    const std::string &relay_url = args->at(0);
    EXPECT_FALSE(connect_via(relay_url, args->at(1)));
    EXPECT_FALSE(connect_via(relay_url, args->at(2)));
    return;
  }
  RelayOptions unseeded;
  unseeded.seed = false;
  RelayProcess relay(kSource, unseeded);
  auto socks = ProxyProcess::microsocks("alice", kPassword);
  auto http = ProxyProcess::tinyproxy("alice", kPassword);
  ProcessResult r = run_case_in_fresh_process(
      kDiagnosticsOn, {relay.url() + "/", "socks5h://alice:wrong@127.0.0.1:" + std::to_string(socks->port()),
                       "http://alice:wrong@127.0.0.1:" + std::to_string(http->port())});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find("reason=auth_refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reason=auth_required"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrong"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("alice"), std::string::npos) << r.err;
}

// ---- the connect report ------------------------------------------------------

TEST(ProxyReport, EachFailureNamesItsStageAndCauseWithoutCredentials) {
  {
    const Reported r = connect_reporting(kTarget, std::string("socks5h://alice:") + kPassword + "@127.0.0.1");
    EXPECT_FALSE(r.connected);
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_OPTIONS);
    EXPECT_STREQ(r.report.text, "the proxy URL is malformed: the port is missing or not in 1..65535");
  }
  {
    const std::string closed =
        "socks5h://alice:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(free_tcp_port());
    const Reported r = connect_reporting(kTarget, closed);
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_TCP_CONNECT);
    EXPECT_EQ(r.report.system_error, ECONNREFUSED);
    EXPECT_TRUE(std::string(r.report.text).starts_with("the proxy 127.0.0.1 port ")) << r.report.text;
  }
  {
    ScriptedServer server({read_bytes(4), send(std::string("\x05\x00", 2)), read_bytes(kSocksRequest.size()),
                           send(socks_reply(5)), close()});
    const Reported r = connect_reporting(kTarget, proxy_url("socks5h", server));
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_PROXY);
    EXPECT_STREQ(r.report.text, "the relay's host refused the proxy's connection (SOCKS5 reply 5)");
  }
  {
    ScriptedServer server({read_request(), send("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")});
    const Reported r = connect_reporting(kTarget, proxy_url("http", server));
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_PROXY);
    EXPECT_EQ(r.report.http_status, 407);
    EXPECT_STREQ(r.report.text,
                 "the proxy requires authentication or refused the credentials: "
                 "HTTP/1.1 407 Proxy Authentication Required");
  }
  {
    const Reported r = connect_reporting("ws://abc.onion/", "socks5://127.0.0.1:9");
    EXPECT_EQ(r.report.stage, NOSTR_WS_STAGE_URL);
    EXPECT_STREQ(r.report.text, "a .onion host needs a proxy that resolves names (socks5h://)");
  }
}

// ---- the C++ layer -------------------------------------------------------------

TEST(CppProxy, TheSameOptionsFromCpp) {
  auto proxy = ProxyProcess::microsocks("alice", kPassword);
  const std::string url = proxy->url("socks5h");
  const nostr_ws::request_header headers[] = {{"User-Agent", "cpp-bot/2"}, {"Origin", "https://example.com"}};
  ScriptedServer server({accept_handshake(frame(kText, "through")), read_frames(1)});
  {
    auto conn = nostr_ws::connect(server.url("/"), {.proxy = url, .fast_fallback = true, .headers = headers});
    ASSERT_TRUE(conn);
    std::array<char, 64> buf;
    const nostr_ws::message m = conn->receive(buf, std::chrono::seconds(5));
    EXPECT_EQ(m.data, "through");
    EXPECT_EQ(conn->send("back"), 0);
  }
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.request().ends_with("User-Agent: cpp-bot/2\r\nOrigin: https://example.com\r\n\r\n"))
      << server.request();

  const auto bad_proxy = nostr_ws::try_connect(server.url("/"), {.proxy = "socks5h://127.0.0.1"});
  EXPECT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error().stage(), NOSTR_WS_STAGE_OPTIONS);
  const nostr_ws::request_header with_nul[] = {{"X-A", std::string_view("a\0b", 3)}};
  const auto bad_header = nostr_ws::try_connect(server.url("/"), {.headers = with_nul});
  EXPECT_EQ(bad_header.error().stage(), NOSTR_WS_STAGE_OPTIONS);
  EXPECT_EQ(bad_header.error().text(), "a request header holds a NUL byte");
}

}  // namespace
