// Connection and framing diagnostics on standard error: the switch that
// NOSTR_WS_CONNECT_DEBUG turns on, and the one way to write a line.
//
// A line is "[nostr_ws][<layer>] <event> key=value ...". Values never hold
// a space, except the free text of a field that comes last on its line
// (error=, status_line=, url=), so every line splits without doubt.
#ifndef NOSTR_WS_DIAGNOSTICS_H
#define NOSTR_WS_DIAGNOSTICS_H

#include <cstddef>
#include <string_view>

namespace nostr_ws_detail {

// 1 when diagnostics are on. Decided from the environment at the first call
// and kept for the life of the process; safe from any thread.
int ws_connect_debug_enabled();

// Writes one line when diagnostics are on: the tag, the event, a space and
// the fields that `format` makes, then a newline. The line is written under
// stderr's lock, so lines of different threads never interleave.
void ws_diag(const char *layer, const char *event, const char *format, ...) __attribute__((format(printf, 3, 4)));

// How diagnostic lines show a host.
inline const char *printable_host(const char *host) {
  return host != nullptr ? host : "(null)";
}

// Text from outside (a URL, a server's answer) made safe for one line: bytes
// below 0x20, 0x7F and above, and the backslash are written as \xNN (\\ for
// the backslash), spaces too when asked, and text beyond kMaxChars input
// bytes is cut and marked with a trailing "...".
class PrintableText {
 public:
  static constexpr size_t kMaxChars = 120;
  enum class Spaces { kKeep, kEscape };
  explicit PrintableText(std::string_view text, Spaces spaces = Spaces::kKeep);
  const char *c_str() const { return text_; }

 private:
  char text_[kMaxChars * 4 + 4];
};

// The system's text for an errno value, safe from any thread.
class ErrorText {
 public:
  explicit ErrorText(int err);
  const char *c_str() const { return text_; }

 private:
  char buf_[128];
  const char *text_;
};

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_DIAGNOSTICS_H
