// nostr_ws_connect_with_options: the permessage-deflate offer and the
// server's answer, the options struct's size rule, the CA bundle; and
// compressed messages in both directions against the scripted server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nostr_websocket/internal.h"
#include "nostr_websocket/permessage_deflate.h"
#include "tests/client_helpers.h"
#include "tests/support/deflate_peer.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

constexpr char kOfferLine[] = "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";

nostr_ws_options_t compressed_options() {
  nostr_ws_options_t o{};
  o.size = sizeof o;
  o.compression = 1;
  return o;
}

Client connect_with(const ScriptedServer &server, const nostr_ws_options_t *options) {
  return Client(nostr_ws_connect_with_options(server.url("/").c_str(), options));
}

// A correct 101 answer carrying the given extension header lines.
Step answer_with(const std::string &extension_lines) {
  return send_with_accept(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n" +
      extension_lines + "\r\n");
}

// ---- the offer --------------------------------------------------------------

TEST(CompressionOffer, RequestCarriesOneMoreHeaderOnlyWhenAsked) {
  struct Row {
    const char *name;
    bool use_options;
    nostr_ws_options_t options;
    bool offers;
  };
  nostr_ws_options_t off = compressed_options();
  off.compression = 0;
  const Row rows[] = {
      {"nostr_ws_connect", false, {}, false},
      {"null options", true, {}, false},
      {"compression off", true, off, false},
      {"compression on", true, compressed_options(), true},
  };
  std::string plain_request;
  for (const Row &row : rows) {
    ScriptedServer server({accept_handshake()});
    const bool null_options = row.use_options && row.options.size == 0;
    Client c = !row.use_options ? connect_to(server)
               : null_options   ? connect_with(server, nullptr)
                                : connect_with(server, &row.options);
    ASSERT_TRUE(c) << row.name;
    EXPECT_EQ(nostr_ws_is_compressed(c.get()), 0) << row.name;  // the server did not accept
    c.reset();
    ASSERT_TRUE(server.wait_done());
    std::string request = server.request();
    const size_t at = request.find(kOfferLine);
    EXPECT_EQ(at != std::string::npos, row.offers) << row.name;
    if (row.offers) {
      // The line sits right before the empty line; nothing else changes.
      EXPECT_EQ(at + strlen(kOfferLine) + 2, request.size());
      request.erase(at, strlen(kOfferLine));
    }
    // Every request is today's, apart from its key and the offer.
    request.replace(request.find(server.key()), server.key().size(), "KEY");
    const std::string port = std::to_string(server.port());
    request.replace(request.find(port), port.size(), "PORT");
    if (plain_request.empty()) {
      plain_request = request;
    }
    EXPECT_EQ(request, plain_request) << row.name;
  }
  EXPECT_EQ(nostr_ws_is_compressed(nullptr), -1);
}

TEST(CompressionOffer, OptionsSizeRule) {
  ScriptedServer server({accept_handshake()});
  nostr_ws_options_t small = compressed_options();
  small.size = offsetof(nostr_ws_options_t, ca_file);  // ca_file would lie outside it
  EXPECT_EQ(nostr_ws_connect_with_options(server.url("/").c_str(), &small), nullptr);
  EXPECT_EQ(nostr_ws_connect_with_options(nullptr, nullptr), nullptr);
  // A struct from a later version, larger than this one: accepted.
  struct Larger {
    nostr_ws_options_t known;
    long future_field;
  } larger{compressed_options(), 42};
  larger.known.size = sizeof larger;
  Client c = connect_with(server, &larger.known);
  EXPECT_TRUE(c);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.connection_count(), 1u);  // the refused call never connected
}

// ---- the answer -------------------------------------------------------------

