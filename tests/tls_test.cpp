// wss:// end to end against a real TLS server on loopback, the certificate
// checks, and the TLS transport's read-ahead, timeouts and close sequence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/internal.h"
#include "tests/client_helpers.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
using nostr_ws_detail::tls_transport_ops;
using nostr_ws_detail::transport_ctx_t;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

std::string wss_url(const char *host, uint16_t port) {
  return std::string("wss://") + host + ":" + std::to_string(port) + "/";
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override { pki_.trust_ca_via_env(); }
  ServerOptions server_options(ServerOptions base = {}) const {
    return TestPki::server_options(pki_.localhost(), base);
  }
  TestPki pki_;
};

// ---- wss:// through the public calls --------------------------------------

TEST_F(Tls, MessagesBothWaysOverEveryHostForm) {
  struct Row {
    const char *name;
    const char *host;  // as written in the URL
    bool ipv6;
    int max_version;
    const char *sni;  // what the server must see; "" for none
  };
  const Row rows[] = {
      {"host name", "localhost", false, 0, "localhost"},
      {"host name over TLS 1.2", "localhost", false, TLS1_2_VERSION, "localhost"},
      {"IPv4 literal", "127.0.0.1", false, 0, ""},
      {"IPv6 literal", "[::1]", true, 0, ""},
  };
  const std::string big = pattern(60000);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({accept_handshake(frame(kText, "hello") + frame(kPing, "abc")), read_frames(4),
                           send(frame(kPong, "ping")), read_until_eof()},
                          server_options({.ipv6 = row.ipv6, .tls_max_version = row.max_version}));
    Client c(nostr_ws_connect(wss_url(row.host, server.port()).c_str()));
    ASSERT_TRUE(c);
    char buf[64];
    ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), 5);
    EXPECT_STREQ(buf, "hello");
    ASSERT_EQ(nostr_ws_send_text(c.get(), "from client"), 0);
    ASSERT_EQ(nostr_ws_send_text(c.get(), big.c_str()), 0);
    ASSERT_EQ(nostr_ws_ping(c.get()), 0);
    // Answers the server's ping on the way to the pong of ours.
    ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), 12);
    EXPECT_STREQ(buf, "__PONG__ping");
    c.reset();
    ASSERT_TRUE(server.wait_done());
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
    EXPECT_EQ(server.record().sni, row.sni);
    EXPECT_EQ(server.peer_end(), PeerEnd::kTlsCloseNotify);
    const auto frames = server.client_frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].payload, "from client");
    EXPECT_EQ(frames[1].payload, big);
    EXPECT_EQ(frames[2].opcode, kPing);
    EXPECT_EQ(frames[3].opcode, kPong);
    EXPECT_EQ(frames[3].payload, "abc");
    EXPECT_EQ(frames[4].opcode, kClose);
  }
}

// The stream must come out the same whatever the record boundaries: one
// record for everything, or each byte its own record.
TEST_F(Tls, StreamsSurviveAnyRecordSplit) {
  const std::string big = pattern(60000);
  const std::string fragmented = frame(kText, "ab", {.fin = false}) + frame(kContinuation, "cd", {.fin = false}) +
                                 frame(kPing, "p") + frame(kContinuation, "ef");
  struct Row {
    const char *name;
    std::string after_101;  // written together with the 101 answer
    std::string later;      // written after it, on its own
    std::vector<std::string> messages;
    Split split;
  };
  const Split bytes = Split::byte_by_byte(0);
  const std::string two = frame(kText, "first") + frame(kText, "second");
  const std::vector<Row> rows = {
      {"with the 101 answer", two, "", {"first", "second"}, Split::whole()},
      {"with the 101 answer, byte records", two, "", {"first", "second"}, bytes},
      // More than the handshake reads: the rest waits in the TLS read-ahead.
      {"10 KB with the 101 answer",
       frame(kText, pattern(10000)) + frame(kText, "second"),
       "",
       {pattern(10000), "second"},
       Split::whole()},
      {"fragmented", "", fragmented + frame(kText, "next"), {"abcdef", "next"}, Split::whole()},
      {"fragmented, byte records", "", fragmented + frame(kText, "next"), {"abcdef", "next"}, bytes},
      {"60 KB", "", frame(kText, big) + frame(kText, "next"), {big, "next"}, Split::whole()},
      {"60 KB, byte records", "", frame(kText, big), {big}, bytes},
  };
  std::vector<char> buf(big.size() + 1);
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Step> script = {accept_handshake(row.after_101).with_split(row.split)};
    if (!row.later.empty()) {
      script.push_back(send(row.later).with_split(row.split));
    }
    script.push_back(read_until_eof(20000));
    ScriptedServer server(script, server_options());
    Client c = connect_to(server);
    ASSERT_TRUE(c);
    for (const std::string &m : row.messages) {
      ASSERT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 5000), static_cast<int>(m.size()));
      EXPECT_TRUE(std::string(buf.data(), m.size()) == m);
    }
    c.reset();
    ASSERT_TRUE(server.wait_done(30000));
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
  }
}

