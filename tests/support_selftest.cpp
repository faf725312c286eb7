// Self-test of the test fixture in tests/support, against a tiny raw socket
// client (and a plain OpenSSL client for TLS mode). Needs no nostr_ws code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace ts = testsupport;

namespace {

const char kSampleKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

// The key header is written in lower case, with two spaces before the value and one after it.
// Since tests expect server.key() to equal kSampleKey, this also checks that header names match in
// any case and that surrounding blanks are trimmed.
std::string upgrade_request(const std::string &key = kSampleKey) {
  return "GET /chat?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "sec-websocket-key:  " +
         key + " \r\nSec-WebSocket-Version: 13\r\n\r\n";
}

// A blocking TCP client with 5 s socket timeouts.
class RawClient {
 public:
  // Connects to the loopback address of the chosen family. A failed connect does not throw; it
  // shows in connected(), which lets a test check that a port has no listener.
  RawClient(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(port);
      rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      rc = ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  ~RawClient() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }
  // send may take only part of the data, so the loop drops what was accepted and goes on with the
  // rest. MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a
  // SIGPIPE that would end the test process.
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // One recv; appends to buffer. Returns recv's result, errno in last_errno.
  ssize_t read_once() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Saved at once, before another call can change errno. End of stream leaves 0 here, which
    // tells it apart from a timeout or a reset.
    last_errno = n < 0 ? errno : 0;
    if (n > 0)
      buffer.append(buf, static_cast<std::size_t>(n));
    return n;
  }
  // Reads until buffer holds at least n bytes; returns the number of reads.
  int read_at_least(std::size_t n) {
    // Counts only reads that brought data. The loop also ends at end of stream, on an error or
    // after the socket timeout, so callers compare buffer themselves.
    int reads = 0;
    while (buffer.size() < n && read_once() > 0)
      ++reads;
    return reads;
  }
  // Searches the whole buffer each time, so a marker split over two reads is still found. Bytes
  // that arrive behind the marker stay in buffer.
  bool read_until(std::string_view marker) {
    while (buffer.find(marker) == std::string::npos)
      if (read_once() <= 0)
        return false;
    return true;
  }

  std::string buffer;
  int last_errno = 0;

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The handshake answer: correct Accept, Upgrade and Connection headers, and
// the extra bytes right after it; the request and key are recorded.
TEST(ScriptedServer, AcceptsHandshakeAndRecordsRequest) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const std::string text = ts::frame(ts::kText, "hi");
    ts::ScriptedServer server({ts::read_request(), ts::accept_handshake(text)}, {.ipv6 = v6});
    EXPECT_EQ(server.url("/a"), (v6 ? "ws://[::1]:" : "ws://127.0.0.1:") + std::to_string(server.port()) + "/a");

    RawClient client(server.port(), v6);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_all(upgrade_request()));
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    const std::size_t head_end = client.buffer.find("\r\n\r\n") + 4;
    // The frame may arrive in a later segment than the headers, so this waits for the head plus
    // the 4 bytes of the "hi" frame (2 header, 2 payload).
    client.read_at_least(head_end + text.size());
    // The accept value for this key is the well-known worked example.
    EXPECT_EQ(client.buffer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" +
                  text);
    ::shutdown(client.fd(), SHUT_WR);
    // The half-close above gives the server the end of stream that peer_end() reports below.
    // Waiting for the script to finish comes before its records are checked.
    ASSERT_TRUE(server.wait_done(5000));
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
    EXPECT_EQ(server.request(), upgrade_request());
    EXPECT_EQ(server.key(), kSampleKey);
    EXPECT_EQ(server.peer_end(), ts::PeerEnd::kEof);
  }
}

// A refusal can carry the computed values too: {accept} and {key} are replaced in the given text
// and the rest arrives unchanged.
TEST(ScriptedServer, SendWithAcceptSubstitutesKeyAndAccept) {
  ts::ScriptedServer server({ts::send_with_accept("HTTP/1.1 403 No\r\nA: {accept}\r\nK: {key}\r\n\r\n")});
  RawClient client(server.port());
  ASSERT_TRUE(client.send_all(upgrade_request()));
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  EXPECT_EQ(client.buffer,
            std::string("HTTP/1.1 403 No\r\nA: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nK: ") + kSampleKey + "\r\n\r\n");
}

