// Why the last failed call on a handle failed.
#include "nostr_websocket/client.h"

namespace nostr_ws_detail {

int failure_of_transport(const transport_ctx_t &ctx) {
  switch (ctx.io_failure) {
    case IoFailure::kTimeout:
      return NOSTR_WS_FAILURE_TIMEOUT;
    case IoFailure::kEndOfStream:
      return NOSTR_WS_FAILURE_END_OF_STREAM;
    case IoFailure::kTlsFatal:
      return NOSTR_WS_FAILURE_TLS_FATAL;
    // A system error and no recorded failure share the general cause below, so the result is never
    // the one named "none".
    case IoFailure::kSystemError:
    case IoFailure::kNone:
      break;
  }
  return NOSTR_WS_FAILURE_CONNECTION_ERROR;
}

int failure_of_lost_stream(const transport_ctx_t &ctx, int out_of_step) {
  switch (ctx.io_failure) {
    case IoFailure::kEndOfStream:
    case IoFailure::kSystemError:
    case IoFailure::kTlsFatal:
      return failure_of_transport(ctx);
    // A timeout does not mean the connection is gone: one that strikes in the middle of a frame
    // yields `out_of_step`, not NOSTR_WS_FAILURE_TIMEOUT.
    case IoFailure::kNone:
    case IoFailure::kTimeout:
      break;
  }
  return out_of_step;
}

}  // namespace nostr_ws_detail

extern "C" {

int nostr_ws_last_failure(const nostr_ws_client_t *client) noexcept {
  return client != nullptr ? client->last_failure : -1;
}

const char *nostr_ws_failure_name(int cause) noexcept {
  // Indexed by the cause's value, which the public header keeps dense.
  static constexpr const char *kNames[] = {
      "none",
      "timeout",
      "end_of_stream",
      "connection_error",
      "close_received",
      "read_out_of_step",
      "write_out_of_step",
      "tls_fatal",
      "message_too_large",
      "refused_frame",
      "invalid_call",
      "invalid_utf8",
  };
  // Checks the count only: 12 names need the last cause to be 11. Two names in swapped places
  // would still compile.
  static_assert(sizeof kNames / sizeof kNames[0] == NOSTR_WS_FAILURE_INVALID_UTF8 + 1);
  // The -1 that nostr_ws_last_failure gives for a null handle ends here as "unknown" instead of
  // indexing before the table.
  if (cause < 0 || cause > NOSTR_WS_FAILURE_INVALID_UTF8) {
    return "unknown";
  }
  return kNames[cause];
}

}  // extern "C"
