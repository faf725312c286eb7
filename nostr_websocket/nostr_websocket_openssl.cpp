// The public connection calls: connect, close, state, send, ping, timeout
// and result texts.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include "nostr_websocket/client.h"
#include "nostr_websocket/connect_report.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/http/handshake.h"
#include "nostr_websocket/http/http_fetch.h"
#include "nostr_websocket/socket/proxy.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/url.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/permessage_deflate.h"

using namespace nostr_ws_detail;

namespace {

constexpr int kHandshakeTimeoutMs = 30000;
constexpr size_t kRelayInfoMaxBytes = NOSTR_WS_RELAY_INFO_MAX_BYTES;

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

void report_refused_url(const char *url, UrlRefusal why, ConnectReport &report) {
  if (ws_connect_debug_enabled()) {
    const std::string_view text(url);
    ws_diag("connect", "url_refused", "reason=%s url_len=%zu url=%s", ws_url_refusal_name(why), text.size(),
            PrintableText(text, PrintableText::Spaces::kEscape).c_str());
  }
  report.fail({.stage = NOSTR_WS_STAGE_URL}, "%s", ws_url_refusal_text(why));
}

void report_out_of_memory(size_t bytes, ConnectReport &report) {
  ws_diag("connect", "out_of_memory", "bytes=%zu", bytes);
  report.fail({.stage = NOSTR_WS_STAGE_RESOURCES}, "out of memory (%zu bytes)", bytes);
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

// The fields of nostr_ws_options_t that every caller must provide, in bytes
// from its start: the struct as it first was. A field added later is read
// only when the caller's size covers it, so a program built against an
// older, smaller struct gets that field's default.
constexpr size_t kOptionsFieldsRequired = offsetof(nostr_ws_options_t, ca_file) + sizeof(const char *);
constexpr size_t kOptionsReportEnd = offsetof(nostr_ws_options_t, report) + sizeof(nostr_ws_connect_report_t *);

// True when the caller's struct is large enough to hold `field`.
#define NOSTR_WS_OPTIONS_HAVE(options, field) \
  ((options).size >= offsetof(nostr_ws_options_t, field) + sizeof((options).field))

constexpr int kDefaultFallbackDelayMs = 250;
constexpr int kMinFallbackDelayMs = 10;
constexpr int kMaxFallbackDelayMs = 2000;

// Refusals found before anything touches the network. The proxy URL may
// hold credentials: only the reason is written.
bool proxy_accepted(const char *proxy_url, ProxyConfig &proxy, ConnectReport &report) {
  ProxyUrlRefusal why{};
  if (proxy_url == nullptr || proxy_parse_url(proxy_url, proxy, why)) {
    return true;
  }
  ws_diag("connect", "proxy_url_refused", "reason=%s", proxy_url_refusal_name(why));
  report.fail({.stage = NOSTR_WS_STAGE_OPTIONS}, "the proxy URL is malformed: %s", proxy_url_refusal_text(why));
  return false;
}

// RFC 7686: a .onion name must not reach the local resolver, which would
// leak it to the network's DNS.
bool onion_allowed(const char *host, const ConnectParams &params, ConnectReport &report) {
  if (!is_onion_name(host) || (params.proxy != nullptr && proxy_resolves_names(params.proxy->kind))) {
    return true;
  }
  constexpr const char *kText = "a .onion host needs a proxy that resolves names (socks5h://)";
  ws_diag("connect", "onion_refused", "host=%s error=%s", PrintableText(host, PrintableText::Spaces::kEscape).c_str(),
          kText);
  report.fail({.stage = NOSTR_WS_STAGE_URL}, "%s", kText);
  return false;
}

bool headers_accepted(std::span<const nostr_ws_header_t> headers, ConnectReport &report) {
  size_t index = 0;
  const char *why = ws_refused_header(headers, index);
  if (why == nullptr) {
    return true;
  }
  ws_diag("connect", "header_refused", "index=%zu reason=%s", index, why);
  report.fail({.stage = NOSTR_WS_STAGE_OPTIONS}, "extra request header %zu refused: %s", index, why);
  return false;
}

// The checks of the URL and the proxy URL that come before anything else,
// for a connect and for the relay information fetch alike. `proxy` lives
// through the connect; its credentials go nowhere else.
bool target_accepted(const char *url, const char *proxy_url, UrlParts &parts, ProxyConfig &proxy,
                     ConnectParams &params) {
  ConnectReport &report = *params.report;
  if (url == nullptr) {
    ws_diag("connect", "url_refused", "reason=null url_len=0 url=(null)");
    report.fail({.stage = NOSTR_WS_STAGE_URL}, "no URL given");
    return false;
  }
  init_openssl_once();
  if (UrlRefusal why{}; !ws_split_url(url, parts, &why)) {
    report_refused_url(url, why, report);
    return false;
  }
  if (!proxy_accepted(proxy_url, proxy, report)) {
    return false;
  }
  params.proxy = proxy_url != nullptr ? &proxy : nullptr;
  return true;
}

// `params` holds what the options set (host and port are filled in here);
// the defaults are nostr_ws_connect's.
nostr_ws_client_t *connect_client(const char *url, ConnectParams params, const char *proxy_url = nullptr) {
  ConnectReport &report = *params.report;
  UrlParts parts{};
  ProxyConfig proxy;
  if (!target_accepted(url, proxy_url, parts, proxy, params) || !headers_accepted(params.extra_headers, report)) {
    return nullptr;
  }
  auto *client = static_cast<nostr_ws_client *>(calloc(1, sizeof(nostr_ws_client)));
  if (client == nullptr) {
    report_out_of_memory(sizeof(nostr_ws_client), report);
    return nullptr;
  }
  client->timeout_ms = kHandshakeTimeoutMs;
  client->port = parts.port;
  client->use_tls = parts.use_tls;
  client->host = copy_text(parts.host, false);
  client->path = copy_text(parts.path, parts.path_needs_slash);
  if (client->host == nullptr || client->path == nullptr) {
    report_out_of_memory(parts.host.size() + parts.path.size() + 3, report);
    free_client(client);
    return nullptr;
  }
  if (!onion_allowed(client->host, params, report)) {
    free_client(client);
    return nullptr;
  }
  client->transport = client->use_tls ? &tls_transport_ops : &tcp_transport_ops;
  transport_ctx_clear(client->transport_ctx);
  client->mask_pool_pos = kMaskPoolBytes;
  params.host = client->host;
  params.port = client->port;
  client->timings = ConnectTimings{};
  params.timings = &client->timings;

  if (client->transport->connect(&client->transport_ctx, params) != 0) {
    free_client(client);
    return nullptr;
  }
  char key[25];
  ws_make_key(key);
  const PhaseTimer upgrading;
  const int handshake = ws_perform_handshake(client, key, params);
  upgrading.done(params.timings, &ConnectTimings::upgrade_us);
  if (handshake != 0) {
    client->transport->close(&client->transport_ctx);
    client->transport->cleanup(&client->transport_ctx);
    free_client(client);
    return nullptr;
  }
  client->state = NOSTR_WS_CONNECTED;
  return client;
}

// The relay information document: an HTTP GET of the URL's host, port and
// path over the transport a connect to it would use (NIP-11). The extra
// request headers are the upgrade request's and are not sent here.
int fetch_relay_info(const char *url, ConnectParams params, const char *proxy_url, int timeout_ms,
                     cJSON **document_out) {
  ConnectReport &report = *params.report;
  UrlParts parts{};
  ProxyConfig proxy;
  if (!target_accepted(url, proxy_url, parts, proxy, params)) {
    return -1;
  }
  struct TextFree {
    void operator()(char *text) const { free(text); }
  };
  const std::unique_ptr<char, TextFree> host(copy_text(parts.host, false));
  const std::unique_ptr<char, TextFree> path(copy_text(parts.path, parts.path_needs_slash));
  HttpBody body(kRelayInfoMaxBytes);
  if (!host || !path) {
    report_out_of_memory(parts.host.size() + parts.path.size() + 3, report);
    return -1;
  }
  if (!onion_allowed(host.get(), params, report)) {
    return -1;
  }
  params.host = host.get();
  params.port = parts.port;
  const transport_ops_t &transport = parts.use_tls ? tls_transport_ops : tcp_transport_ops;
  transport_ctx_t ctx;
  transport_ctx_clear(ctx);
  if (transport.connect(&ctx, params) != 0) {
    return -1;
  }
  const HttpGet get{.host = host.get(),
                    .port = parts.port,
                    .path = path.get(),
                    .accept = "application/nostr+json",
                    .timeout_ms = timeout_ms};
  const int fetched = http_get(transport, ctx, get, body, report);
  transport.close(&ctx);
  transport.cleanup(&ctx);
  if (fetched != 0) {
    return -1;
  }
  cJSON *document = cJSON_ParseWithLength(body.data(), body.size());
  if (!cJSON_IsObject(document)) {
    cJSON_Delete(document);
    report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = 200},
                "the answer is not a JSON object (%zu bytes)", body.size());
    return -1;
  }
  *document_out = document;
  return 0;
}

