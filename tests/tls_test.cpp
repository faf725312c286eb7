// wss:// end to end against a real TLS server on loopback, the certificate
// checks, waits, dead sessions, and the TLS transport's reads, timeouts and
// close sequence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nostr_websocket/client.h"
#include "nostr_websocket/transport.h"
#include "tests/client_helpers.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_pki.h"

namespace {

// Every SSL_free_buffers call of this process, granted (1) or refused (0).
std::atomic<long> releases_granted{0};
std::atomic<long> releases_refused{0};

}  // namespace

// Passes each release of OpenSSL's record buffers on to OpenSSL, counting
// its answers.
extern "C" int SSL_free_buffers(SSL *ssl) {
  using FreeBuffers = int (*)(SSL *);
  static const auto next = reinterpret_cast<FreeBuffers>(dlsym(RTLD_NEXT, "SSL_free_buffers"));
  const int rc = next(ssl);
  ++(rc == 1 ? releases_granted : releases_refused);
  return rc;
}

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

struct BufferReleases {
  long granted, refused;
};
BufferReleases buffer_releases() {
  return {releases_granted.load(), releases_refused.load()};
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
      // More than the handshake reads: the rest waits in the TLS session.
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

// ---- waits, stalls and dead sessions, against a TLS peer of the test's own --

// One TLS connection on loopback, served in its own thread by `body`, with
// both the session and the raw socket at hand: these cases need a record
// cut in two on the wire, a corrupted record, and the count of raw bytes
// the client writes after a point, which the scripted server cannot give.
class TlsPeer {
 public:
  struct Options {
    int max_version = 0;  // e.g. TLS1_2_VERSION; 0: OpenSSL's default (TLS 1.3)
    int rcvbuf = 0;       // SO_RCVBUF of the connection when above 0
  };
  using Body = std::function<void(TlsPeer &)>;

  TlsPeer(const CertFiles &cert, Options options, Body body) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, cert.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        (options.max_version != 0 && SSL_CTX_set_max_proto_version(ctx_, options.max_version) != 1)) {
      throw std::runtime_error("TlsPeer: TLS setup failed");
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (options.rcvbuf > 0) {  // before listen, so the window offered at the start is small too
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &options.rcvbuf, sizeof options.rcvbuf);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      throw std::runtime_error("TlsPeer: listen failed");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, body = std::move(body)] {
      try {
        accept_session();
        body(*this);
      } catch (const std::exception &e) {
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = e.what();
      }
    });
  }
  ~TlsPeer() {
    join();
    SSL_free(ssl_);
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::close(listener_);
    SSL_CTX_free(ctx_);
  }
  TlsPeer(const TlsPeer &) = delete;
  TlsPeer &operator=(const TlsPeer &) = delete;

  std::string url() const { return wss_url("localhost", port_); }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  size_t raw_received() const { return raw_received_.load(); }

  // ---- for bodies; each throws when it fails ----

  // Reads the upgrade request and answers it after `delay_ms`.
  void answer_upgrade(int delay_ms = 0) {
    std::string request;
    char buf[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) {
        throw std::runtime_error("TlsPeer: no upgrade request");
      }
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t at = request.find(name);
    if (at == std::string::npos) {
      throw std::runtime_error("TlsPeer: no key in the request");
    }
    const std::string key = request.substr(at + name.size(), request.find("\r\n", at) - at - name.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        websocket_accept(key) + "\r\n\r\n";
    if (SSL_write(ssl_, answer.data(), static_cast<int>(answer.size())) <= 0) {
      throw std::runtime_error("TlsPeer: answer not written");
    }
  }
  // The bytes of one TLS record carrying `plaintext`, as the session would
  // write them (the session moves on as if it had).
  std::string seal_record(const std::string &plaintext) {
    BIO *socket_bio = SSL_get_wbio(ssl_);
    BIO *memory = BIO_new(BIO_s_mem());
    if (memory == nullptr || BIO_up_ref(socket_bio) != 1) {
      throw std::runtime_error("TlsPeer: no memory BIO");
    }
    SSL_set0_wbio(ssl_, memory);
    const int written = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
    char *data = nullptr;
    const long len = BIO_get_mem_data(memory, &data);
    std::string record(data, static_cast<size_t>(len));
    SSL_set0_wbio(ssl_, socket_bio);  // frees the memory BIO
    if (written <= 0) {
      throw std::runtime_error("TlsPeer: record not sealed");
    }
    return record;
  }
  void write_raw(const std::string &bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("TlsPeer: raw write failed");
    }
  }
  // Writes `plaintext` as one record whose first half goes out `lead_ms`
  // from now and whose second half follows `gap_ms` after it.
  void write_record_in_halves(const std::string &plaintext, int gap_ms, int lead_ms = 0) {
    const std::string record = seal_record(plaintext);
    std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms));
    write_raw(record.substr(0, record.size() / 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    write_raw(record.substr(record.size() / 2));
  }
  // Writes `plaintext` as one record: the bytes before `cut(record size)`
  // now, the rest once `go_on` returns.
  void write_record_cut(const std::string &plaintext, const std::function<size_t(size_t)> &cut,
                        const std::function<void()> &go_on) {
    const std::string record = seal_record(plaintext);
    const size_t at = cut(record.size());
    write_raw(record.substr(0, at));
    go_on();
    write_raw(record.substr(at));
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Reads raw bytes until `n` have come or the client ended the stream;
  // within `timeout_ms` at most.
  void read_raw(size_t n, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t got = 0;
    char buf[4096];
    while (got < n) {
      if (Clock::now() >= deadline) {
        throw std::runtime_error("TlsPeer: raw read timed out");
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) != 1) {
        continue;
      }
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got), 0);
      if (r <= 0) {
        return;  // the client ended the stream (or reset it)
      }
      got += static_cast<size_t>(r);
      raw_received_ += static_cast<size_t>(r);
    }
  }
  void read_raw_until_eof(int timeout_ms) { read_raw(SIZE_MAX, timeout_ms); }

 private:
  void accept_session() {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1 || (fd_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
      throw std::runtime_error("TlsPeer: no client");
    }
    const timeval bound{10, 0};  // every blocking read of this peer
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ssl_ = SSL_new(ctx_);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
      throw std::runtime_error("TlsPeer: TLS handshake failed");
    }
  }

  SSL_CTX *ctx_ = nullptr;
  SSL *ssl_ = nullptr;
  int listener_ = -1;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> raw_received_{0};
  mutable std::mutex mutex_;
  std::string error_;
  std::thread thread_;
};

