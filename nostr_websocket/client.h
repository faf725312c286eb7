// The connection record behind nostr_ws_client_t: what one connection
// holds from nostr_ws_connect to nostr_ws_close. Callers only ever hold a
// pointer to it. Nothing here is exported from the shared library (hidden
// visibility); the layers' own declarations live in namespace
// nostr_ws_detail, so the static library cannot collide with a user's own
// tcp_/tls_/ws_ names.
#ifndef NOSTR_WS_CLIENT_H
#define NOSTR_WS_CLIENT_H

#include <cstddef>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/transport.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/message_receive.h"

namespace nostr_ws_detail {
class PerMessageDeflate;
}

// The connection record. Callers only ever hold a pointer to it.
struct nostr_ws_client {
  int state;
  char *host;  // owned; "::1" for a bracketed IPv6 literal
  int port;
  char *path;  // owned request target, "/" when the URL has none
  int use_tls;
  int timeout_ms;  // per read of the handshake answer
  const nostr_ws_detail::transport_ops_t *transport;
  nostr_ws_detail::transport_ctx_t transport_ctx;
  nostr_ws_detail::ConnectTimings timings;  // of the connect that made the handle

  // Frame reader read-ahead: bytes rx_buf[rx_pos, rx_len) are stream bytes
  // not yet consumed. The handshake leaves here whatever followed the 101
  // answer in the same read. Allocated when a read needs it, grown while
  // reads fill it, given back when a receive found the stream idle.
  unsigned char *rx_buf;
  size_t rx_cap;
  size_t rx_pos;
  size_t rx_len;
  // Set while the last frame header announced a large payload: large
  // messages are coming, so the read-ahead reads only about what a header
  // needs, and the next payload too goes straight into its place instead
  // of being copied out of the read-ahead.
  int rx_large_frames;
  // Between receive calls: in step, inside a compressed message an
  // earlier call left, or lost for good.
  nostr_ws_detail::ReadSide read_side;
  // Every text handed back is checked as UTF-8 first (check_utf8).
  bool check_utf8;
  // Compression was negotiated (set beside pmd) or check_utf8 is set: the
  // receive takes its frames through its out-of-line path, so the plain one
  // tests one flag.
  bool read_extended;

  // Masking keys, drawn from the CSPRNG in batches.
  size_t mask_pool_pos;  // kMaskPoolBytes means empty
  unsigned char mask_pool[nostr_ws_detail::kMaskPoolBytes];

  // permessage-deflate: the state exists only when the request offered it
  // and the server accepted it.
  nostr_ws_detail::PerMessageDeflate *pmd;

  // Set when a frame's send failed after part of it may have left: every
  // later frame would be read as the rest of that one, so none is written.
  int tx_out_of_step;
  // NOSTR_WS_FAILURE_* of the last call that failed.
  int last_failure;
  // Outgoing frame, built whole so that it goes out in one send: as large
  // as the largest frame of the 16-bit length form sent since the stream
  // was last idle (at most kTxBufferBytes), null before.
  unsigned char *tx_buf;
  size_t tx_cap;
};

namespace nostr_ws_detail {

// Records why a call on the handle failed; returns the call's result.
inline int failed_call(nostr_ws_client *client, int cause, int result) {
  client->last_failure = cause;
  return result;
}

// The cause that the failure of the transport's last send or recv stands for.
int failure_of_transport(const transport_ctx_t &ctx);
// The cause of a side of the stream losing its place: the transport's when
// the connection is gone underneath (end of stream, a failed socket call, a
// fatal TLS error), `out_of_step` otherwise. Callers clear io_failure before
// the call, so that only its own transport failures count.
int failure_of_lost_stream(const transport_ctx_t &ctx, int out_of_step);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_CLIENT_H
