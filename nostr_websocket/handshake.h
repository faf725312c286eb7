// The opening handshake (RFC 6455 section 4): the upgrade request and the
// checks on the server's answer.
#ifndef NOSTR_WS_HANDSHAKE_H
#define NOSTR_WS_HANDSHAKE_H

struct nostr_ws_client;

namespace nostr_ws_detail {

struct ConnectParams;

// Handshake key: 16 random bytes in base64, 24 characters and a NUL.
void ws_make_key(char key[25]);
// Sends the upgrade request and checks the answer. 0 when accepted; bytes
// that followed the answer's headers are left in the frame read-ahead. A
// failure is recorded in params.report.
int ws_perform_handshake(nostr_ws_client *client, const char *key, const ConnectParams &params);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_HANDSHAKE_H