// Byte-by-byte splitting really reaches the client as many small reads,
// whether set for the server or for one step.
TEST(ScriptedServer, ByteByByteSplitArrivesInManyReads) {
  // 40 payload bytes and a 2-byte header make a frame of 42 bytes.
  const std::string payload(40, 'p');
  const std::string bytes = ts::frame(ts::kText, payload);
  struct Case {
    const char *name;
    ts::ServerOptions options;
    ts::Step step;
  };
  // The first case splits through the server's options and leaves the step plain; the second does
  // the reverse, so each setting is shown to work alone.
  const Case cases[] = {
      {"server option", {.split = ts::Split::byte_by_byte()}, ts::send(bytes)},
      {"step option", {}, ts::send(bytes).with_split(ts::Split::byte_by_byte(2))},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ts::ScriptedServer server({c.step}, c.options);
    RawClient client(server.port());
    const int reads = client.read_at_least(bytes.size());
    EXPECT_EQ(client.buffer, bytes);
    // 42 one-byte writes 1-2 ms apart; allow generous coalescing.
    EXPECT_GE(reads, static_cast<int>(bytes.size()) / 3);
  }
}

// Known encodings (the unmasked and masked "Hello" are the worked examples
// of the protocol), forced length forms, and the server's parsing of masked
// client frames of each length form.
TEST(Frames, BuildKnownEncodingsAndServerParsesClientFrames) {
  const ts::MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  EXPECT_EQ(ts::frame(ts::kText, "Hello"), std::string("\x81\x05Hello"));
  // Each payload byte is XORed with the key byte at its index modulo 4: 'H' 0x48 ^ 0x37 = 0x7f,
  // and the fifth byte wraps round to the first key byte, 'o' 0x6f ^ 0x37 = 0x58. The mask bit
  // turns the length byte 0x05 into 0x85.
  EXPECT_EQ(ts::frame(ts::kText, "Hello", {.masked = true, .mask_key = key}),
            std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"));
  // Without FIN the first byte is the bare text opcode, 0x01 instead of 0x81.
  EXPECT_EQ(ts::frame(ts::kText, "Hel", {.fin = false}), std::string("\x01\x03Hel"));
  // The three reserved bits sit above the opcode, so rsv 4 is 0x40: 0x80 | 0x40 | 0x09 = 0xc9. The
  // explicit size is needed because the literal contains a zero byte, where the string would
  // otherwise end.
  EXPECT_EQ(ts::frame(ts::kPing, "", {.rsv = 4}), std::string("\xc9\x00", 2));
  // Lengths above 125 move to the 16-bit form, marked 0x7e, with the length in network byte order:
  // 256 is 01 00.
  EXPECT_EQ(ts::frame(ts::kBinary, std::string(256, 'b')).substr(0, 4), std::string("\x82\x7e\x01\x00", 4));
  // 65536 is the first length that does not fit in 16 bits, so it takes the 64-bit form, marked
  // 0x7f.
  EXPECT_EQ(ts::frame(ts::kBinary, std::string(65536, 'b')).substr(0, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // Forces a length of 2 into the 16-bit form although 7 bits would do.
  EXPECT_EQ(ts::frame(ts::kText, "hi", {.length_form = ts::LengthForm::k16}), std::string("\x81\x7e\x00\x02hi", 6));
  // The declared length is independent of the payload: the header claims 2^63 bytes and nothing
  // follows it. The top bit of the 64-bit length is set, hence 0x80 as its first byte.
  EXPECT_EQ(ts::frame(ts::kText, "", {.declared_length = 1ull << 63}),
            std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10));
  // The 7-bit form holds lengths up to 125, since 126 and 127 mark the longer forms.
  EXPECT_THROW(ts::frame(ts::kText, std::string(126, 'x'), {.length_form = ts::LengthForm::k7}), std::invalid_argument);

  const std::string big(300, 'B');
  // One masked frame for each length form and one unmasked frame. A masked header is 2 bytes, plus
  // 0, 2 or 8 for the extended length, plus 4 for the key, which gives the 6, 8 and 14 checked
  // below; the unmasked pong has just 2.
  const std::string sent[] = {
      ts::frame(ts::kText, "Hello", {.masked = true, .mask_key = key}),
      ts::frame(ts::kBinary, big, {.masked = true, .mask_key = {1, 2, 3, 4}}),
      ts::frame(ts::kClose, ts::close_payload(1000, "bye"), {.masked = true, .length_form = ts::LengthForm::k64}),
      ts::frame(ts::kPong, "u"),
  };
  // After four whole frames the script only collects bytes, so the loose 0x81 sent last must show
  // up in received() but not as a fifth entry in client_frames().
  ts::ScriptedServer server({ts::accept_handshake(), ts::read_frames(4), ts::read_until_eof()});
  RawClient client(server.port());
  ASSERT_TRUE(client.send_all(upgrade_request()));
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  for (const std::string &f : sent)
    ASSERT_TRUE(client.send_all(f));
  ASSERT_TRUE(client.send_all("\x81"));  // the start of a frame that never ends
  ::shutdown(client.fd(), SHUT_WR);
  ASSERT_TRUE(server.wait_done(5000));
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());

  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, "Hello");
  EXPECT_EQ(frames[0].header_length, 6u);
  EXPECT_EQ(frames[0].mask_key, key);
  EXPECT_EQ(frames[1].payload, big);
  EXPECT_EQ(frames[1].header_length, 8u);
  EXPECT_EQ(frames[1].payload_length, 300u);
  EXPECT_EQ(frames[2].opcode, ts::kClose);
  EXPECT_EQ(frames[2].header_length, 14u);
  EXPECT_EQ(frames[2].close_code(), 1000);
  EXPECT_EQ(frames[2].close_reason(), "bye");
  EXPECT_FALSE(frames[3].masked);
  EXPECT_EQ(frames[3].header_length, 2u);
  // raw must match the sent bytes exactly, header and masked payload included, although payload is
  // given unmasked.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].raw, sent[i]) << i;
    EXPECT_EQ(frames[i].masked, i < 3) << i;
    EXPECT_TRUE(frames[i].fin) << i;
  }
  // The received stream is kept complete and in order: request, four frames and the unfinished
  // byte.
  EXPECT_EQ(server.received(), upgrade_request() + sent[0] + sent[1] + sent[2] + sent[3] + "\x81");
  EXPECT_EQ(server.peer_end(), ts::PeerEnd::kEof);
}

