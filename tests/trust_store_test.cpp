// The trust store of wss:// connects: one shared context per trust
// configuration, loaded anew when its file changes, and never taken from
// under a connection that still uses it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/client_helpers.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Puts a copy of `source` at `target` in one step, as a package update
// replaces a bundle.
void replace_file(const std::string &source, const std::string &target) {
  const std::string tmp = target + ".new";
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing);
  fs::rename(tmp, target);
}

bool connects(const TestPki &server_pki, const char *ca_file) {
  ScriptedServer server({accept_handshake()}, TestPki::server_options(server_pki.localhost()));
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = ca_file;
  Client c(nostr_ws_connect_with_options(server.url("/").c_str(), &options));
  const bool ok = static_cast<bool>(c);
  c.reset();
  server.wait_done();
  return ok;
}

TEST(TrustStore, AReplacedBundleIsTrustedFromTheNextConnect) {
  TestPki first, second;
  const std::string bundle = first.dir() + "/bundle.pem";
  replace_file(first.ca_file(), bundle);
  EXPECT_TRUE(connects(first, bundle.c_str()));
  EXPECT_FALSE(connects(second, bundle.c_str()));

  replace_file(second.ca_file(), bundle);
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

  replace_file(second.ca_file(), first.ca_file());  // the same path, new content
  EXPECT_FALSE(connects(first, nullptr));
  EXPECT_TRUE(connects(second, nullptr));

  setenv("SSL_CERT_FILE", first.untrusted_ca_file().c_str(), 1);
  EXPECT_FALSE(connects(second, nullptr)) << "another file is another store";
}

TEST(TrustStore, AConnectionOutlivesTheContextItWasMadeWith) {
  TestPki pki, other;
  const std::string bundle = pki.dir() + "/bundle.pem";
  replace_file(pki.ca_file(), bundle);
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
  EXPECT_TRUE(connects(other, bundle.c_str()));
  for (int i = 0; i < 12; ++i) {
    const std::string extra = pki.dir() + "/extra" + std::to_string(i) + ".pem";
    replace_file(pki.ca_file(), extra);
    EXPECT_TRUE(connects(pki, extra.c_str())) << i;
  }

  char buf[64];
  EXPECT_EQ(nostr_ws_receive(held.get(), buf, sizeof buf, 5000), 10);
  EXPECT_EQ(nostr_ws_send_text(held.get(), "answer"), 0);
  held.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
}

}  // namespace
