// The log sink: one process-wide callback with its user data and a minimum
// level. The sink writes nothing by itself.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 5;
constexpr size_t kMessageBytes = 4096;  // at most 4095 characters and the NUL

// Any thread may install a pair or log at any time. The callback and its
// user data are written and copied under one mutex, so an emitter always
// holds a pair that was installed together, and it calls the copy it took
// once: a NULL callback is never called. The lock covers only the copy;
// formatting and the call run outside it, so a callback may make any
// logging call (the setters included) without deadlock.
//
// g_log_installed mirrors "the callback is not NULL" for the tests that
// drop a message without taking the lock: the frame reader asks per frame,
// and with no callback that must cost one atomic load. It is only a hint;
// the copied pair decides. A message begun just as a pair is installed may
// be dropped or delivered, as either order of the two calls would have it.
struct LogPair {
  nostr_log_callback_t callback;
  void *user_data;
};

std::mutex g_log_mutex;
nostr_log_callback_t g_log_callback = nullptr;  // guarded by g_log_mutex
void *g_log_user_data = nullptr;                // guarded by g_log_mutex
std::atomic<bool> g_log_installed{false};
std::atomic<int> g_log_min_level{kMinLevel};

bool may_deliver(int level) {
  return g_log_installed.load(std::memory_order_relaxed) && level >= g_log_min_level.load(std::memory_order_relaxed);
}

LogPair installed_pair() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return {g_log_callback, g_log_user_data};
}

}  // namespace

namespace nostr_ws_detail {

bool nostr_log_would_deliver(int level) noexcept {
  return may_deliver(level);
}

}  // namespace nostr_ws_detail

extern "C" {

void nostr_set_log_callback(nostr_log_callback_t callback, void *user_data) noexcept {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_callback = callback;
  g_log_user_data = user_data;
  g_log_installed.store(callback != nullptr, std::memory_order_relaxed);
}

void nostr_set_log_level(uint32_t level) noexcept {
  int clamped = kMaxLevel;
  if (level < kMinLevel) {
    clamped = kMinLevel;
  } else if (level <= kMaxLevel) {
    clamped = static_cast<int>(level);
  }
  g_log_min_level.store(clamped, std::memory_order_relaxed);
}

void nostr_log_vemitf(int level, const char *tag, const char *format, va_list args) noexcept {
  // Cheap tests first: a dropped message costs no lock and no formatting.
  if (format == nullptr || !may_deliver(level)) {
    return;
  }
  const LogPair pair = installed_pair();
  if (pair.callback == nullptr) {
    return;
  }
  char message[kMessageBytes];
  if (vsnprintf(message, sizeof message, format, args) < 0) {
    return;
  }
  message[kMessageBytes - 1] = '\0';
  pair.callback(level, tag != nullptr ? tag : "unknown", message, pair.user_data);
}

void nostr_log_emitf(int level, const char *tag, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  nostr_log_vemitf(level, tag, format, args);
  va_end(args);
}

}  // extern "C"