// Every TLS read waits as long as its caller says: the 30 s of a handshake
// read, the timeout of a receive, whatever OpenSSL reads on the way (TLS 1.3
// session tickets, the first half of a record), and never longer. The
// tickets used to end a wait at the socket's 5 s limit, and a half record
// held a read for that long whatever its timeout; a TLS send, bounded by the
// same 5 s as a TCP send, took up to twice as long. The cases run side by
// side, since each has to wait for a while.
TEST_F(Tls, WaitsKeepTheirBoundsOverTls12And13) {
  struct Call {
    int timeout_ms;  // a receive with this timeout; 0: 60 KB sends until one fails
    int result;
    long min_ms, max_ms;
  };
  struct Row {
    const char *name;
    TlsPeer::Options peer;
    TlsPeer::Body body;
    long connect_min_ms;
    std::vector<Call> calls;
    int sndbuf = 0;  // the client socket's SO_SNDBUF when above 0
    // Set once the row's sends are over; its peer then reads again.
    std::shared_ptr<std::atomic<bool>> sends_done = std::make_shared<std::atomic<bool>>(false);
  };
  const std::string message = frame(kText, "late");
  std::vector<Row> rows;
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    const bool v13 = version == TLS1_3_VERSION;
    rows.push_back({v13 ? "upgrade answered after 6 s, TLS 1.3" : "upgrade answered after 6 s, TLS 1.2",
                    {.max_version = version},
                    [](TlsPeer &p) {
                      p.answer_upgrade(6000);
                      p.read_raw_until_eof(10000);
                    },
                    5900,
                    {}});
    rows.push_back({v13 ? "half a record for 6 s, TLS 1.3" : "half a record for 6 s, TLS 1.2",
                    {.max_version = version},
                    [message](TlsPeer &p) {
                      p.answer_upgrade();
                      p.write_record_in_halves(message, 6000);
                      p.read_raw_until_eof(10000);
                    },
                    0,
                    {{7000, 4, 5500, 7000}}});
    rows.push_back({v13 ? "half a record for 3 s, TLS 1.3" : "half a record for 3 s, TLS 1.2",
                    {.max_version = version},
                    [message](TlsPeer &p) {
                      p.answer_upgrade();
                      p.write_record_in_halves(message, 3000);
                      p.read_raw_until_eof(10000);
                    },
                    0,
                    {{1000, -1, 950, 1500}, {5000, 4, 1000, 3000}}});
    // The first half comes late: the wait before it counts, so the receive
    // still ends at its timeout, not a timeout after that half.
    rows.push_back({v13 ? "late half a record, TLS 1.3" : "late half a record, TLS 1.2",
                    {.max_version = version},
                    [message](TlsPeer &p) {
                      p.answer_upgrade();
                      p.write_record_in_halves(message, 3000, 1000);
                      p.read_raw_until_eof(10000);
                    },
                    0,
                    {{1500, -1, 1450, 2200}, {6000, 4, 1500, 3500}}});
    // The peer takes a little of the frames in the fourth second, so that
    // a send of the frame starts on a record after its first ones waited.
    auto sends_done = std::make_shared<std::atomic<bool>>(false);
    rows.push_back({v13 ? "peer reads 24 KB after 3.5 s, TLS 1.3" : "peer reads 24 KB after 3.5 s, TLS 1.2",
                    {.max_version = version, .rcvbuf = 4096},
                    [sends_done](TlsPeer &p) {
                      p.answer_upgrade();
                      std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                      p.read_raw(24000, 3000);
                      while (!sends_done->load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                      }
                      p.read_raw_until_eof(10000);
                    },
                    0,
                    {{0, -1, 4500, 7500}},
                    4096,
                    sends_done});
  }
  struct Outcome {
    long connect_ms = 0;
    bool connected = false;
    std::vector<std::pair<int, long>> calls;  // result, milliseconds
  };
  std::vector<Outcome> outcomes(rows.size());
  std::vector<std::unique_ptr<TlsPeer>> peers;
  for (const Row &row : rows) {
    peers.push_back(std::make_unique<TlsPeer>(pki_.localhost(), row.peer, row.body));
  }
  std::vector<std::thread> clients;
  for (size_t i = 0; i < rows.size(); ++i) {
    clients.emplace_back([&, i] {
      const Row &row = rows[i];
      Outcome &out = outcomes[i];
      auto start = Clock::now();
      Client c(nostr_ws_connect(peers[i]->url().c_str()));
      out.connect_ms = ms_since(start);
      out.connected = c != nullptr;
      if (c && row.sndbuf > 0) {
        ::setsockopt(c->transport_ctx.sock, SOL_SOCKET, SO_SNDBUF, &row.sndbuf, sizeof row.sndbuf);
      }
      for (const Call &call : row.calls) {
        if (!c) {
          break;
        }
        int result = 0;
        long took = 0;
        if (call.timeout_ms == 0) {
          const std::string text = pattern(60000);
          for (int n = 0; n < 100 && result == 0; ++n) {
            start = Clock::now();
            result = nostr_ws_send_text(c.get(), text.c_str());
            took = ms_since(start);
          }
          *row.sends_done = true;
        } else {
          char buf[64];
          start = Clock::now();
          result = nostr_ws_receive(c.get(), buf, sizeof buf, call.timeout_ms);
          took = ms_since(start);
        }
        out.calls.emplace_back(result, took);
      }
    });
  }
  for (std::thread &t : clients) {
    t.join();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    const Outcome &out = outcomes[i];
    SCOPED_TRACE(row.name);
    peers[i]->join();
    EXPECT_EQ(peers[i]->error(), "");
    ASSERT_TRUE(out.connected) << "after " << out.connect_ms << " ms";
    EXPECT_GE(out.connect_ms, row.connect_min_ms);
    ASSERT_EQ(out.calls.size(), row.calls.size());
    for (size_t k = 0; k < row.calls.size(); ++k) {
      SCOPED_TRACE("call " + std::to_string(k));
      EXPECT_EQ(out.calls[k].first, row.calls[k].result);
      EXPECT_GE(out.calls[k].second, row.calls[k].min_ms);
      EXPECT_LE(out.calls[k].second, row.calls[k].max_ms);
    }
  }
}