TEST_F(Tls, CertificateThatDoesNotVerifyFailsTheConnect) {
  struct Row {
    const char *name;
    const CertFiles &cert;
    const char *host;
  };
  const Row rows[] = {
      {"untrusted CA", pki_.untrusted(), "localhost"},
      {"other host name", pki_.other_host(), "localhost"},
      {"other host name, IPv4 literal", pki_.other_host(), "127.0.0.1"},
      {"expired", pki_.expired(), "localhost"},
  };
  {  // Lazily opened descriptors (resolver, trust store) must not count.
    ScriptedServer warm_up({read_request()}, TestPki::server_options(pki_.untrusted()));
    EXPECT_EQ(nostr_ws_connect(warm_up.url("/").c_str()), nullptr);
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({read_request()}, TestPki::server_options(row.cert));
    const size_t before = open_fd_count();
    EXPECT_EQ(nostr_ws_connect(wss_url(row.host, server.port()).c_str()), nullptr);
    ASSERT_TRUE(server.wait_done());  // the server's descriptor for the connection is gone too
    EXPECT_EQ(open_fd_count(), before);
    EXPECT_FALSE(server.record().tls_handshake_done);
  }
}

// The TLS session is up but the upgrade is refused: the session still ends
// with the closing alert and nothing stays open.
TEST_F(Tls, RefusedUpgradeEndsTheSessionCleanly) {
  ScriptedServer server({send_with_accept("HTTP/1.1 200 OK\r\n\r\n"), read_until_eof()}, server_options());
  const size_t before = open_fd_count();
  EXPECT_EQ(nostr_ws_connect(server.url("/").c_str()), nullptr);
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(open_fd_count(), before);
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
  EXPECT_EQ(server.peer_end(), PeerEnd::kTlsCloseNotify);
}

TEST_F(Tls, SilentServerFailsAfterTheSocketTimeout) {
  // A listener that never accepts: the kernel completes the TCP handshake
  // and nobody ever answers the client's hello. No descriptor of this
  // process stands for the connection, so the count below is the client's.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const size_t before = open_fd_count();
  const auto start = Clock::now();
  EXPECT_EQ(nostr_ws_connect(wss_url("127.0.0.1", ntohs(addr.sin_port)).c_str()), nullptr);
  const long waited = ms_since(start);
  EXPECT_GE(waited, 4800);
  EXPECT_LE(waited, 7000);
  EXPECT_EQ(open_fd_count(), before);
  ::close(listener);
}