// How the server's ending steps look to the client.
TEST(ScriptedServer, EndingStepsReachTheClient) {
  struct Case {
    const char *name;
    ts::Step step;
    ssize_t recv_result;
    int err;
  };
  // An orderly end, of the whole connection or of the write side only, reads as 0 with no error. A
  // reset makes recv fail with ECONNRESET.
  const Case cases[] = {
      {"close", ts::close(), 0, 0},
      {"shutdown_write", ts::shutdown_write(), 0, 0},
      {"reset", ts::reset(), -1, ECONNRESET},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // read_bytes(1) holds the ending step back until the client has read the handshake answer and
    // sent its "x". Without that pause a reset could discard answer bytes the client had not read
    // yet.
    ts::ScriptedServer server({ts::accept_handshake(), ts::read_bytes(1), c.step});
    RawClient client(server.port());
    ASSERT_TRUE(client.send_all(upgrade_request()));
    ASSERT_TRUE(client.read_until("\r\n\r\n"));
    const std::size_t before = client.buffer.size();
    ASSERT_TRUE(client.send_all("x"));
    EXPECT_EQ(client.read_once(), c.recv_result);
    EXPECT_EQ(client.last_errno, c.err);
    EXPECT_EQ(client.buffer.size(), before);
    ::shutdown(client.fd(), SHUT_WR);
    ASSERT_TRUE(server.wait_done(5000));
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
  }
}

