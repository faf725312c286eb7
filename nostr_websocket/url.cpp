// Splitting ws:// and wss:// URLs into host, port and request target.
#include <climits>

#include "nostr_websocket/url.h"

namespace nostr_ws_detail {

namespace {

struct Scheme {
  std::string_view prefix;
  int default_port;
  int use_tls;
};
constexpr Scheme kSchemes[] = {{"ws://", 80, 0}, {"wss://", 443, 1}};

// Bytes that must never reach the request line or the Host header.
constexpr bool is_forbidden(unsigned char c) {
  return c <= 0x20 || c == 0x7F;
}

constexpr long kMinPort = 1;
constexpr long kMaxPort = 65535;

// The port as strtol reads it in base 10 (one sign allowed, reading stops
// at the first other character, 0 without digits, saturating at the range
// of long). The caller tests the range before narrowing: the resolver takes
// a port modulo 65536, so 65616 would otherwise reach port 80.
long read_port(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr unsigned long long kLimit = static_cast<unsigned long long>(LONG_MAX) + 1;
  unsigned long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before the multiplication: once past 2^64 the value would wrap
    // and a twenty-digit port would read as a small one.
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
  }
  long result;
  if (negative) {
    result = value >= kLimit ? LONG_MIN : -static_cast<long>(value);
  } else {
    result = value >= kLimit ? LONG_MAX : static_cast<long>(value);
  }
  return result;
}

bool refuse(UrlRefusal *why, UrlRefusal reason) {
  if (why != nullptr) {
    *why = reason;
  }
  return false;
}

}  // namespace

const char *ws_url_refusal_name(UrlRefusal reason) {
  switch (reason) {
    case UrlRefusal::kForbiddenByte:
      return "forbidden_byte";
    case UrlRefusal::kScheme:
      return "scheme";
    case UrlRefusal::kIpv6Literal:
      return "ipv6_literal";
    case UrlRefusal::kPort:
      return "port";
  }
  return "unknown";
}

const char *ws_url_refusal_text(UrlRefusal reason) {
  switch (reason) {
    case UrlRefusal::kForbiddenByte:
      return "the URL holds a space or a control character";
    case UrlRefusal::kScheme:
      return "the URL does not start with ws:// or wss://";
    case UrlRefusal::kIpv6Literal:
      return "the URL's bracketed IPv6 address is malformed";
    case UrlRefusal::kPort:
      return "the URL's port is not a number from 1 to 65535";
  }
  return "the URL is refused";
}

bool ws_split_url(const char *url, UrlParts &out, UrlRefusal *why) {
  std::string_view text(url);
  for (char c : text) {
    if (is_forbidden(static_cast<unsigned char>(c))) {
      return refuse(why, UrlRefusal::kForbiddenByte);
    }
  }
  const Scheme *scheme = nullptr;
  for (const Scheme &candidate : kSchemes) {
    if (text.starts_with(candidate.prefix)) {
      scheme = &candidate;
      break;
    }
  }
  if (scheme == nullptr) {
    return refuse(why, UrlRefusal::kScheme);
  }
  std::string_view rest = text.substr(scheme->prefix.size());
  out.use_tls = scheme->use_tls;
  out.port = scheme->default_port;

  // The authority ends at the first "/", "?" or "#" (RFC 3986 section 3.2).
  size_t authority_end = rest.find_first_of("/?#");
  if (authority_end == std::string_view::npos) {
    authority_end = rest.size();
  }
  std::string_view authority = rest.substr(0, authority_end);
  out.path = rest.substr(authority_end);
  out.path_needs_slash = out.path.empty() || out.path.front() != '/';

  std::string_view port_text;
  bool has_port = false;
  if (authority.starts_with('[')) {
    // An IPv6 literal: "[" address "]" [":" port].
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return refuse(why, UrlRefusal::kIpv6Literal);
    }
    out.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return refuse(why, UrlRefusal::kIpv6Literal);
      }
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.find(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
  }
  if (has_port) {
    const long port = read_port(port_text);
    if (port < kMinPort || port > kMaxPort) {
      return refuse(why, UrlRefusal::kPort);
    }
    out.port = static_cast<int>(port);
  }
  return true;
}

}  // namespace nostr_ws_detail
