// The certificates a TLS connection trusts.
#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/transport.h"

namespace nostr_ws_detail {

bool tls_load_trust(SSL_CTX *ssl_ctx, const char *ca_file, const char *host, int port) {
  if (ca_file == nullptr) {
    return SSL_CTX_set_default_verify_paths(ssl_ctx) == 1;
  }
  // Only this bundle: the system store is never loaded.
  errno = 0;
  if (SSL_CTX_load_verify_locations(ssl_ctx, ca_file, nullptr) == 1) {
    return true;
  }
  const int err = errno;
  ws_diag("connect", "ca_file_unreadable", "host=%s port=%d ca_file=%s errno=%d", printable_host(host), port,
          PrintableText(ca_file, PrintableText::Spaces::kEscape).c_str(), err);
  ERR_clear_error();
  return false;
}

}  // namespace nostr_ws_detail