// The caller's report when the options carry one; null when they do not.
nostr_ws_connect_report_t *report_of(const nostr_ws_options_t *options) {
  if (options == nullptr || options->size < kOptionsReportEnd) {
    return nullptr;
  }
  return options->report;
}

// Options that cannot be read leave nothing to report into: a diagnostic
// line is all they get.
bool options_readable(const nostr_ws_options_t &options) {
  if (options.size < kOptionsFieldsRequired) {
    ws_diag("connect", "options_refused", "size=%zu needed=%zu", options.size, kOptionsFieldsRequired);
    return false;
  }
  if (const nostr_ws_connect_report_t *report = report_of(&options);
      report != nullptr && report->size < sizeof(nostr_ws_connect_report_t)) {
    ws_diag("connect", "options_refused", "report_size=%zu needed=%zu", report->size,
            sizeof(nostr_ws_connect_report_t));
    return false;
  }
  return true;
}

// The settings the options give; the defaults are nostr_ws_connect's.
void read_options(const nostr_ws_options_t &options, ConnectParams &params) {
  params.offer_deflate = options.compression != 0;
  params.ca_file = options.ca_file;
  if (NOSTR_WS_OPTIONS_HAVE(options, fallback_delay_ms) && options.fast_fallback != 0) {
    const int asked = options.fallback_delay_ms == 0 ? kDefaultFallbackDelayMs : options.fallback_delay_ms;
    params.fallback_delay_ms = std::clamp(asked, kMinFallbackDelayMs, kMaxFallbackDelayMs);
  }
  if (NOSTR_WS_OPTIONS_HAVE(options, header_count) && options.headers != nullptr) {
    params.extra_headers = {options.headers, options.header_count};
  }
}

