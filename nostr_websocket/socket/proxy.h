// Proxies between the client and the relay: the proxy URL, and the SOCKS5
// (RFC 1928, RFC 1929) and HTTP CONNECT (RFC 9110 section 9.3.6) exchanges
// that turn a connected socket to the proxy into a tunnel to the relay.
//
// Credentials are kept only here and in the bytes sent to the proxy: no
// line, report or text built by this layer ever holds them.
#ifndef NOSTR_WS_PROXY_H
#define NOSTR_WS_PROXY_H

#include <string>
#include <string_view>

namespace nostr_ws_detail {

enum class ProxyKind {
  kSocks5,   // socks5://  the library resolves the relay's name
  kSocks5h,  // socks5h:// the proxy resolves it
  kHttp,     // http://    HTTP CONNECT; the proxy resolves it
};

// The credentials live here and nowhere else: the settings are never copied,
// and every byte their buffers can hold is wiped before the buffers are
// reused or freed.
struct ProxyConfig {
  ProxyConfig() = default;
  ProxyConfig(const ProxyConfig &) = delete;
  ProxyConfig &operator=(const ProxyConfig &) = delete;
  ~ProxyConfig();
  // Back to the defaults, the credentials wiped.
  void clear();

  ProxyKind kind = ProxyKind::kSocks5h;
  std::string host;  // a bracketed IPv6 literal without its brackets
  int port = 0;
  bool has_credentials = false;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
};

enum class ProxyUrlRefusal {
  kForbiddenByte,  // a space or a control character
  kScheme,         // not socks5h://, socks5:// or http://
  kCredentials,    // user:password@ malformed, a bad %XX, or too long for SOCKS5
  kHost,           // empty host or a malformed bracketed IPv6 literal
  kPort,           // missing, or outside 1..65535
  kPath,           // anything after the port but a single "/"
};

// Splits scheme://[user:password@]host:port[/]. False (with the reason in
// `why`) for a URL refused as above.
bool proxy_parse_url(std::string_view url, ProxyConfig &out, ProxyUrlRefusal &why);
const char *proxy_url_refusal_name(ProxyUrlRefusal reason);
// The reason in words, for the connect report.
const char *proxy_url_refusal_text(ProxyUrlRefusal reason);
const char *proxy_kind_name(ProxyKind kind);

// True when the proxy, not the local resolver, resolves the relay's name.
inline bool proxy_resolves_names(ProxyKind kind) {
  return kind != ProxyKind::kSocks5;
}

// Why a tunnel could not be opened.
enum class ProxyFailure {
  kNone,
  kSendFailed,           // the proxy's socket refused our bytes
  kTimeout,              // the proxy did not answer within the exchange's time
  kClosed,               // the proxy closed the connection mid-answer
  kReadFailed,           // a read error other than a timeout
  kMalformedAnswer,      // not SOCKS5 / not HTTP
  kAnswerTooLong,        // an HTTP answer past its limit
  kNoAcceptableMethod,   // SOCKS5: the proxy wants an authentication we do not offer
  kAuthRefused,          // SOCKS5 username/password refused
  kGeneralFailure,       // SOCKS5 reply 1
  kNotAllowed,           // SOCKS5 reply 2
  kNetworkUnreachable,   // SOCKS5 reply 3
  kHostUnreachable,      // SOCKS5 reply 4
  kConnectionRefused,    // SOCKS5 reply 5
  kTtlExpired,           // SOCKS5 reply 6
  kCommandNotSupported,  // SOCKS5 reply 7
  kAddressNotSupported,  // SOCKS5 reply 8
  kUnknownReply,         // SOCKS5 reply 9..255
  kHttpAuthRequired,     // HTTP 407 (or 401)
  kHttpStatus,           // any other non-2xx HTTP status
  kNameTooLong,          // a relay host of more than 255 bytes for SOCKS5
  kResolveFailed,        // socks5://: the relay's name did not resolve here
};

// What the exchange learnt; filled on failure and on success.
struct ProxyOutcome {
  ProxyFailure failure = ProxyFailure::kNone;
  int reply_code = -1;      // the SOCKS5 reply code or the HTTP status, when one arrived
  int system_error = 0;     // errno of a failed read or write, or the resolver's code
  std::string status_line;  // the HTTP answer's first line, made printable
};

// A short key for diagnostic lines, and a sentence for a person.
const char *proxy_failure_name(ProxyFailure failure);
const char *proxy_failure_text(ProxyFailure failure);

// The whole exchange, from the first byte sent to the last byte of the
// proxy's answer, ends within this time.
inline constexpr int kProxyExchangeTimeoutMs = 30000;

// Runs the exchange on `fd`, a connected socket to the proxy, asking for a
// tunnel to host:port. Reads take exactly the proxy's answer, so whatever
// the relay sends next stays in the socket. True when the tunnel is open.
bool proxy_open_tunnel(int fd, const ProxyConfig &proxy, const char *host, int port, ProxyOutcome &outcome);

// A name under .onion (RFC 7686): never handed to the local resolver.
bool is_onion_name(std::string_view host);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_PROXY_H
