// Diagnostics switch and line writer.
#include "nostr_websocket/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nostr_ws_detail {

namespace {

bool debug_requested_by_environment() {
  const char *value = getenv("NOSTR_WS_CONNECT_DEBUG");
  return value != nullptr && value[0] != '\0' && !(value[0] == '0' && value[1] == '\0');
}

}  // namespace

int ws_connect_debug_enabled() {
  // A function-local static is initialised exactly once, and threads that
  // arrive meanwhile wait for it: the environment is read once per process.
  static const bool enabled = debug_requested_by_environment();
  return enabled ? 1 : 0;
}

namespace {

// One line, written under stderr's lock so that lines of different threads
// never interleave. `at`, when given, comes first among the fields; a null
// `format` adds no more.
void write_line(const char *layer, const char *event, const Endpoint *at, const char *format, va_list *args) {
  flockfile(stderr);
  fprintf(stderr, "[nostr_ws][%s] %s ", layer, event);
  if (at != nullptr) {
    fprintf(stderr, "host=%s port=%d%s", printable_host(at->host), at->port, format != nullptr ? " " : "");
  }
  if (format != nullptr) {
    vfprintf(stderr, format, *args);
  }
  fputc('\n', stderr);
  funlockfile(stderr);
}

}  // namespace

void ws_diag(const char *layer, const char *event, const char *format, ...) {
  if (!ws_connect_debug_enabled()) {
    return;
  }
  va_list args;
  va_start(args, format);
  write_line(layer, event, nullptr, format, &args);
  va_end(args);
}

void ws_diag_at(const char *layer, const char *event, Endpoint at, const char *format, ...) {
  if (!ws_connect_debug_enabled()) {
    return;
  }
  va_list args;
  va_start(args, format);
  write_line(layer, event, &at, format, &args);
  va_end(args);
}

void ws_diag_at(const char *layer, const char *event, Endpoint at) {
  if (ws_connect_debug_enabled()) {
    write_line(layer, event, &at, nullptr, nullptr);
  }
}

void ws_vdiag_at(const char *layer, const char *event, Endpoint at, const char *format, va_list args) {
  if (ws_connect_debug_enabled()) {
    va_list copy;
    va_copy(copy, args);
    write_line(layer, event, &at, format, &copy);
    va_end(copy);
  }
}

PrintableText::PrintableText(std::string_view text, Spaces spaces) {
  const unsigned char lowest_plain = spaces == Spaces::kEscape ? 0x21 : 0x20;
  constexpr char kHex[] = "0123456789abcdef";
  char *out = text_;
  const size_t shown = text.size() < kMaxChars ? text.size() : kMaxChars;
  for (size_t i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      *out++ = '\\';
      *out++ = '\\';
    } else if (c < lowest_plain || c >= 0x7F) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = kHex[c >> 4];
      *out++ = kHex[c & 0xF];
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  if (shown < text.size()) {
    memcpy(out, "...", 3);
    out += 3;
  }
  *out = '\0';
}

ErrorText::ErrorText(int err) : buf_{}, text_(strerror_r(err, buf_, sizeof buf_)) {}

}  // namespace nostr_ws_detail
