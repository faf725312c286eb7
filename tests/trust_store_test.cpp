// The trust store of wss:// connects: exactly the ca_file bundle when one is
// given, one shared context per trust configuration, loaded anew when its
// file changes, and never taken from under a connection that still uses it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "nostr_websocket/transport.h"
#include "tests/client_helpers.h"
#include "tests/support/fresh_case.h"
#include "tests/support/process.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Puts a copy of `source` at `target` in one step, as a package update
// replaces a bundle.
void replace_file(const std::string &source, const std::string &target) {
  // The temporary sits beside the target, so the rename stays within one filesystem, where it
  // swaps the name in one step. Copying straight onto the target would let a reader see a
  // half-written bundle.
  const std::string tmp = target + ".new";
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, target);
}

// The client contexts OpenSSL made and freed in this process, counted by
// the callbacks of a slot of its per-context data, which run when a context
// is made and when its last reference goes. The library makes a client
// context only to load a trust configuration, so one made is one load; the
// test servers' contexts are server ones and not counted.
std::atomic<long> contexts_made{0};
std::atomic<long> contexts_freed{0};
char counted_mark;  // the slot's value in the contexts counted

void on_context_new(void *parent, void *, CRYPTO_EX_DATA *data, int index, long, void *) {
  if (SSL_CTX_get_ssl_method(static_cast<SSL_CTX *>(parent)) == TLS_client_method()) {
    ++contexts_made;
    CRYPTO_set_ex_data(data, index, &counted_mark);
  }
}

void on_context_free(void *, void *value, CRYPTO_EX_DATA *, int, long, void *) {
  if (value == &counted_mark) {
    ++contexts_freed;
  }
}

struct ContextCounts {
  long made, freed;
};

// Taken before main, so that every context of the process is counted.
const int counting_slot = SSL_CTX_get_ex_new_index(0, nullptr, on_context_new, nullptr, on_context_free);

ContextCounts context_counts() {
  EXPECT_GE(counting_slot, 0);
  return {contexts_made.load(), contexts_freed.load()};
}

// Tries one connect against a fresh server that presents the localhost certificate of
// `server_pki`, and reports whether a client handle came back. A null `ca_file` leaves the choice
// to the system store. Nothing carries over between calls except what the library itself keeps,
// which is what the tests below probe.
bool connects(const TestPki &server_pki, const char *ca_file) {
  ScriptedServer server({accept_handshake()}, TestPki::server_options(server_pki.localhost()));
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = ca_file;
  Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  const bool ok = static_cast<bool>(c);
  // The client is let go before the wait, so the server's script is not waited on while this side
  // still holds the connection open.
  c.reset();
  server.wait_done();
  return ok;
}

TEST(TrustStore, AReplacedBundleIsTrustedFromTheNextConnect) {
  TestPki first, second;
  const std::string bundle = first.dir() + "/bundle.pem";
  replace_file(first.ca_file(), bundle);
  EXPECT_TRUE(connects(first, bundle.c_str()));
  // The refusal shows that the bundle decides the outcome, and gives the swap below something to
  // reverse.
  EXPECT_FALSE(connects(second, bundle.c_str()));

  replace_file(second.ca_file(), bundle);
  // The old CA must now fail too: a reload that merged new certificates into the old store would
  // pass the next check but not this one.
  EXPECT_FALSE(connects(first, bundle.c_str()));
  EXPECT_TRUE(connects(second, bundle.c_str()));

  fs::remove(bundle);
  EXPECT_FALSE(connects(second, bundle.c_str())) << "a bundle gone is not trusted from memory";
}

TEST(TrustStore, TheSystemStoreFollowsItsFileAndItsVariable) {
  TestPki first, second;
  first.trust_ca_via_env();
  EXPECT_TRUE(connects(first, nullptr));
  EXPECT_FALSE(connects(second, nullptr));

  // `first` still names the path, but the file now holds the CA of `second`, so the expected
  // results swap while the environment stays as it was.
  replace_file(second.ca_file(), first.ca_file());  // the same path, new content
  EXPECT_FALSE(connects(first, nullptr));
  EXPECT_TRUE(connects(second, nullptr));

  // `second` connected just above and no file changes here, so the refusal can come only from the
  // variable naming a different path.
  setenv("SSL_CERT_FILE", first.untrusted_ca_file().c_str(), 1);
  EXPECT_FALSE(connects(second, nullptr)) << "another file is another store";
}

