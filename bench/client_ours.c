/* The library under test, through its public C API only.
 *
 * client_ours <recv|recvz|recvev|send|sendz|connect> <ws|wss> <host> <port> <count> <size>
 * (recvz, sendz: connected with compression offered; sendz sends the relay
 * events of relay_events.h, recvev receives them). With NOSTR_WS_BENCH_PROXY
 * set to a proxy URL, every connect goes through that proxy; with
 * NOSTR_WS_BENCH_UTF8=1 every text received is checked as UTF-8
 * (check_utf8). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "bench/alloc_count.h"
#include "bench/relay_event_pool.h"
#include "nostr_websocket/nostr_websocket_tls.h"

enum { kReceiveCapacity = 262144, kTimeoutMs = 5000 };

static double now_seconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The peak resident set in KiB. VmHWM starts afresh at exec, unlike
 * getrusage's ru_maxrss, which keeps the launcher's peak. */
static long peak_rss_kb(void) {
  FILE *f = fopen("/proc/self/status", "r");
  long kb = -1;
  char line[256];
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kb = atol(line + 6);
    }
  }
  if (f != NULL) {
    fclose(f);
  }
  return kb;
}

static double cpu_seconds(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void print_result(double seconds, long messages, long long bytes, long long allocations, double cpu_s) {
  printf(
      "{\"seconds\": %.6f, \"messages\": %ld, \"bytes\": %lld, \"rss_kb\": %ld, \"allocs\": %lld, \"cpu_s\": %.6f}\n",
      seconds, messages, bytes, peak_rss_kb(), allocations, cpu_s);
}

static int fail(const char *what, long at) {
  fprintf(stderr, "client_ours: %s (message %ld)\n", what, at);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s <recv|recvz|recvev|send|sendz|connect> <ws|wss> <host> <port> <count> <size>\n",
            argv[0]);
    return 2;
  }
  const char *mode = argv[1];
  const long n = atol(argv[5]);
  const long size = atol(argv[6]);
  char url[512];
  if (strcmp(mode, "connect") == 0) {
    snprintf(url, sizeof url, "%s://%s:%s/connect", argv[2], argv[3], argv[4]);
  } else {
    snprintf(url, sizeof url, "%s://%s:%s/%s?n=%ld&size=%ld", argv[2], argv[3], argv[4], mode, n, size);
  }

  const char *proxy = getenv("NOSTR_WS_BENCH_PROXY");
  nostr_ws_options_t options;
  memset(&options, 0, sizeof options);
  options.size = sizeof options;
  options.proxy = proxy != NULL && proxy[0] != '\0' ? proxy : NULL;
  const char *utf8 = getenv("NOSTR_WS_BENCH_UTF8");
  options.check_utf8 = utf8 != NULL && utf8[0] != '\0' && strcmp(utf8, "0") != 0;
  nostr_ws_connect_report_t report;
  memset(&report, 0, sizeof report);
  report.size = sizeof report;
  options.report = &report;
  if (strcmp(mode, "connect") == 0) {
    const double start = now_seconds();
    for (long i = 0; i < n; ++i) {
      nostr_ws_client_t *c =
          options.proxy != NULL ? nostr_ws_connect_with_options(url, &options) : nostr_ws_connect(url);
      if (c == NULL) {
        fprintf(stderr, "client_ours: %s: %s\n", nostr_ws_stage_name(report.stage), report.text);
        return fail("connect failed", i);
      }
      nostr_ws_close(c);
    }
    print_result(now_seconds() - start, n, 0, -1, -1);
    return 0;
  }

  /* Room for the largest message of the growth table as well. */
  const size_t capacity = (size_t)size + 1 > kReceiveCapacity ? (size_t)size + 1 : kReceiveCapacity;
  char *buffer = malloc(capacity);
  options.compression = strcmp(mode, "recvz") == 0 || strcmp(mode, "sendz") == 0;
  nostr_ws_client_t *c = nostr_ws_connect_with_options(url, &options);
  if (c == NULL || buffer == NULL) {
    return fail("connect failed", 0);
  }
  if (options.compression && nostr_ws_is_compressed(c) != 1) {
    return fail("compression not negotiated", 0);
  }
  long long bytes = 0;
  double seconds;
  long long allocations;
  double cpu_before;
  /* The same idle between connect and timed phase as every other client
   * (bench_common.h, settle). */
  usleep(100000);
  cpu_before = cpu_seconds();
  if (strcmp(mode, "recv") == 0 || strcmp(mode, "recvz") == 0 || strcmp(mode, "recvev") == 0) {
    const long long before = bench_allocations();
    const double start = now_seconds();
    if (nostr_ws_send_text(c, "go") != 0) {
      return fail("request for the stream not sent", 0);
    }
    for (long i = 0; i < n; ++i) {
      int got = nostr_ws_receive(c, buffer, capacity, kTimeoutMs);
      if (got != size) {
        return fail("receive failed", i);
      }
      bytes += got;
    }
    seconds = now_seconds() - start;
    allocations = bench_allocations() - before;
  } else {
    /* send: one text of 'x' bytes; sendz: the relay events the server
     * checks the messages against. */
    char *text = malloc((size_t)size + 1);
    memset(text, 'x', (size_t)size);
    text[size] = '\0';
    const char *const *texts = (const char *const *)&text;
    size_t count = 1;
    if (strcmp(mode, "sendz") == 0) {
      texts = bench_relay_event_pool((size_t)size, &count);
    }
    const long long before = bench_allocations();
    const double start = now_seconds();
    for (long i = 0; i < n; ++i) {
      if (nostr_ws_send_text(c, texts[(size_t)i % count]) != 0) {
        return fail("send failed", i);
      }
      bytes += size;
    }
    allocations = bench_allocations() - before;
    if (nostr_ws_receive(c, buffer, capacity, kTimeoutMs) != 4 || memcmp(buffer, "done", 4) != 0) {
      return fail("no answer after sending, or the server did not take the messages", n);
    }
    seconds = now_seconds() - start;
    free(text);
  }
  const double cpu = cpu_seconds() - cpu_before;
  nostr_ws_close(c);
  free(buffer);
  print_result(seconds, n, bytes, allocations, cpu);
  return 0;
}