// A fatal TLS error ends the session for good: the receive that meets it
// fails, and every later call fails at once and writes nothing, the closing
// alert included (OpenSSL forbids any further use of such a session). Later
// receives used to wait out their whole timeout first.
TEST_F(Tls, FatalErrorEndsTheSession) {
  struct Row {
    const char *name;
    TlsPeer::Body after_upgrade;
    int cause;  // of the first failed receive
  };
  const Row rows[] = {
      {"corrupted record",
       [](TlsPeer &p) {
         std::string record = p.seal_record(frame(kText, "lost"));
         record.back() = static_cast<char>(record.back() ^ 1);
         p.write_raw(record);
       },
       NOSTR_WS_FAILURE_TLS_FATAL},
      {"end of stream without the closing alert", [](TlsPeer &p) { p.shutdown_write(); },
       NOSTR_WS_FAILURE_END_OF_STREAM},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TlsPeer peer(pki_.localhost(), {}, [&row](TlsPeer &p) {
      p.answer_upgrade();
      row.after_upgrade(p);
      p.read_raw_until_eof(10000);
    });
    Client c(nostr_ws_connect(peer.url().c_str()));
    ASSERT_TRUE(c);
    char buf[64];
    EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), -1);
    EXPECT_EQ(nostr_ws_last_failure(c.get()), row.cause);
    const auto start = Clock::now();
    EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), -1);
    EXPECT_EQ(nostr_ws_send_text(c.get(), "after"), -1);
    EXPECT_EQ(nostr_ws_ping(c.get()), -1);
    EXPECT_LT(ms_since(start), 100);
    // Whatever OpenSSL itself wrote when the error struck (its alert) has
    // arrived by now; the close must add nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t before_close = peer.raw_received();
    c.reset();
    peer.join();
    EXPECT_EQ(peer.error(), "");
    EXPECT_EQ(peer.raw_received(), before_close) << "bytes written after the session failed";
  }
}

