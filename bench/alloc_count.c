/* Symbols in the executable come before libc's, so every malloc of the
 * process, in shared libraries too, lands here first. */
#include "bench/alloc_count.h"

#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *ptr, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *ptr);

/* The project builds with hidden visibility; these must be seen by the
 * shared libraries, so they are exported explicitly. */
#define EXPORTED __attribute__((visibility("default")))

#ifdef NOSTR_WS_BENCH_NO_ALLOC_COUNT
/* Sanitizer builds own the allocator: nothing is counted. */
EXPORTED long long bench_allocations(void) {
  return -1;
}
#else

static atomic_llong allocations;

EXPORTED long long bench_allocations(void) {
  return atomic_load_explicit(&allocations, memory_order_relaxed);
}

static void count_one(void) {
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
}

EXPORTED void *malloc(size_t size) {
  count_one();
  return __libc_malloc(size);
}

EXPORTED void *calloc(size_t count, size_t size) {
  count_one();
  return __libc_calloc(count, size);
}

EXPORTED void *realloc(void *ptr, size_t size) {
  count_one();
  return __libc_realloc(ptr, size);
}

EXPORTED void *aligned_alloc(size_t alignment, size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}

EXPORTED void *memalign(size_t alignment, size_t size) {
  count_one();
  return __libc_memalign(alignment, size);
}

EXPORTED int posix_memalign(void **out, size_t alignment, size_t size) {
  count_one();
  void *p = __libc_memalign(alignment, size);
  if (p == NULL) {
    return 12; /* ENOMEM */
  }
  *out = p;
  return 0;
}

EXPORTED void free(void *ptr) {
  __libc_free(ptr);
}

#endif
