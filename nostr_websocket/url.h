// Splitting ws:// and wss:// URLs into host, port and request target.
#ifndef NOSTR_WS_URL_H
#define NOSTR_WS_URL_H

#include <string_view>

namespace nostr_ws_detail {

// A ws:// or wss:// URL split into views of the caller's text.
struct UrlParts {
  std::string_view host;
  int port;
  int use_tls;
  std::string_view path;  // what follows the authority, starting at "/", "?" or "#"
  bool path_needs_slash;  // true when path is empty or starts with "?" or "#"
};
enum class UrlRefusal { kForbiddenByte, kScheme, kIpv6Literal, kPort };
// False when the URL is refused: a space or a control character anywhere
// (they could inject request lines), another scheme, a malformed bracketed
// IPv6 literal, or a port outside 1..65535. `why`, when given, gets the
// reason.
bool ws_split_url(const char *url, UrlParts &out, UrlRefusal *why = nullptr);
// The reason as diagnostic lines name it.
const char *ws_url_refusal_name(UrlRefusal reason);
// The reason in words, for the connect report.
const char *ws_url_refusal_text(UrlRefusal reason);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_URL_H
