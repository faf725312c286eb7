// Throwaway certificates, made with the OpenSSL API when a TestPki is
// constructed and written as PEM files to a temporary directory that the
// destructor removes. Keys are EC P-256.
//
//   testsupport::TestPki pki;
//   pki.trust_ca_via_env();  // clients using the default verify paths trust pki's CA
//   testsupport::ScriptedServer server({accept_handshake()}, pki.server_options(pki.localhost()));
#ifndef NOSTR_WS_TESTS_SUPPORT_TEST_PKI_H
#define NOSTR_WS_TESTS_SUPPORT_TEST_PKI_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_server.h"

namespace testsupport {

struct CertFiles {
  std::string cert_file;  // PEM certificate (leaf only)
  std::string key_file;   // PEM private key, unencrypted
};

class TestPki {
 public:
  TestPki();  // throws std::runtime_error when OpenSSL fails
  ~TestPki();
  TestPki(const TestPki &) = delete;
  TestPki &operator=(const TestPki &) = delete;

  const std::string &dir() const { return dir_; }

  // The CA that trust_ca_via_env() makes trusted.
  const std::string &ca_file() const { return ca_file_; }
  // A second CA, trusted by nobody.
  const std::string &untrusted_ca_file() const { return untrusted_ca_file_; }

  // CN localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1; signed by the CA.
  const CertFiles &localhost() const { return localhost_; }
  // CN and SAN DNS:other.example only; signed by the CA.
  const CertFiles &other_host() const { return other_host_; }
  // As localhost(), but its validity ended a day ago.
  const CertFiles &expired() const { return expired_; }
  // As localhost(), but signed by the untrusted CA.
  const CertFiles &untrusted() const { return untrusted_; }

  // SSL_CERT_FILE = ca_file() and SSL_CERT_DIR = an empty directory, so that
  // SSL_CTX_set_default_verify_paths trusts exactly this CA.
  std::vector<std::pair<std::string, std::optional<std::string>>> trust_env() const;
  // Applies trust_env() to this process with setenv.
  void trust_ca_via_env() const;

  // TLS server options for a ScriptedServer presenting the given pair.
  static ServerOptions server_options(const CertFiles &files, ServerOptions base = {});

 private:
  std::string dir_;
  std::string ca_file_;
  std::string untrusted_ca_file_;
  std::string empty_dir_;
  CertFiles localhost_;
  CertFiles other_host_;
  CertFiles expired_;
  CertFiles untrusted_;
};

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_TEST_PKI_H
