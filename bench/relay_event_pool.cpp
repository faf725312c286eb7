/*
 * Serves the C++ event strings to C callers through a pointer array built once over them.
 */
#include "bench/relay_event_pool.h"

#include "bench/relay_events.h"

extern "C" const char *const *bench_relay_event_pool(size_t size, size_t *count) {
  static const std::vector<std::string> pool = bench::relay_event_pool(bench::kEventPoolSize, size);
  static const std::vector<const char *> texts = [] {
    std::vector<const char *> out;
    for (const std::string &event : pool) {
      // These pointers stay valid because pool is static and never modified afterwards.
      out.push_back(event.c_str());
    }
    return out;
  }();
  *count = texts.size();
  return texts.data();
}