TEST(TrustStore, AConnectionOutlivesTheContextItWasMadeWith) {
  TestPki pki, other;
  const std::string bundle = pki.dir() + "/bundle.pem";
  replace_file(pki.ca_file(), bundle);
  // The text frame follows the handshake at once but is read only after the cache has been
  // churned, so both directions are exercised on the old context.
  ScriptedServer server({accept_handshake(frame(kText, "still here")), read_frames(1)},
                        TestPki::server_options(pki.localhost()));
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = bundle.c_str();
  Client held(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  ASSERT_TRUE(held);

  // The held connection's context is replaced, then pushed out of the cache
  // by other configurations.
  replace_file(other.ca_file(), bundle);
  // Replacing the file alone loads nothing; this connect makes the library notice the new content.
  EXPECT_TRUE(connects(other, bundle.c_str()));
  // The twelve copies have the same content under different paths, so each path has to count as a
  // configuration of its own.
  for (int i = 0; i < 12; ++i) {
    const std::string extra = pki.dir() + "/extra" + std::to_string(i) + ".pem";
    replace_file(pki.ca_file(), extra);
    EXPECT_TRUE(connects(pki, extra.c_str())) << i;
  }

  char buf[64];
  // "still here" is 10 bytes, well within the 64-byte buffer.
  EXPECT_EQ(nostr_ws_receive(held.get(), buf, sizeof buf, 5000), 10);
  EXPECT_EQ(nostr_ws_send_text(held.get(), "answer"), 0);
  held.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
}

// Bundles used in turn keep a context each: going back and forth between
// them loads neither again, and each connect gets its own bundle's.
TEST(TrustStore, BundlesUsedInTurnAreLoadedOnceEach) {
  TestPki first, second;
  const std::string a = first.dir() + "/a.pem", b = first.dir() + "/b.pem";
  replace_file(first.ca_file(), a);
  replace_file(second.ca_file(), b);
  std::vector<long> loads;  // by each connect
  for (int round = 0; round < 3; ++round) {
    for (bool use_a : {true, false}) {
      const long before = context_counts().made;
      EXPECT_TRUE(connects(use_a ? first : second, (use_a ? a : b).c_str())) << round << use_a;
      loads.push_back(context_counts().made - before);
    }
  }
  EXPECT_EQ(loads, (std::vector<long>{1, 1, 0, 0, 0, 0}));
}

// A context pushed out of the cache is freed as soon as no connection holds
// it: at once, or when the last connection made with it closes.
TEST(TrustStore, ContextsPushedOutAreFreed) {
  TestPki pki;
  const size_t kept = nostr_ws_detail::kTrustConfigurationsKept;
  auto new_bundle = [&, n = 0]() mutable {
    const std::string path = pki.dir() + "/bundle" + std::to_string(n++) + ".pem";
    replace_file(pki.ca_file(), path);
    return path;
  };
  // The cache then holds these alone, whatever the process used before.
  for (size_t i = 0; i < kept; ++i) {
    ASSERT_TRUE(connects(pki, new_bundle().c_str())) << i;
  }
  const ContextCounts start = context_counts();
  ScriptedServer server({accept_handshake(), read_until_eof()}, TestPki::server_options(pki.localhost()));
  const std::string held_bundle = new_bundle();
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = held_bundle.c_str();
  Client held(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  ASSERT_TRUE(held);
  // Each new bundle pushes out the oldest: the first ones, then the held one.
  for (size_t i = 0; i < kept; ++i) {
    EXPECT_TRUE(connects(pki, new_bundle().c_str())) << i;
  }
  ContextCounts now = context_counts();
  EXPECT_EQ(now.made - start.made, static_cast<long>(kept) + 1);
  EXPECT_EQ(now.freed - start.freed, static_cast<long>(kept)) << "the first ones are out and unused";

  held.reset();
  now = context_counts();
  EXPECT_EQ(now.freed - start.freed, static_cast<long>(kept) + 1) << "the held one outlived its last connection";
  ASSERT_TRUE(server.wait_done());
}

// ---- the CA bundle ----------------------------------------------------------

TEST(CaFile, TrustsExactlyTheBundle) {
  TestPki pki;
  // Without this the third row would prove little: the server has to be trusted by the store for
  // its refusal to show that a given bundle replaces the store instead of adding to it.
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
    // An empty string stands for no bundle and becomes null. Otherwise the pointer borrows from
    // the row, which outlives the connect.
    options.ca_file = row.ca_file.empty() ? nullptr : row.ca_file.c_str();
    Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
    EXPECT_EQ(static_cast<bool>(c), row.connects) << row.name;
    c.reset();
    server.wait_done();
  }
}

// A loopback port that listens and never accepts. The kernel queues a
// connection before the connecting side's connect returns, so whether
// anything connected shows at once.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen: " << strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener &) = delete;
  SilentListener &operator=(const SilentListener &) = delete;

  std::string port() const { return std::to_string(port_); }
  bool reached() const {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client >= 0) {
      ::close(client);
    }
    return client >= 0;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// An unreadable bundle is the caller's mistake: the connect reports it
// before it resolves or connects anything, directly or through a proxy,
// whether the relay could be reached or not.
TEST(CaFile, UnreadableBundleStopsTheConnectBeforeTheNetwork) {
  TestPki pki;
  SilentListener relay, proxy;
  const std::string missing = pki.dir() + "/missing.pem";
  struct Bundle {
    std::string path;
    int system_error;
    const char *text;
  };
  const Bundle bundles[] = {{missing, ENOENT, "cannot read ca_file: No such file or directory"},
                            {pki.localhost().key_file, 0, "cannot read ca_file: no certificate in the file"}};
  struct Target {
    const char *name;
    std::string url;
    std::string proxy;  // "" for none
  };
  const Target targets[] = {
      {"a closed port", "wss://127.0.0.1:" + std::to_string(free_tcp_port()) + "/", ""},
      {"a name that resolves to nothing", "wss://no-such-relay.invalid/", ""},
      {"a listening port", "wss://127.0.0.1:" + relay.port() + "/", ""},
      {"through a listening proxy", "wss://relay.invalid/", "socks5h://127.0.0.1:" + proxy.port()},
  };
  for (const Bundle &bundle : bundles) {
    for (const Target &target : targets) {
      SCOPED_TRACE(std::string(target.name) + " with " + bundle.text);
      nostr_ws_connect_report_t report{};
      report.size = sizeof report;
      nostr_ws_options_t options{};
      options.size = sizeof options;
      options.ca_file = bundle.path.c_str();
      options.proxy = target.proxy.empty() ? nullptr : target.proxy.c_str();
      options.report = &report;
      EXPECT_FALSE(Client(nostr_ws_connect_with_options(target.url.c_str(), &options)));
      EXPECT_STREQ(nostr_ws_stage_name(report.stage), nostr_ws_stage_name(NOSTR_WS_STAGE_OPTIONS));
      EXPECT_EQ(report.system_error, bundle.system_error);
      EXPECT_STREQ(report.text, bundle.text);
    }
  }
  EXPECT_FALSE(relay.reached());
  EXPECT_FALSE(proxy.reached());
}

TEST(CaFile, UnreadableBundleIsDescribedAndIgnoredForWs) {
  if (fresh_case_args()) {
    TestPki pki;
    ScriptedServer tls_server({accept_handshake()}, TestPki::server_options(pki.localhost(), {.tls = true}));
    const std::string missing = pki.dir() + "/missing.pem";
    nostr_ws_options_t options{};
    options.size = sizeof options;
    options.ca_file = missing.c_str();
    EXPECT_FALSE(Client(nostr_ws_connect_with_options(tls_server.url("/").c_str(), &options)));
    fprintf(stderr, "expect ca_file_unreadable host=localhost port=%d ca_file=%s errno=\n", tls_server.port(),
            missing.c_str());
    // ws:// ignores it.
    ScriptedServer plain({accept_handshake()});
    EXPECT_TRUE(Client(nostr_ws_connect_with_options(plain.url("/").c_str(), &options)));
    return;
  }
  const ProcessResult r = run_case_in_fresh_process(kDiagnosticsOn);
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  const size_t at = r.err.find("expect ");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string expected = r.err.substr(at + 7, r.err.find('\n', at) - at - 7);
  EXPECT_NE(r.err.find("[nostr_ws][connect] " + expected), std::string::npos) << r.err;
}

}  // namespace
