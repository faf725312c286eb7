/*
 * Builds a throwaway certificate hierarchy for TLS tests in a fresh temporary directory. The
 * constructor does all the work: it creates two self-signed CAs, signs four server certificates
 * with them and writes everything out as PEM files. The other methods only hand out paths to those
 * files, either as environment variables that make OpenSSL trust the first CA or as TLS options
 * for a scripted server. The destructor deletes the directory, so the object must outlive whatever
 * still has to open the files.
 */
#include "tests/support/test_pki.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509 *x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Drains the calling thread's OpenSSL error queue into the message, oldest entry first, so a later
// failure does not report stale entries.
[[noreturn]] void fail(const std::string &what) {
  std::string msg = "TestPki: " + what;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += "; ";
    msg += buf;
  }
  throw std::runtime_error(msg);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k)
    fail("EC key generation");
  return k;
}

// The context tells OpenSSL which certificates to derive values such as "hash" from, so the
// subject's public key must be set before this is called. X509_add_ext stores a copy, which is why
// ext is still freed here.
void add_ext(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1)
    fail(std::string("extension ") + value);
  X509_EXTENSION_free(ext);
}

struct CertParams {
  std::string common_name = {};
  std::string san = {};  // empty for a CA
  bool is_ca = false;
  long not_before_s = -3600;  // relative to now
  long not_after_s = 30L * 24 * 3600;
};

// Signs with issuer_key; a null issuer makes the certificate self-signed.
Cert make_cert(const CertParams &params, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuer_key) {
  // Shared by all calls, so no two certificates from one issuer carry the same serial; the first
  // one gets 1001.
  static long serial = 1000;
  Cert cert(X509_new());
  if (!cert)
    fail("X509_new");
  // The field is zero-based: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), params.not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), params.not_after_s);
  X509_set_pubkey(cert.get(), key);
  X509_NAME *name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("nostr_ws tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(params.common_name.c_str()), -1, -1, 0);
  // When self-signed, the certificate is its own signer, so its subject name must be complete
  // before it is copied as the issuer name.
  X509 *signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // Must precede the authority key identifier: "keyid:always" copies the signer's subject key
  // identifier, and for a self-signed CA the signer is this same certificate.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (params.is_ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, params.san.c_str());
  }
  // Comes last because the signature covers every field and extension set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    fail("signing " + params.common_name);
  }
  return cert;
}

void write_cert(const std::string &path, X509 *cert) {
  BIO *bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1)
    fail("writing " + path);
  BIO_free(bio);
}

// A null cipher and no passphrase leave the key unencrypted, so it loads without a prompt.
void write_key(const std::string &path, EVP_PKEY *key) {
  BIO *bio = BIO_new_file(path.c_str(), "w");
  if (bio == nullptr || PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("writing " + path);
  }
  BIO_free(bio);
}

}  // namespace

TestPki::TestPki() {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nostr_ws_pki.XXXXXX";
  // Replaces the X's in tmpl in place, hence the writable buffer. A failure here leaves nothing to
  // clean up, so it sits outside the try block.
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("TestPki: mkdtemp failed");
  dir_ = tmpl;
  // The destructor does not run for an object whose constructor throws, so the catch block must
  // remove the directory itself.
  try {
    empty_dir_ = dir_ + "/empty-cert-dir";
    std::filesystem::create_directory(empty_dir_);

    const Key ca_key = new_key();
    const Cert ca = make_cert({.common_name = "nostr_ws test CA", .is_ca = true, .not_after_s = 365L * 24 * 3600},
                              ca_key.get(), nullptr, nullptr);
    // This CA never appears in trust_env(), so chains ending in it fail verification there.
    const Key other_ca_key = new_key();
    const Cert other_ca =
        make_cert({.common_name = "nostr_ws untrusted CA", .is_ca = true, .not_after_s = 365L * 24 * 3600},
                  other_ca_key.get(), nullptr, nullptr);
    ca_file_ = dir_ + "/ca.pem";
    untrusted_ca_file_ = dir_ + "/untrusted-ca.pem";
    write_cert(ca_file_, ca.get());
    write_cert(untrusted_ca_file_, other_ca.get());

    const char *localhost_san = "DNS:localhost,IP:127.0.0.1,IP:::1";
    struct Leaf {
      CertFiles *out;
      const char *name;
      CertParams params;
      X509 *issuer;
      EVP_PKEY *issuer_key;
    };
    // The issuers are borrowed pointers to the CAs above. The expired entry differs from the
    // localhost one only in its validity, which runs from 30 days ago to one day ago.
    const Leaf leaves[] = {
        {&localhost_, "localhost", {.common_name = "localhost", .san = localhost_san}, ca.get(), ca_key.get()},
        {&other_host_,
         "other-host",
         {.common_name = "other.example", .san = "DNS:other.example"},
         ca.get(),
         ca_key.get()},
        {&expired_,
         "expired",
         {.common_name = "localhost",
          .san = localhost_san,
          .not_before_s = -30L * 24 * 3600,
          .not_after_s = -24L * 3600},
         ca.get(),
         ca_key.get()},
        {&untrusted_,
         "untrusted",
         {.common_name = "localhost", .san = localhost_san},
         other_ca.get(),
         other_ca_key.get()},
    };
    for (const Leaf &leaf : leaves) {
      const Key key = new_key();
      const Cert cert = make_cert(leaf.params, key.get(), leaf.issuer, leaf.issuer_key);
      leaf.out->cert_file = dir_ + "/" + leaf.name + ".pem";
      leaf.out->key_file = dir_ + "/" + leaf.name + ".key";
      write_cert(leaf.out->cert_file, cert.get());
      write_key(leaf.out->key_file, key.get());
    }
  } catch (...) {
    // The error_code overload reports failure without throwing, so the original exception is the
    // one rethrown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw;
  }
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Setting both variables replaces both of OpenSSL's default lookup places; the empty directory
// keeps the system's own CAs out.
std::vector<std::pair<std::string, std::optional<std::string>>> TestPki::trust_env() const {
  return {{"SSL_CERT_FILE", ca_file_}, {"SSL_CERT_DIR", empty_dir_}};
}

// Overwrites existing values for the whole process, so call it before OpenSSL loads its default
// verify paths. Dereferencing value relies on trust_env() filling in every entry.
void TestPki::trust_ca_via_env() const {
  for (const auto &[name, value] : trust_env())
    ::setenv(name.c_str(), value->c_str(), 1);
}

// Overrides only the TLS switch and the two paths; other settings in base, such as ipv6 or
// timeout_ms, pass through.
ServerOptions TestPki::server_options(const CertFiles &files, ServerOptions base) {
  base.tls = true;
  base.cert_file = files.cert_file;
  base.key_file = files.key_file;
  return base;
}

}  // namespace testsupport
