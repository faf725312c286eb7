// Connection and framing diagnostics on standard error: the switch that
// NOSTR_WS_CONNECT_DEBUG turns on, and the one way to write a line (with
// the connection's host and port first, for a line about one connection).
//
// A line is "[nostr_ws][<layer>] <event> key=value ...". Values never hold
// a space, except the free text of a field that comes last on its line
// (error=, status_line=, url=), so every line splits without doubt.
#ifndef NOSTR_WS_DIAGNOSTICS_H
#define NOSTR_WS_DIAGNOSTICS_H

#include <concepts>
#include <cstdarg>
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

// Anything that names the far end of a connection by `host` and `port`:
// the handle, a connect's parameters, the TCP walk's peer.
template <typename Holder>
concept HoldsEndpoint = requires(const Holder &holder) {
  { holder.host } -> std::convertible_to<const char *>;
  { holder.port } -> std::convertible_to<int>;
};

// The host and port that a line about one connection begins with.
struct Endpoint {
  template <HoldsEndpoint Holder>
  Endpoint(const Holder &holder) : host(holder.host), port(holder.port) {}  // implicit: call sites pass the holder
  const char *host;
  int port;
};

// ws_diag for a line about one connection: the fields begin with
// "host=<host> port=<port>", then those that `format` makes, if any.
void ws_diag_at(const char *layer, const char *event, Endpoint at, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void ws_diag_at(const char *layer, const char *event, Endpoint at);
// ws_diag_at with the fields' arguments in `args`, for a helper of a layer
// that writes lines of its own with the same fields.
void ws_vdiag_at(const char *layer, const char *event, Endpoint at, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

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
