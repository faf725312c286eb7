// The log sink: one process-wide callback with its user data and a minimum
// level. The sink writes nothing by itself.
#include <cstdarg>
#include <cstdio>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

constexpr int kMinLevel = 1;
constexpr int kMaxLevel = 5;
constexpr size_t kMessageBytes = 4096;  // at most 4095 characters and the NUL

nostr_log_callback_t g_log_callback = nullptr;
void *g_log_user_data = nullptr;
int g_log_min_level = kMinLevel;

}  // namespace

namespace nostr_ws_detail {

bool nostr_log_would_deliver(int level) noexcept {
  return g_log_callback != nullptr && level >= g_log_min_level;
}

}  // namespace nostr_ws_detail

extern "C" {

void nostr_set_log_callback(nostr_log_callback_t callback, void *user_data) noexcept {
  g_log_callback = callback;
  g_log_user_data = user_data;
}

void nostr_set_log_level(uint32_t level) noexcept {
  if (level < kMinLevel) {
    g_log_min_level = kMinLevel;
  } else if (level > kMaxLevel) {
    g_log_min_level = kMaxLevel;
  } else {
    g_log_min_level = static_cast<int>(level);
  }
}

void nostr_log_vemitf(int level, const char *tag, const char *format, va_list args) noexcept {
  // Three cheap tests first: a dropped message costs no formatting.
  if (g_log_callback == nullptr || format == nullptr || level < g_log_min_level) {
    return;
  }
  char message[kMessageBytes];
  if (vsnprintf(message, sizeof message, format, args) < 0) {
    return;
  }
  message[kMessageBytes - 1] = '\0';
  g_log_callback(level, tag != nullptr ? tag : "unknown", message, g_log_user_data);
}

void nostr_log_emitf(int level, const char *tag, const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  nostr_log_vemitf(level, tag, format, args);
  va_end(args);
}

}  // extern "C"
