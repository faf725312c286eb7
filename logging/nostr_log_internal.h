// What the library asks of the log sink besides emitting.
#ifndef NOSTR_LOG_INTERNAL_H
#define NOSTR_LOG_INTERNAL_H

namespace nostr_ws_detail {

// True when a message at `level` would reach a callback, so that callers
// can skip preparing a message that would be dropped.
bool nostr_log_would_deliver(int level) noexcept;

}  // namespace nostr_ws_detail

#endif  // NOSTR_LOG_INTERNAL_H
