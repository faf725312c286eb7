/* The relay events of relay_events.h for the C client. */
#ifndef NOSTR_WS_BENCH_RELAY_EVENT_POOL_H
#define NOSTR_WS_BENCH_RELAY_EVENT_POOL_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The pool of NUL-terminated events of exactly `size` bytes that the
 * loopback server expects on /sendz, in order; *count is how many. Made at
 * the first call and kept until the process ends (later calls get that
 * pool, whatever their size). */
const char *const *bench_relay_event_pool(size_t size, size_t *count);

#ifdef __cplusplus
}
#endif

#endif /* NOSTR_WS_BENCH_RELAY_EVENT_POOL_H */