// A receive that times out while a record is on its way must leave
// OpenSSL's read buffer alone: 3.0.0 to 3.0.13 free it though it holds the
// record's first bytes, and the rest of the record then lands in freed
// memory (CVE-2024-4741; ASan sees it). OpenSSL releases with the fix
// refuse such a release instead, so every release the client asks for is
// counted: none may be refused, and an idle stream at a record boundary
// must still give its buffers back.
TEST_F(Tls, TimeoutInsideARecordKeepsTheRecordBuffer) {
  struct Row {
    const char *name;
    std::function<size_t(size_t)> cut;  // of the record's size: where the pause falls
  };
  const Row cuts[] = {
      {"inside the header", [](size_t) { return size_t{2}; }},
      {"right after the header", [](size_t) { return size_t{5}; }},
      {"inside the body", [](size_t n) { return n / 2; }},
      {"one byte short", [](size_t n) { return n - 1; }},
  };
  const std::string text = pattern(1000);
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    for (const Row &row : cuts) {
      SCOPED_TRACE(std::string(row.name) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
      std::promise<void> timed_out;
      TlsPeer peer(pki_.localhost(), {.max_version = version}, [&](TlsPeer &p) {
        p.answer_upgrade();
        p.write_record_cut(frame(kText, text), row.cut, [&] {
          if (timed_out.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            throw std::runtime_error("the client never timed out");
          }
        });
        p.read_raw_until_eof(10000);
      });
      const BufferReleases before = buffer_releases();
      Client c(nostr_ws_connect(peer.url().c_str()));
      ASSERT_TRUE(c);
      std::vector<char> buf(2 * text.size());
      const int early = nostr_ws_receive(c.get(), buf.data(), buf.size(), 100);
      timed_out.set_value();
      EXPECT_EQ(early, -1);
      EXPECT_EQ(nostr_ws_last_failure(c.get()), NOSTR_WS_FAILURE_TIMEOUT);
      ASSERT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 5000), static_cast<int>(text.size()));
      EXPECT_TRUE(std::string(buf.data(), text.size()) == text);
      EXPECT_EQ(nostr_ws_receive(c.get(), buf.data(), buf.size(), 50), -1);  // idle at a boundary
      const BufferReleases after = buffer_releases();
      EXPECT_EQ(after.refused - before.refused, 0) << "a release was asked for inside a record";
      EXPECT_GE(after.granted - before.granted, 1) << "the idle stream kept its buffers";
      c.reset();
      peer.join();
      EXPECT_EQ(peer.error(), "");
    }
  }
}