// A peer that resets the connection: writes fail, and the process lives on
// with SIGPIPE at its default action.
TEST_F(Tls, WriteToAResetPeerFailsWithoutSigpipe) {
  // The server lives in the child: a fork while another thread of the
  // parent holds an allocator lock could leave the child stuck.
  ProcessResult r = run_in_child([this] {
    ScriptedServer server({accept_handshake(), pause(300), reset()}, server_options());
    nostr_ws_client_t *c = nostr_ws_connect(server.url("/").c_str());
    if (c == nullptr) {
      std::fprintf(stderr, "connect failed\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the reset has arrived
    int failures = 0;
    for (int i = 0; i < 5; ++i) {
      failures += nostr_ws_send_text(c, "into the void") == -1;
    }
    nostr_ws_close(c);  // close frame and closing alert go nowhere as well
    std::printf("failures=%d\n", failures);
    return failures == 5 ? 0 : 3;
  });
  EXPECT_EQ(r.signal, 0) << r.describe();
  EXPECT_EQ(r.exit_code, 0) << r.describe();
}

TEST_F(Tls, ProbeReachesEoseFromTheRelayOverWss) {
  RelayOptions options;
  options.tls_cert = pki_.localhost().cert_file;
  options.tls_key = pki_.localhost().key_file;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  ASSERT_EQ(relay.url().rfind("wss://", 0), 0u) << relay.url();
  ProcessResult r = run_command({NOSTR_WS_PROBE_PATH, relay.url(), relay.author_a(), "500"}, pki_.trust_env(), 60000);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.out.find("EOSE:   YES"), std::string::npos) << r.describe();
  EXPECT_NE(r.out.find("Events: " + std::to_string(relay.count_for_limit(500)) + "\n"), std::string::npos)
      << r.describe();
}

// ---- the transport table on a context of our own ---------------------------

class TlsTransport : public Tls {
 protected:
  void TearDown() override { tls_transport_ops.cleanup(ctx_.get()); }
  // Connects to the server and reads its first bytes (which also takes in
  // any post-handshake TLS messages, so that later waits start quiet).
  void connect(const ScriptedServer &server, const std::string &first) {
    nostr_ws_detail::transport_ctx_clear(*ctx_);
    ASSERT_EQ(tls_transport_ops.connect(ctx_.get(), "localhost", server.port()), 0);
    ASSERT_EQ(ctx_->tls_connected, 1);
    std::string got;
    char buf[256];
    while (got.size() < first.size()) {
      int n = recv(buf, std::min(sizeof buf, first.size() - got.size()), 3000);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_EQ(got, first);
  }
  int recv(char *buf, size_t cap, int timeout_ms) { return tls_transport_ops.recv(ctx_.get(), buf, cap, timeout_ms); }
  std::unique_ptr<transport_ctx_t> ctx_ = std::make_unique<transport_ctx_t>();
};

TEST_F(TlsTransport, OneRecordIsServedFromTheReadAhead) {
  const std::string record = pattern(100);
  ScriptedServer server({send(record), pause(500), send("tail"), idle(3000)}, server_options());
  nostr_ws_detail::transport_ctx_clear(*ctx_);
  ASSERT_EQ(tls_transport_ops.connect(ctx_.get(), "localhost", server.port()), 0);
  struct Call {
    size_t cap;
    int result;
    size_t read_len, read_pos;  // afterwards
  };
  const Call calls[] = {{2, 2, 100, 2}, {2, 2, 100, 4}, {4, 4, 100, 8}, {200, 92, 0, 0}};
  std::string got;
  char buf[200];
  for (size_t i = 0; i < std::size(calls); ++i) {
    const Call &call = calls[i];
    SCOPED_TRACE(i);
    const auto start = Clock::now();
    ASSERT_EQ(recv(buf, call.cap, 3000), call.result);
    if (i > 0) {
      // Served from memory: "tail" is still 500 ms away.
      EXPECT_LT(ms_since(start), 200);
    }
    got.append(buf, static_cast<size_t>(call.result));
    EXPECT_EQ(ctx_->read_len, call.read_len);
    EXPECT_EQ(ctx_->read_pos, call.read_pos);
  }
  EXPECT_EQ(got, record);
  ASSERT_EQ(recv(buf, sizeof buf, 3000), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
}

TEST_F(TlsTransport, QuietConnectionTimesOutAfterTheCallsTimeout) {
  ScriptedServer server({send("x"), idle(5000)}, server_options());
  connect(server, "x");
  char buf[16];
  for (int timeout : {300, 1200}) {
    const auto start = Clock::now();
    EXPECT_EQ(recv(buf, sizeof buf, timeout), -1);
    const long waited = ms_since(start);
    EXPECT_GE(waited, timeout - 20) << timeout;
    EXPECT_LE(waited, timeout + 400) << timeout;
  }
  EXPECT_EQ(ctx_->tls_connected, 1);  // a timeout is not the end
}

TEST_F(TlsTransport, PeerEndOfStream) {
  struct Row {
    const char *name;
    Step end;
    int result;
  };
  const Row rows[] = {{"closing alert", tls_close_notify(), 0}, {"bare TCP close", tls_raw_close(), -1}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({send("x"), row.end, idle(3000)}, server_options());
    connect(server, "x");
    // A stale error left on this thread's queue (by another connection, say)
    // must not change how the session's own result is read.
    ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
    char buf[16];
    EXPECT_EQ(recv(buf, sizeof buf, 3000), row.result);
    ERR_clear_error();
    tls_transport_ops.close(ctx_.get());
    tls_transport_ops.cleanup(ctx_.get());
  }
}

TEST_F(TlsTransport, NothingGoesThroughAfterClose) {
  ScriptedServer server({send(std::string("x").append(pattern(100))), read_until_eof()}, server_options());
  connect(server, "x");
  char buf[16];
  ASSERT_EQ(recv(buf, 10, 1000), 10);  // 90 bytes stay in the read-ahead
  EXPECT_EQ(tls_transport_ops.close(ctx_.get()), 0);
  EXPECT_EQ(ctx_->sock, -1);
  EXPECT_EQ(ctx_->tls_connected, 0);
  EXPECT_EQ(recv(buf, sizeof buf, 1000), -1);
  EXPECT_EQ(recv(buf, sizeof buf, 0), -1);
  EXPECT_EQ(tls_transport_ops.send(ctx_.get(), "late", 4), -1);
  EXPECT_EQ(ctx_->read_len - ctx_->read_pos, 90u);
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.received(), "");
}

// close then cleanup: one closing alert and one close of the socket, even
// when the socket's number has been taken by someone else in between.
TEST_F(TlsTransport, CloseThenCleanupEndsTheSessionOnce) {
  ScriptedServer server({send("x"), read_until_eof()}, server_options());
  connect(server, "x");
  const int old_sock = ctx_->sock;
  EXPECT_EQ(tls_transport_ops.close(ctx_.get()), 0);
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.peer_end(), PeerEnd::kTlsCloseNotify);

  // The old number now stands for a socket pair with one byte waiting;
  // cleanup must neither close it, nor read from it, nor write to it.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const timeval bound{1, 0};  // a stray blocking read must not hang the test
  ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  ASSERT_EQ(dup2(pair[0], old_sock), old_sock);
  ASSERT_EQ(::send(pair[1], "!", 1, 0), 1);
  tls_transport_ops.cleanup(ctx_.get());
  tls_transport_ops.cleanup(ctx_.get());
  EXPECT_NE(fcntl(old_sock, F_GETFD), -1) << "the socket was closed twice";
  char byte = 0;
  EXPECT_EQ(::recv(old_sock, &byte, 1, MSG_DONTWAIT), 1) << "cleanup read from a closed socket's number";
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), -1) << "cleanup wrote to a closed socket's number";
  EXPECT_EQ(ctx_->ssl, nullptr);
  EXPECT_EQ(ctx_->ssl_ctx, nullptr);
  ::close(old_sock);
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(TlsTransport, CleanupAloneSendsTheAlertAndReleasesEverything) {
  ScriptedServer server({send("x"), read_until_eof()}, server_options());
  connect(server, "x");
  const int sock = ctx_->sock;
  tls_transport_ops.cleanup(ctx_.get());
  EXPECT_EQ(fcntl(sock, F_GETFD), -1);
  EXPECT_EQ(ctx_->sock, -1);
  EXPECT_EQ(ctx_->tls_connected, 0);
  EXPECT_EQ(ctx_->ssl, nullptr);
  EXPECT_EQ(ctx_->ssl_ctx, nullptr);
  tls_transport_ops.cleanup(ctx_.get());
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.peer_end(), PeerEnd::kTlsCloseNotify);
}

}  // namespace
