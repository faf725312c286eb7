// The public connection calls: connect, close, state, send, ping, timeout
// and result texts.
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/frame.h"
#include "nostr_websocket/handshake.h"
#include "nostr_websocket/permessage_deflate.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/url.h"

using namespace nostr_ws_detail;

namespace {

constexpr int kHandshakeTimeoutMs = 30000;

// Connects may start in several threads at once; std::call_once runs the
// initialisation once and holds the others until it is done.
void init_openssl_once() {
  static std::once_flag initialized;
  std::call_once(initialized, [] {
    (void)OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    (void)OPENSSL_init_ssl(0, nullptr);
    (void)OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
  });
}

void report_refused_url(const char *url, UrlRefusal why) {
  if (ws_connect_debug_enabled()) {
    const std::string_view text(url);
    ws_diag("connect", "url_refused", "reason=%s url_len=%zu url=%s", ws_url_refusal_name(why), text.size(),
            PrintableText(text, PrintableText::Spaces::kEscape).c_str());
  }
}

char *copy_text(std::string_view text, bool leading_slash) {
  const size_t extra = leading_slash ? 1 : 0;
  char *copy = static_cast<char *>(malloc(text.size() + extra + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  if (leading_slash) {
    copy[0] = '/';
  }
  memcpy(copy + extra, text.data(), text.size());
  copy[text.size() + extra] = '\0';
  return copy;
}

void free_client(nostr_ws_client *client) {
  pmd_destroy(client->pmd);
  free(client->rx_buf);
  free(client->tx_buf);
  free(client->host);
  free(client->path);
  free(client);
}

struct ResultText {
  int code;
  const char *text;
};
constexpr ResultText kResultTexts[] = {
    {NOSTR_WS_OK, "Success"},
    {NOSTR_WS_ERR_INVALID, "Invalid parameter"},
    {NOSTR_WS_ERR_NETWORK, "Network error"},
    {NOSTR_WS_ERR_PROTOCOL, "Protocol error"},
    {NOSTR_WS_ERR_MEMORY, "Memory allocation error"},
    {NOSTR_WS_ERR_TLS, "TLS error"},
};

// What the options call may change; the defaults are nostr_ws_connect's.
struct ConnectSettings {
  bool offer_deflate = false;
  const char *ca_file = nullptr;
};

// The fields of nostr_ws_options_t read here, in bytes from its start.
constexpr size_t kOptionsFieldsRead = offsetof(nostr_ws_options_t, ca_file) + sizeof(const char *);

nostr_ws_client_t *connect_client(const char *url, const ConnectSettings &settings) {
  if (url == nullptr) {
    ws_diag("connect", "url_refused", "reason=null url_len=0 url=(null)");
    return nullptr;
  }
  init_openssl_once();

  UrlParts parts{};
  if (UrlRefusal why{}; !ws_split_url(url, parts, &why)) {
    report_refused_url(url, why);
    return nullptr;
  }
  auto *client = static_cast<nostr_ws_client *>(calloc(1, sizeof(nostr_ws_client)));
  if (client == nullptr) {
    ws_diag("connect", "out_of_memory", "bytes=%zu", sizeof(nostr_ws_client));
    return nullptr;
  }
  client->timeout_ms = kHandshakeTimeoutMs;
  client->port = parts.port;
  client->use_tls = parts.use_tls;
  client->host = copy_text(parts.host, false);
  client->path = copy_text(parts.path, parts.path_needs_slash);
  if (client->host == nullptr || client->path == nullptr) {
    ws_diag("connect", "out_of_memory", "bytes=%zu", parts.host.size() + parts.path.size() + 3);
    free_client(client);
    return nullptr;
  }
  client->transport = client->use_tls ? &tls_transport_ops : &tcp_transport_ops;
  transport_ctx_clear(client->transport_ctx);
  client->transport_ctx.ca_file = client->use_tls ? settings.ca_file : nullptr;
  client->offer_deflate = settings.offer_deflate ? 1 : 0;
  client->mask_pool_pos = kMaskPoolBytes;

  if (client->transport->connect(&client->transport_ctx, client->host, client->port) != 0) {
    free_client(client);
    return nullptr;
  }
  char key[25];
  ws_make_key(key);
  if (ws_perform_handshake(client, key) != 0) {
    client->transport->close(&client->transport_ctx);
    client->transport->cleanup(&client->transport_ctx);
    free_client(client);
    return nullptr;
  }
  client->transport_ctx.ca_file = nullptr;  // the caller's text is not kept
  client->state = NOSTR_WS_CONNECTED;
  return client;
}

// Both text sends, without a call through the exported symbol.
int send_text(nostr_ws_client_t *client, const char *text, size_t length) {
  if (client == nullptr || (text == nullptr && length != 0) || client->state != NOSTR_WS_CONNECTED ||
      length > NOSTR_WS_MAX_MESSAGE_BYTES) {
    return -1;
  }
  return ws_send_frame(client, kOpText, text, length);
}

}  // namespace

extern "C" {

nostr_ws_client_t *nostr_ws_connect(const char *url) noexcept {
  return connect_client(url, ConnectSettings{});
}

nostr_ws_client_t *nostr_ws_connect_with_options(const char *url, const nostr_ws_options_t *options) noexcept {
  if (options == nullptr) {
    return connect_client(url, ConnectSettings{});
  }
  if (options->size < kOptionsFieldsRead) {
    ws_diag("connect", "options_refused", "size=%zu needed=%zu", options->size, kOptionsFieldsRead);
    return nullptr;
  }
  return connect_client(url, ConnectSettings{.offer_deflate = options->compression != 0, .ca_file = options->ca_file});
}

int nostr_ws_is_compressed(const nostr_ws_client_t *client) noexcept {
  if (client == nullptr) {
    return -1;
  }
  return client->pmd != nullptr ? 1 : 0;
}

int nostr_ws_close(nostr_ws_client_t *client) noexcept {
  if (client == nullptr) {
    return -1;
  }
  if (client->state == NOSTR_WS_CONNECTED) {
    (void)ws_send_frame(client, kOpClose, nullptr, 0);
    client->state = NOSTR_WS_CLOSING;
  }
  client->transport->close(&client->transport_ctx);
  client->transport->cleanup(&client->transport_ctx);
  free_client(client);
  return 0;
}

int nostr_ws_get_state(const nostr_ws_client_t *client) noexcept {
  return client != nullptr ? client->state : -1;
}

int nostr_ws_send_text(nostr_ws_client_t *client, const char *text) noexcept {
  if (text == nullptr) {
    return -1;
  }
  const size_t len = strlen(text);
  return len <= NOSTR_WS_MAX_TEXT_BYTES ? send_text(client, text, len) : -1;
}

int nostr_ws_send_text_n(nostr_ws_client_t *client, const char *text, size_t length) noexcept {
  return send_text(client, text, length);
}

int nostr_ws_ping(nostr_ws_client_t *client) noexcept {
  if (client == nullptr || client->state != NOSTR_WS_CONNECTED) {
    return -1;
  }
  return ws_send_frame(client, kOpPing, "ping", 4);
}

int nostr_ws_set_timeout(nostr_ws_client_t *client, int timeout_ms) noexcept {
  if (client == nullptr) {
    return -1;
  }
  client->timeout_ms = timeout_ms;
  return 0;
}

const char *nostr_ws_strerror(int code) noexcept {
  for (const ResultText &entry : kResultTexts) {
    if (entry.code == code) {
      return entry.text;
    }
  }
  return "Unknown error";
}

}  // extern "C"