// ---- the transport table on a context of our own ---------------------------

class TlsTransport : public Tls {
 protected:
  void TearDown() override { tls_transport_ops.cleanup(ctx_.get()); }
  int connect_transport(const ScriptedServer &server) {
    nostr_ws_detail::ConnectReport report(nullptr);
    return tls_transport_ops.connect(ctx_.get(), {.host = "localhost", .port = server.port(), .report = &report});
  }
  // Connects to the server and reads its first bytes (which also takes in
  // any post-handshake TLS messages, so that later waits start quiet).
  void connect(const ScriptedServer &server, const std::string &first) {
    nostr_ws_detail::transport_ctx_clear(*ctx_);
    ASSERT_EQ(connect_transport(server), 0);
    ASSERT_EQ(ctx_->tls_connected, 1);
    ASSERT_EQ(SSL_get_fd(ctx_->ssl), ctx_->sock);  // the session's BIO answers for its socket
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

TEST_F(TlsTransport, OneRecordIsServedFromMemory) {
  const std::string record = pattern(100);
  ScriptedServer server({send(record), pause(500), send("tail"), idle(3000)}, server_options());
  nostr_ws_detail::transport_ctx_clear(*ctx_);
  ASSERT_EQ(connect_transport(server), 0);
  struct Call {
    size_t cap;
    int result;
    int pending;  // decrypted bytes the session still holds afterwards
  };
  const Call calls[] = {{2, 2, 98}, {2, 2, 96}, {4, 4, 92}, {200, 92, 0}};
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
    EXPECT_EQ(SSL_pending(ctx_->ssl), call.pending);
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
  ASSERT_EQ(recv(buf, 10, 1000), 10);
  ASSERT_EQ(SSL_pending(ctx_->ssl), 90);  // decrypted, not yet handed out
  EXPECT_EQ(tls_transport_ops.close(ctx_.get()), 0);
  EXPECT_EQ(ctx_->sock, -1);
  EXPECT_EQ(ctx_->tls_connected, 0);
  EXPECT_EQ(recv(buf, sizeof buf, 1000), -1);
  EXPECT_EQ(recv(buf, sizeof buf, 0), -1);
  EXPECT_EQ(tls_transport_ops.send(ctx_.get(), "late", 4, 0), -1);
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
