// What a connection is: the connect's phase times, the upgrade answer, the
// negotiated extension and the TLS session, gathered when asked.
#include <cstdio>
#include <cstring>

#include "nostr_websocket/client.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/ws/permessage_deflate.h"

using namespace nostr_ws_detail;

namespace {

constexpr int kDefaultWindowBits = 15;

// The parameters that differ from RFC 7692's defaults, in the order the
// RFC lists them.
void describe_extension(const PerMessageDeflate *pmd, char (&out)[NOSTR_WS_INFO_TEXT_BYTES]) {
  out[0] = '\0';
  if (pmd == nullptr) {
    return;
  }
  const DeflateParams &p = pmd->params();
  char server_bits[40] = "";
  char client_bits[40] = "";
  if (p.server_max_window_bits != kDefaultWindowBits) {
    snprintf(server_bits, sizeof server_bits, "; server_max_window_bits=%d", p.server_max_window_bits);
  }
  if (p.client_max_window_bits != kDefaultWindowBits) {
    snprintf(client_bits, sizeof client_bits, "; client_max_window_bits=%d", p.client_max_window_bits);
  }
  snprintf(out, sizeof out, "permessage-deflate%s%s%s%s",
           p.server_no_context_takeover ? "; server_no_context_takeover" : "",
           p.client_no_context_takeover ? "; client_no_context_takeover" : "", server_bits, client_bits);
}

}  // namespace

extern "C" int nostr_ws_get_connection_info(const nostr_ws_client_t *client,
                                            nostr_ws_connection_info_t *info) noexcept {
  if (client == nullptr || info == nullptr || info->size < sizeof(nostr_ws_connection_info_t)) {
    return -1;
  }
  const size_t size = info->size;
  memset(info, 0, sizeof *info);
  info->size = size;
  const ConnectTimings &t = client->timings;
  info->resolve_us = t.resolve_us;
  info->tcp_us = t.tcp_us;
  info->proxy_us = t.proxy_us;
  info->tls_us = t.tls_us;
  info->upgrade_us = t.upgrade_us;
  // A handle exists only once the server answered 101.
  info->http_status = 101;
  describe_extension(client->pmd, info->extension);
  info->tls = client->use_tls ? 1 : 0;
  if (client->use_tls) {
    tls_describe_session(client->transport_ctx, *info);
  }
  return 0;
}