TEST(CompressionAnswer, AcceptedRefusedOrAbsent) {
  struct Row {
    const char *name;
    std::string lines;
    int compressed;  // -1: the connect fails
  };
  const std::string h = "Sec-WebSocket-Extensions: ";
  const Row rows[] = {
      {"no extension header", "", 0},
      {"accepted", h + "permessage-deflate\r\n", 1},
      {"accepted with every parameter",
       h + "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9; "
           "client_max_window_bits=8\r\n",
       1},
      {"extension not offered", h + "permessage-deflate, x-other\r\n", -1},
      {"repeated parameter", h + "permessage-deflate; server_max_window_bits=9; server_max_window_bits=9\r\n", -1},
      {"value out of range", h + "permessage-deflate; client_max_window_bits=16\r\n", -1},
      {"leading zero", h + "permessage-deflate; server_max_window_bits=010\r\n", -1},
      {"unknown parameter", h + "permessage-deflate; level=9\r\n", -1},
      {"two acceptances", h + "permessage-deflate\r\n" + h + "permessage-deflate\r\n", -1},
  };
  const nostr_ws_options_t options = compressed_options();
  for (const Row &row : rows) {
    ScriptedServer server({answer_with(row.lines)});
    Client c = connect_with(server, &options);
    if (row.compressed < 0) {
      EXPECT_FALSE(c) << row.name;
    } else {
      ASSERT_TRUE(c) << row.name;
      EXPECT_EQ(nostr_ws_is_compressed(c.get()), row.compressed) << row.name;
    }
    c.reset();
    EXPECT_TRUE(server.wait_done()) << row.name;
  }
}

TEST(CompressionAnswer, RefusalIsDescribedOnStandardError) {
  ScriptedServer server({answer_with("Sec-WebSocket-Extensions: permessage-deflate; mystery\r\n")});
  const std::string url = server.url("/");
  ProcessResult r = run_in_child(
      [url] {
        const nostr_ws_options_t options = compressed_options();
        return nostr_ws_connect_with_options(url.c_str(), &options) == nullptr ? 0 : 1;
      },
      {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find("[nostr_ws][connect] extension_refused host=127.0.0.1 port=" + std::to_string(server.port())),
            std::string::npos)
      << r.err;
}

// ---- the CA bundle ----------------------------------------------------------

TEST(CaFile, TrustsExactlyTheBundle) {
  TestPki pki;
  pki.trust_ca_via_env();  // the "system store" now trusts pki's CA
  struct Row {
    const char *name;
    std::string ca_file;  // "" for none
    bool connects;
  };
  const Row rows[] = {
      {"system store", "", true},
      {"the server's CA", pki.ca_file(), true},
      {"another CA only, though the store trusts the server", pki.untrusted_ca_file(), false},
      {"a file that does not exist", pki.dir() + "/missing.pem", false},
      {"a file without certificates", pki.localhost().key_file, false},
  };
  for (const Row &row : rows) {
    ScriptedServer server({accept_handshake()}, TestPki::server_options(pki.localhost(), {.tls = true}));
    nostr_ws_options_t options{};
    options.size = sizeof options;
    options.ca_file = row.ca_file.empty() ? nullptr : row.ca_file.c_str();
    Client c = connect_with(server, &options);
    EXPECT_EQ(static_cast<bool>(c), row.connects) << row.name;
    c.reset();
    server.wait_done();
  }
}

TEST(CaFile, UnreadableBundleIsDescribedAndIgnoredForWs) {
  TestPki pki;
  ScriptedServer tls_server({accept_handshake()}, TestPki::server_options(pki.localhost(), {.tls = true}));
  const std::string url = tls_server.url("/");
  const std::string missing = pki.dir() + "/missing.pem";
  ProcessResult r = run_in_child(
      [url, missing] {
        nostr_ws_options_t options{};
        options.size = sizeof options;
        options.ca_file = missing.c_str();
        return nostr_ws_connect_with_options(url.c_str(), &options) == nullptr ? 0 : 1;
      },
      {{"NOSTR_WS_CONNECT_DEBUG", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_NE(r.err.find("[nostr_ws][connect] ca_file_unreadable host=localhost port=" +
                       std::to_string(tls_server.port()) + " ca_file=" + missing + " errno="),
            std::string::npos)
      << r.err;

  ScriptedServer plain({accept_handshake()});
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = missing.c_str();
  EXPECT_TRUE(connect_with(plain, &options));
}

}  // namespace