// A handle a caller holds is closing because the peer's close frame came,
// or because the client failed the connection over a text that was not
// UTF-8: nostr_ws_close frees the handle it closes.
int refuse_send_in_state(nostr_ws_client *client) {
  if (client->state != NOSTR_WS_CLOSING) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  return failed_call(
      client,
      client->read_side == ReadSide::kFailedText ? NOSTR_WS_FAILURE_INVALID_UTF8 : NOSTR_WS_FAILURE_CLOSE_RECEIVED, -1);
}

// Both text sends, without a call through the exported symbol; `limit` is
// the longest text the call takes.
int send_text(nostr_ws_client_t *client, const char *text, size_t length, size_t limit) {
  if (client == nullptr) {
    return -1;
  }
  if (text == nullptr && length != 0) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  if (client->state != NOSTR_WS_CONNECTED) {
    return refuse_send_in_state(client);
  }
  if (length > limit) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  return ws_send_frame(client, kOpText, text, length);
}

}  // namespace

extern "C" {

nostr_ws_client_t *nostr_ws_connect(const char *url) noexcept {
  ConnectReport report(nullptr);
  return connect_client(url, ConnectParams{.report = &report});
}

nostr_ws_client_t *nostr_ws_connect_with_options(const char *url, const nostr_ws_options_t *options) noexcept {
  if (options == nullptr) {
    return nostr_ws_connect(url);
  }
  if (!options_readable(*options)) {
    return nullptr;
  }
  ConnectReport report(report_of(options));
  ConnectParams params{.report = &report};
  read_options(*options, params);
  nostr_ws_client_t *client =
      connect_client(url, params, NOSTR_WS_OPTIONS_HAVE(*options, proxy) ? options->proxy : nullptr);
  if (client != nullptr) {
    client->check_utf8 = NOSTR_WS_OPTIONS_HAVE(*options, check_utf8) && options->check_utf8 != 0;
    client->read_extended = client->read_extended || client->check_utf8;
  }
  return client;
}

int nostr_ws_fetch_relay_info(const char *url, const nostr_ws_options_t *options, int timeout_ms,
                              cJSON **document_out) noexcept {
  if (document_out == nullptr) {
    return -1;
  }
  *document_out = nullptr;
  if (options != nullptr && !options_readable(*options)) {
    return -1;
  }
  ConnectReport report(report_of(options));
  ConnectParams params{.report = &report};
  const char *proxy_url = nullptr;
  if (options != nullptr) {
    read_options(*options, params);
    proxy_url = NOSTR_WS_OPTIONS_HAVE(*options, proxy) ? options->proxy : nullptr;
  }
  return fetch_relay_info(url, params, proxy_url, timeout_ms, document_out);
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
  if (client == nullptr) {
    return -1;
  }
  if (text == nullptr) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  return send_text(client, text, strlen(text), NOSTR_WS_MAX_TEXT_BYTES);
}

int nostr_ws_send_text_n(nostr_ws_client_t *client, const char *text, size_t length) noexcept {
  return send_text(client, text, length, NOSTR_WS_MAX_MESSAGE_BYTES);
}

int nostr_ws_ping(nostr_ws_client_t *client) noexcept {
  if (client == nullptr) {
    return -1;
  }
  if (client->state != NOSTR_WS_CONNECTED) {
    return refuse_send_in_state(client);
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
