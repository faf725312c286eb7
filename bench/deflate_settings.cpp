// What the compressor's settings buy on relay JSON: for each level, window
// and memory level, the pool of relay events (relay_events.h) deflated one
// message at a time as a permessage-deflate client does (context takeover,
// a sync flush per message, the four tail bytes dropped), with the bytes
// out against the bytes in, the heap zlib holds and the CPU time per
// message. The messages are those the clients send on /sendz.
//
// bench_deflate_settings <size> <messages> [level window memlevel strategy]...
// Prints one JSON line per setting; without settings, a built-in sweep.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "bench/relay_events.h"

namespace {

struct Setting {
  int level;
  int window;
  int mem_level;
  int strategy;  // Z_DEFAULT_STRATEGY, Z_FIXED, ...
};

size_t held_bytes = 0;

voidpf counted_alloc(voidpf, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  auto *block = static_cast<size_t *>(malloc(bytes + sizeof(max_align_t)));
  *block = bytes;
  held_bytes += bytes;
  return reinterpret_cast<unsigned char *>(block) + sizeof(max_align_t);
}

void counted_free(voidpf, voidpf address) {
  auto *block = reinterpret_cast<size_t *>(static_cast<unsigned char *>(address) - sizeof(max_align_t));
  held_bytes -= *block;
  free(block);
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void measure(const std::vector<std::string> &pool, long messages, const Setting &s) {
  z_stream zs{};
  zs.zalloc = counted_alloc;
  zs.zfree = counted_free;
  if (deflateInit2(&zs, s.level, Z_DEFLATED, -s.window, s.mem_level, s.strategy) != Z_OK) {
    fprintf(stderr, "bench_deflate_settings: deflateInit2 refused the setting\n");
    exit(1);
  }
  std::vector<unsigned char> out(pool[0].size() + 64);
  size_t in_bytes = 0;
  size_t out_bytes = 0;
  const double start = cpu_seconds();
  for (long i = 0; i < messages; ++i) {
    const std::string &text = pool[static_cast<size_t>(i) % pool.size()];
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    if (deflate(&zs, Z_SYNC_FLUSH) != Z_OK || zs.avail_in != 0) {
      fprintf(stderr, "bench_deflate_settings: deflate failed\n");
      exit(1);
    }
    in_bytes += text.size();
    out_bytes += out.size() - zs.avail_out - 4;
  }
  const double seconds = cpu_seconds() - start;
  printf(
      "{\"level\": %d, \"window\": %d, \"mem_level\": %d, \"strategy\": %d, \"ratio\": %.4f, \"held_bytes\": %zu, "
      "\"us_per_msg\": %.3f}\n",
      s.level, s.window, s.mem_level, s.strategy, static_cast<double>(out_bytes) / static_cast<double>(in_bytes),
      held_bytes, seconds / static_cast<double>(messages) * 1e6);
  fflush(stdout);
  deflateEnd(&zs);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || (argc - 3) % 4 != 0) {
    fprintf(stderr, "usage: %s <size> <messages> [level window memlevel strategy]...\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> pool =
      bench::relay_event_pool(bench::kEventPoolSize, static_cast<size_t>(atol(argv[1])));
  const long messages = atol(argv[2]);
  std::vector<Setting> settings;
  for (int i = 3; i + 3 < argc; i += 4) {
    settings.push_back({atoi(argv[i]), atoi(argv[i + 1]), atoi(argv[i + 2]), atoi(argv[i + 3])});
  }
  if (settings.empty()) {
    for (int level : {1, 6}) {
      for (int window : {10, 13, 15}) {
        for (int mem_level : {4, 7, 8}) {
          settings.push_back({level, window, mem_level, Z_DEFAULT_STRATEGY});
        }
      }
    }
  }
  for (const Setting &s : settings) {
    measure(pool, messages, s);
  }
}
