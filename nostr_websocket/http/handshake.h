// The opening handshake (RFC 6455 section 4): the upgrade request and the
// checks on the server's answer.
#ifndef NOSTR_WS_HANDSHAKE_H
#define NOSTR_WS_HANDSHAKE_H

#include <span>

#include "nostr_websocket/nostr_websocket_tls.h"

struct nostr_ws_client;

namespace nostr_ws_detail {

struct ConnectParams;

// Handshake key: 16 random bytes in base64, 24 characters and a NUL.
void ws_make_key(char key[25]);
// Sends the upgrade request and checks the answer. 0 when accepted; bytes
// that followed the answer's headers are left in the frame read-ahead. A
// failure is recorded in params.report.
int ws_perform_handshake(nostr_ws_client *client, const char *key, const ConnectParams &params);

// Why an extra request header is refused, or null when every one may go
// into the request: a name that is not an HTTP token or names one of the
// request's own lines, a value with a control character other than a tab.
const char *ws_refused_header(std::span<const nostr_ws_header_t> headers, size_t &index);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_HANDSHAKE_H
