// The certificates a TLS connection trusts.
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

bool tls_load_trust(SSL_CTX *ssl_ctx, const ConnectParams &params) {
  const char *ca_file = params.ca_file;
  if (ca_file == nullptr) {
    return SSL_CTX_set_default_verify_paths(ssl_ctx) == 1;
  }
  // Only this bundle: the system store is never loaded.
  errno = 0;
  if (SSL_CTX_load_verify_locations(ssl_ctx, ca_file, nullptr) == 1) {
    return true;
  }
  // errno stays 0 when the file was read but holds no certificate.
  const int err = errno;
  const char *why = err != 0 ? nullptr : "no certificate in the file";
  const ErrorText system_text(err);
  if (why == nullptr) {
    why = system_text.c_str();
  }
  ws_diag("connect", "ca_file_unreadable", "host=%s port=%d ca_file=%s errno=%d error=%s", printable_host(params.host),
          params.port, PrintableText(ca_file, PrintableText::Spaces::kEscape).c_str(), err, why);
  params.report->fail({.stage = NOSTR_WS_STAGE_OPTIONS, .system_error = err}, "cannot read ca_file: %s", why);
  ERR_clear_error();
  return false;
}

}  // namespace nostr_ws_detail
