/* Counts heap allocations made by the whole process, the client library's
 * included: the program that links alloc_count.c replaces malloc and its
 * relatives with counting wrappers around glibc's own allocator. */
#ifndef NOSTR_WS_BENCH_ALLOC_COUNT_H
#define NOSTR_WS_BENCH_ALLOC_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

long long bench_allocations(void);

#ifdef __cplusplus
}
#endif

#endif /* NOSTR_WS_BENCH_ALLOC_COUNT_H */