// A client that never connects or never sends its request costs a bounded
// wait and a recorded error, not a hang; the destructor cuts a long idle.
TEST(ScriptedServer, BoundedWaitsRecordErrors) {
  {
    // No client connects here, so the 200 ms limit has to end the wait for a connection, and the
    // error has to name accept.
    ts::ScriptedServer server({ts::read_request()}, {.timeout_ms = 200});
    ASSERT_TRUE(server.wait_done(5000));
    ASSERT_EQ(server.errors().size(), 1u);
    EXPECT_NE(server.errors()[0].find("accept"), std::string::npos) << server.errors()[0];
  }
  {
    // The request sent below lacks its closing blank line, so the first step times out after 200
    // ms. The script must stop there: the client sees end of stream and not "never". The error
    // names the step by index and name, and the partial request is still recorded.
    ts::ScriptedServer server({ts::read_request(200), ts::send("never")});
    RawClient client(server.port());
    ASSERT_TRUE(client.send_all("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(server.wait_done(5000));
    ASSERT_EQ(server.errors().size(), 1u);
    EXPECT_NE(server.errors()[0].find("step 0 (read_request): read_request: timed out"), std::string::npos)
        << server.errors()[0];
    EXPECT_EQ(client.read_once(), 0);  // the failed script closed the connection
    EXPECT_EQ(server.received(), "GET / HTTP/1.1\r\n");
  }
  {
    // The idle step lasts ten minutes, so wait_done(50) must give up and return false. At the end
    // of the block the client is destroyed first, then the server, whose destructor has to cut the
    // idle short.
    ts::ScriptedServer server({ts::idle(600000)});
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    EXPECT_FALSE(server.wait_done(50));
  }  // must return long before the idle ends (the ctest timeout catches a hang)
}

// A TLS client built on plain OpenSSL, trusting what SSL_CERT_FILE names.
struct TlsClient {
  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  // Owns the socket. Members are destroyed after the destructor's body, so the descriptor is still
  // open while SSL_free runs.
  RawClient tcp;
  long verify_result = X509_V_OK;
  bool handshake_ok = false;

  // Runs the whole handshake. Failure is not thrown but left in handshake_ok and verify_result, so
  // a test can check the reason.
  TlsClient(std::uint16_t port, const char *host) : tcp(port) {
    ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(ctx);
    // With SSL_VERIFY_PEER a certificate that fails verification aborts the handshake; without it
    // a client would carry on.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(ctx);
    // Used only to tell an address from a name; in6_addr has room for either family. An address
    // must be matched against the certificate's IP entries, and it is not sent as SNI, which
    // carries host names only.
    in6_addr probe_addr{};
    if (::inet_pton(AF_INET, host, &probe_addr) == 1 || ::inet_pton(AF_INET6, host, &probe_addr) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else {
      // Two separate settings: the first sends the name to the server, the second makes
      // verification compare it with the certificate.
      SSL_set_tlsext_host_name(ssl, host);
      SSL_set1_host(ssl, host);
    }
    SSL_set_fd(ssl, tcp.fd());
    handshake_ok = SSL_connect(ssl) == 1;
    verify_result = SSL_get_verify_result(ssl);
    // SSL_get_error also looks at the thread's error queue, so entries left by a failed handshake
    // could distort the result of a later call.
    ERR_clear_error();
  }
  ~TlsClient() {
    // There is no SSL_shutdown before this, so the server sees the TCP connection end without a
    // close_notify.
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  bool write(std::string_view data) {
    std::size_t n = 0;
    return SSL_write_ex(ssl, data.data(), data.size(), &n) == 1 && n == data.size();
  }
  // Reads until marker (or the end); returns the SSL_get_error of the end.
  int read_until(std::string &out, std::string_view marker = {}) {
    // An empty marker means reading until the connection ends. Otherwise out is searched before
    // each read, so a marker already there returns SSL_ERROR_NONE without touching the socket.
    char buf[4096];
    for (;;) {
      if (!marker.empty() && out.find(marker) != std::string::npos)
        return SSL_ERROR_NONE;
      std::size_t n = 0;
      if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) {
        // SSL_read_ex reports failure as 0, the value passed on here. The error must be fetched
        // before the queue is cleared, because the queue is part of what it examines.
        const int e = SSL_get_error(ssl, 0);
        ERR_clear_error();
        return e;
      }
      out.append(buf, n);
    }
  }
};

// The PKI's certificates fail verification for the intended reason each.
TEST(TlsMode, PkiCertificatesVerifyAsIntended) {
  ts::TestPki pki;
  // Must come before the first TlsClient, whose constructor loads the default verify paths that
  // these variables redirect.
  pki.trust_ca_via_env();
  struct Case {
    const char *name;
    const ts::CertFiles &files;
    const char *host;
    long verify;
  };
  // Each failing case has a single fault: the other host's certificate has a trusted issuer but
  // the wrong name, the expired one has the right name and issuer, and the untrusted one differs
  // from the good one only in its CA. The address case passes through the IP entry in the
  // certificate.
  const Case cases[] = {
      {"localhost", pki.localhost(), "localhost", X509_V_OK},
      {"localhost by IP", pki.localhost(), "127.0.0.1", X509_V_OK},
      {"other host", pki.other_host(), "localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"expired", pki.expired(), "localhost", X509_V_ERR_CERT_HAS_EXPIRED},
      {"untrusted CA", pki.untrusted(), "localhost", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ts::ScriptedServer server({ts::read_request()}, pki.server_options(c.files, {.timeout_ms = 3000}));
    // Copied out of the inner block because the client has to be destroyed before the wait for the
    // server, while the result is still needed after it.
    bool handshake_ok = false;
    {
      TlsClient client(server.port(), c.host);
      EXPECT_EQ(client.verify_result, c.verify) << X509_verify_cert_error_string(client.verify_result);
      handshake_ok = client.handshake_ok;
      if (handshake_ok) {
        EXPECT_TRUE(client.write(upgrade_request()));
      }
    }  // the client closes; the script ends once it sees that
    EXPECT_EQ(handshake_ok, c.verify == X509_V_OK);
    if (handshake_ok) {
      ASSERT_TRUE(server.wait_done(5000));
      EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
      EXPECT_EQ(server.request(), upgrade_request());
    } else {
      ASSERT_TRUE(server.wait_done(5000));
      ASSERT_FALSE(server.errors().empty());
      // The client breaks off on the bad certificate, so the server's half of the handshake fails
      // as well and is recorded as an error.
      EXPECT_NE(server.errors()[0].find("TLS handshake failed"), std::string::npos) << server.errors()[0];
    }
  }
}

// Handshake and frames over TLS, close_notify and a raw close on two
// sequential connections, and raw bytes under the TLS session.
TEST(TlsMode, ScriptsRunOverTls) {
  ts::TestPki pki;
  pki.trust_ca_via_env();
  const std::string hello = ts::frame(ts::kText, "over tls");
  // One script serves three connections, with accept_next() between them. The first ends with a
  // close_notify, the second closes TCP without one, and the third writes plain bytes beneath the
  // TLS session. The server option splits output into chunks of 5, so the client has to reassemble
  // the first answer.
  ts::ScriptedServer server({ts::accept_handshake(hello), ts::tls_close_notify(), ts::accept_next(), ts::read_bytes(1),
                             ts::tls_raw_close(), ts::accept_next(), ts::read_bytes(1), ts::send_raw_tcp("garbage!")},
                            pki.server_options(pki.localhost(), {.split = ts::Split::chunks(5)}));
  // TLS mode changes the scheme to wss and the host to localhost, where plain mode gives the
  // numeric address.
  EXPECT_EQ(server.url("/"), "wss://localhost:" + std::to_string(server.port()) + "/");

  {
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.handshake_ok);
    ASSERT_TRUE(client.write(upgrade_request()));
    std::string got;
    // SSL_ERROR_ZERO_RETURN stands for an orderly end by close_notify. With no marker given, got
    // holds everything sent before it.
    EXPECT_EQ(client.read_until(got), SSL_ERROR_ZERO_RETURN);
    EXPECT_NE(got.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" + hello), std::string::npos)
        << ts::escape_bytes(got);
  }
  {
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.handshake_ok);
    // This byte satisfies read_bytes(1), which keeps the raw close from coming before the client
    // has finished its handshake.
    ASSERT_TRUE(client.write("x"));
    std::string got;
    EXPECT_EQ(client.read_until(got), SSL_ERROR_SSL);  // unexpected EOF without close_notify
  }
  {
    TlsClient client(server.port(), "localhost");
    ASSERT_TRUE(client.handshake_ok);
    ASSERT_TRUE(client.write("y"));
    std::string got;
    EXPECT_EQ(client.read_until(got), SSL_ERROR_SSL);  // not a TLS record
    EXPECT_EQ(got, "");
  }
  ASSERT_TRUE(server.wait_done(5000));
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
  EXPECT_EQ(server.connection_count(), 3u);
  // Connections are numbered from 0, so this is the second one, and the bytes are recorded after
  // decryption.
  EXPECT_EQ(server.received(1), "x");
  EXPECT_TRUE(server.record(2).tls_handshake_done);
}

// Checks that a child's output streams, exit status and environment are reported separately, that
// a time limit ends a hanging child, and that changes to the child's environment do not reach the
// parent. A value of std::nullopt removes a variable; a string sets it.
TEST(Process, RunInChildCapturesOutputExitCodeAndEnvironment) {
  ::setenv("SELFTEST_REMOVED", "present", 1);
  const auto r = ts::run_in_child(
      [] {
        std::printf("out:%s\n", std::getenv("SELFTEST_SET"));
        std::fprintf(stderr, "err:%s\n", std::getenv("SELFTEST_REMOVED") ? "still there" : "removed");
        // A parent that read stdout to its end before turning to stderr would deadlock here, with
        // the child blocked on a full pipe. Both streams have to be drained together.
        const std::string big(1 << 20, 'e');
        std::fputs(big.c_str(), stderr);  // more than any pipe buffer
        return 7;
      },
      {{"SELFTEST_SET", "yes"}, {"SELFTEST_REMOVED", std::nullopt}});
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "out:yes\n");
  EXPECT_EQ(r.err.substr(0, 12), "err:removed\n");
  // "err:removed\n" is 12 bytes and 1 << 20 is 1048576, so nothing of the large write may be lost.
  EXPECT_EQ(r.err.size(), 12u + (1u << 20));
  EXPECT_STREQ(std::getenv("SELFTEST_REMOVED"), "present");  // the parent is untouched

  // The 200 ms limit is far shorter than the 30 s sleep. The child is killed by SIGKILL and never
  // exits by itself, so exit_code stays -1 and signal holds the cause.
  const auto hung = ts::run_in_child(
      [] {
        ::sleep(30);
        return 0;
      },
      {}, 200);
  EXPECT_TRUE(hung.timed_out);
  EXPECT_EQ(hung.signal, SIGKILL);
  EXPECT_EQ(hung.exit_code, -1);

  // Both streams, the added variable and a nonzero exit status are checked in one command.
  const auto cmd = ts::run_command({"sh", "-c", "echo \"o $V\"; echo e >&2; exit 3"}, {{"V", "v"}});
  EXPECT_EQ(cmd.exit_code, 3);
  EXPECT_EQ(cmd.out, "o v\n");
  EXPECT_EQ(cmd.err, "e\n");
  // 127 is the status shells use for a command that cannot be found.
  EXPECT_EQ(ts::run_command({"/nonexistent/program"}).exit_code, 127);
}

// dup adds exactly one descriptor and close takes it away again, so the count must go up by one
// and return. This holds only while nothing else in the process opens or closes descriptors.
TEST(Process, OpenFdCountFollowsDescriptors) {
  const std::size_t before = ts::open_fd_count();
  const int fd = ::dup(1);
  EXPECT_EQ(ts::open_fd_count(), before + 1);
  ::close(fd);
  EXPECT_EQ(ts::open_fd_count(), before);

  // free_tcp_port gives a port where nothing listens.
  RawClient client(ts::free_tcp_port());
  // With no listener on the port the connect is refused, which RawClient reports through
  // connected().
  EXPECT_FALSE(client.connected());
}

}  // namespace
