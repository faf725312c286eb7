// nostr_ws_get_connection_info on real connections: the scripted server in
// plain and TLS mode, with and without an accepted extension.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <ctime>
#include <memory>
#include <string>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/client_helpers.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// Opens a connection to a ScriptedServer, reads its info struct through info_of and compares the
// fields with what the server was told to do. connect_with chooses whether compression is offered
// and which CA file is used; a null ca_file leaves the library's default. The tests cover a plain
// connection, the text of the negotiated extension, calls that must be refused and a TLS session.
// A returned Client owns its handle, so it must stay alive while its info is read.
Client connect_with(const ScriptedServer &server, bool compress = false, const char *ca_file = nullptr) {
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.compression = compress ? 1 : 0;
  options.ca_file = ca_file;
  return Client(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
}

nostr_ws_connection_info_t info_of(nostr_ws_client_t *client) {
  nostr_ws_connection_info_t info{};
  // The size has to be set before the call, which refuses a struct smaller than it knows. If the
  // call fails, the caller gets zeroed fields and the test goes on.
  info.size = sizeof info;
  EXPECT_EQ(nostr_ws_get_connection_info(client, &info), 0);
  return info;
}

TEST(ConnectionInfo, PlainConnection) {
  ScriptedServer server({accept_handshake(), read_until_eof()});
  Client c = connect_with(server);
  ASSERT_TRUE(c);
  const nostr_ws_connection_info_t info = info_of(c.get());
  EXPECT_GE(info.resolve_us, 0);
  EXPECT_GE(info.tcp_us, 0);
  // -1 marks a step that did not take place. 0 would be a valid duration, as the checks on the
  // steps that did run allow.
  EXPECT_EQ(info.proxy_us, -1);
  EXPECT_EQ(info.tls_us, -1);
  // The handshake pauses 100 ms before it reads the answer.
  EXPECT_GE(info.upgrade_us, 100000);
  EXPECT_EQ(info.http_status, 101);
  EXPECT_STREQ(info.extension, "");
  EXPECT_EQ(info.tls, 0);
  EXPECT_STREQ(info.tls_version, "");
  EXPECT_STREQ(info.peer_subject, "");
  EXPECT_EQ(info.peer_not_after, 0);
}

TEST(ConnectionInfo, NegotiatedExtension) {
  const std::string h = "Sec-WebSocket-Extensions: ";
  struct Row {
    std::string answer;
    const char *extension;
  };
  // The expected text is a normal form, not an echo: server_no_context_takeover comes before
  // client_max_window_bits although the answer has them the other way round, and a window of 15,
  // the default, is left out.
  const Row rows[] = {
      {"", ""},
      {h + "permessage-deflate\r\n", "permessage-deflate"},
      {h + "permessage-deflate; client_max_window_bits=15\r\n", "permessage-deflate"},
      {h + "permessage-deflate; client_max_window_bits=12; server_no_context_takeover\r\n",
       "permessage-deflate; server_no_context_takeover; client_max_window_bits=12"},
      {h + "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9; "
           "client_max_window_bits=8\r\n",
       "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9; "
       "client_max_window_bits=8"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.answer);
    ScriptedServer server({answer_with(row.answer), read_until_eof()});
    // Compression is offered in each row; the first shows that an offer the server ignores leaves
    // the extension empty.
    Client c = connect_with(server, true);
    ASSERT_TRUE(c);
    EXPECT_STREQ(info_of(c.get()).extension, row.extension);
  }
}

TEST(ConnectionInfo, RefusesWhatItCannotFill) {
  ScriptedServer server({accept_handshake(), read_until_eof()});
  Client c = connect_with(server);
  ASSERT_TRUE(c);
  nostr_ws_connection_info_t info{};
  info.size = sizeof info;
  EXPECT_EQ(nostr_ws_get_connection_info(nullptr, &info), -1);
  EXPECT_EQ(nostr_ws_get_connection_info(c.get(), nullptr), -1);
  info.size = sizeof info - 1;
  // A marker value: after the refused call it must still be there, which shows that a struct one
  // byte short is not partly filled.
  info.http_status = 7;
  EXPECT_EQ(nostr_ws_get_connection_info(c.get(), &info), -1);
  EXPECT_EQ(info.http_status, 7);
  // A caller built against a later, larger struct gets the fields known here.
  struct Larger {
    // Must come first, so that the library sees a plain info struct at the start of the larger
    // one.
    nostr_ws_connection_info_t info;
    int later_field;
  } larger{};
  // Claims the size of the outer struct, as a caller with additional fields would. The call must
  // keep that size and leave the unknown field alone.
  larger.info.size = sizeof larger;
  larger.later_field = 42;
  EXPECT_EQ(nostr_ws_get_connection_info(c.get(), &larger.info), 0);
  EXPECT_EQ(larger.info.size, sizeof larger);
  EXPECT_EQ(larger.info.http_status, 101);
  EXPECT_EQ(larger.later_field, 42);
}

TEST(ConnectionInfo, TlsSessionAndPeerCertificate) {
  TestPki pki;
  // 0 sets no upper limit and ends in TLS 1.3; the second pass caps the server at TLS 1.2.
  for (const int max_version : {0, TLS1_2_VERSION}) {
    SCOPED_TRACE(max_version);
    ServerOptions base;
    base.tls_max_version = max_version;
    ScriptedServer server({accept_handshake(), read_until_eof()}, TestPki::server_options(pki.localhost(), base));
    // This test does not put the CA into the environment, so verification depends on the file
    // passed here.
    Client c = connect_with(server, false, pki.ca_file().c_str());
    ASSERT_TRUE(c);
    const nostr_ws_connection_info_t info = info_of(c.get());
    EXPECT_EQ(info.tls, 1);
    EXPECT_GE(info.tls_us, 0);
    EXPECT_GE(info.tcp_us, 0);
    EXPECT_STREQ(info.tls_version, max_version == 0 ? "TLSv1.3" : "TLSv1.2");
    EXPECT_NE(std::string(info.tls_cipher), "");
    EXPECT_STREQ(info.peer_subject, "CN=localhost,O=nostr_ws tests");
    EXPECT_STREQ(info.peer_issuer, "CN=nostr_ws test CA,O=nostr_ws tests");
    // The test PKI's leaves are valid for 30 days from their making.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The certificate was made before now was read, so its end lies at most 30 days ahead; the
    // lower bound leaves a day for the time the test takes.
    EXPECT_GT(info.peer_not_after, now + 29LL * 86400);
    EXPECT_LE(info.peer_not_after, now + 30LL * 86400);
    EXPECT_EQ(info.verify_result, X509_V_OK);
  }
}

}  // namespace
