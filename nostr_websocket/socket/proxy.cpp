// SOCKS5 and HTTP CONNECT tunnels, and the proxy URL.
#include "nostr_websocket/socket/proxy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/http/http_head.h"
#include "nostr_websocket/http/http_text.h"
#include "nostr_websocket/socket/wait.h"

namespace nostr_ws_detail {

namespace {

using Clock = std::chrono::steady_clock;

// ---- the proxy URL ------------------------------------------------------

struct ProxyScheme {
  std::string_view prefix;
  ProxyKind kind;
};
constexpr ProxyScheme kProxySchemes[] = {
    {"socks5h://", ProxyKind::kSocks5h},
    {"socks5://", ProxyKind::kSocks5},
    {"http://", ProxyKind::kHttp},
};

// RFC 1929 gives each of the two one length byte, and no room for empty ones.
constexpr size_t kSocksFieldMax = 255;

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Every byte the buffer can hold, not only the text's, since a shorter text
// may have followed a longer one. The buffer stays allocated.
void wipe_text(std::string &text) {
  text.resize(text.capacity());
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// %XX escapes let a user name or password hold ':', '@' or '/'. The text
// decodes to at most its own length: sized for that, the buffer is never
// regrown, which would free a copy of the bytes decoded so far.
bool percent_decode(std::string_view text, std::string &out) {
  wipe_text(out);
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) {
      return false;
    }
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) {
      return false;
    }
    out.push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

bool read_proxy_port(std::string_view text, int &port) {
  int value = 0;
  if (!http_digits(text, 5, value) || value < 1 || value > 65535) {
    return false;
  }
  port = value;
  return true;
}

bool refuse(ProxyUrlRefusal &why, ProxyUrlRefusal reason) {
  why = reason;
  return false;
}

bool credentials_fit(const ProxyConfig &proxy) {
  if (proxy.user.empty() || proxy.user.find('\0') != std::string::npos ||
      proxy.password.find('\0') != std::string::npos) {
    return false;
  }
  if (proxy.kind == ProxyKind::kHttp) {
    return true;
  }
  return proxy.user.size() <= kSocksFieldMax && !proxy.password.empty() && proxy.password.size() <= kSocksFieldMax;
}

bool split_credentials(std::string_view userinfo, ProxyConfig &out) {
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  if (!percent_decode(userinfo.substr(0, colon), out.user) ||
      !percent_decode(userinfo.substr(colon + 1), out.password)) {
    return false;
  }
  out.has_credentials = true;
  return credentials_fit(out);
}

// host:port, the host a name, an IPv4 address or a bracketed IPv6 literal.
bool split_host_port(std::string_view authority, ProxyConfig &out, ProxyUrlRefusal &why) {
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) {
      return refuse(why, ProxyUrlRefusal::kHost);
    }
    out.host.assign(authority.substr(1, close - 1));
    in6_addr addr{};
    if (inet_pton(AF_INET6, out.host.c_str(), &addr) != 1) {
      return refuse(why, ProxyUrlRefusal::kHost);
    }
    const std::string_view after = authority.substr(close + 1);
    if (!after.starts_with(':')) {
      return refuse(why, ProxyUrlRefusal::kPort);
    }
    port_text = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
      return refuse(why, authority.empty() ? ProxyUrlRefusal::kHost : ProxyUrlRefusal::kPort);
    }
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || host.find_first_of(":[]") != std::string_view::npos) {
      return refuse(why, ProxyUrlRefusal::kHost);
    }
    out.host.assign(host);
    port_text = authority.substr(colon + 1);
  }
  if (!read_proxy_port(port_text, out.port)) {
    return refuse(why, ProxyUrlRefusal::kPort);
  }
  return true;
}

// ---- bounded, exact socket I/O --------------------------------------------

// Every wait of the exchange ends at one deadline, so a proxy that trickles
// cannot stretch it beyond the exchange's time.
class Exchange {
 public:
  Exchange(int fd, ProxyOutcome &outcome)
      : fd_(fd), outcome_(outcome), deadline_(Clock::now() + std::chrono::milliseconds(kProxyExchangeTimeoutMs)) {}

  bool send_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
      if (!wait(Want::kWrite, ProxyFailure::kSendFailed)) {
        return false;
      }
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          continue;
        }
        return fail(ProxyFailure::kSendFailed, errno);
      }
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads exactly out.size() bytes.
  bool recv_exact(std::span<unsigned char> out) {
    while (!out.empty()) {
      const ssize_t n = recv_some(out.data(), out.size(), 0);
      if (n <= 0) {
        return false;
      }
      out = out.subspan(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads an HTTP answer's head, up to and including its empty line and
  // not one byte further: the tunnel's first bytes belong to the layer
  // above. The head goes into `buf`, which holds at least `limit` bytes.
  bool recv_http_head(std::span<char> buf, size_t limit, std::string_view &head) {
    HeadOnly source(*this);
    const HeadRead read =
        read_http_head(source, buf, {.limit = limit, .behind = BytesBehind::kNotRead, .ends_at_nul = false});
    switch (read.end) {
      case HeadEnd::kComplete:
        head = {buf.data(), read.held};
        return true;
      case HeadEnd::kTooLong:
        return fail(ProxyFailure::kAnswerTooLong, 0);
      case HeadEnd::kClosed:
      case HeadEnd::kFailed:
        return false;  // recorded by the read
    }
    return false;
  }

  bool fail(ProxyFailure failure, int system_error) {
    outcome_.failure = failure;
    outcome_.system_error = system_error;
    return false;
  }

 private:
  bool wait(Want want, ProxyFailure on_error) {
    for (;;) {
      if (Clock::now() >= deadline_) {
        return fail(ProxyFailure::kTimeout, ETIMEDOUT);
      }
      const int rc = wait_for(fd_, want, deadline_);
      if (rc > 0) {
        return true;
      }
      if (rc < 0 && errno != EINTR) {
        return fail(on_error, errno);
      }
    }
  }

  // The proxy's socket, looked at before each read, so that exactly the
  // head is taken.
  class HeadOnly final : public HeadSource {
   public:
    explicit HeadOnly(Exchange &io) : io_(io) {}
    int read(std::span<char> into) override { return static_cast<int>(io_.recv_some(into.data(), into.size(), 0)); }
    int peek(std::span<char> into) override {
      return static_cast<int>(io_.recv_some(into.data(), into.size(), MSG_PEEK));
    }
    bool take(std::span<char> peeked) override {
      return recv(io_.fd_, peeked.data(), peeked.size(), MSG_DONTWAIT) == static_cast<ssize_t>(peeked.size()) ||
             io_.fail(ProxyFailure::kReadFailed, errno);
    }

   private:
    Exchange &io_;
  };

  ssize_t recv_some(void *buf, size_t len, int flags) {
    for (;;) {
      if (!wait(Want::kRead, ProxyFailure::kReadFailed)) {
        return -1;
      }
      const ssize_t n = recv(fd_, buf, len, flags | MSG_DONTWAIT);
      if (n > 0) {
        return n;
      }
      if (n == 0) {
        fail(ProxyFailure::kClosed, 0);
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail(ProxyFailure::kReadFailed, errno);
        return -1;
      }
    }
  }

  int fd_;
  ProxyOutcome &outcome_;
  Clock::time_point deadline_;
};

// ---- SOCKS5 ---------------------------------------------------------------

constexpr unsigned char kSocksVersion = 0x05;
constexpr unsigned char kMethodNone = 0x00;
constexpr unsigned char kMethodPassword = 0x02;
constexpr unsigned char kMethodRefused = 0xFF;
constexpr unsigned char kCommandConnect = 0x01;
constexpr unsigned char kAddrIpv4 = 0x01;
constexpr unsigned char kAddrName = 0x03;
constexpr unsigned char kAddrIpv6 = 0x04;

constexpr ProxyFailure kSocksReplies[] = {
    ProxyFailure::kNone,
    ProxyFailure::kGeneralFailure,
    ProxyFailure::kNotAllowed,
    ProxyFailure::kNetworkUnreachable,
    ProxyFailure::kHostUnreachable,
    ProxyFailure::kConnectionRefused,
    ProxyFailure::kTtlExpired,
    ProxyFailure::kCommandNotSupported,
    ProxyFailure::kAddressNotSupported,
};

ProxyFailure socks_reply_failure(unsigned char rep) {
  return rep < std::size(kSocksReplies) ? kSocksReplies[rep] : ProxyFailure::kUnknownReply;
}

// RFC 1929: the user name and the password, each after its length byte.
// The request is built on the stack, the only copy of the credentials this
// exchange makes, and wiped whatever the proxy answers.
bool socks_log_in(Exchange &io, const ProxyConfig &proxy) {
  // proxy_parse_url admits 1..255 bytes each; the buffer holds no more.
  if (proxy.user.size() > kSocksFieldMax || proxy.password.size() > kSocksFieldMax) {
    return io.fail(ProxyFailure::kSendFailed, EMSGSIZE);
  }
  unsigned char login[3 + 2 * kSocksFieldMax];
  size_t size = 0;
  login[size++] = 0x01;
  for (const std::string *field : {&proxy.user, &proxy.password}) {
    login[size++] = static_cast<unsigned char>(field->size());
    memcpy(login + size, field->data(), field->size());
    size += field->size();
  }
  unsigned char status[2];
  const bool exchanged = io.send_all({login, size}) && io.recv_exact(status);
  OPENSSL_cleanse(login, size);
  if (!exchanged) {
    return false;
  }
  // The version byte of this answer is not checked: servers answer 01 or 05.
  return status[1] == 0x00 || io.fail(ProxyFailure::kAuthRefused, 0);
}

// RFC 1928 section 3 and RFC 1929.
bool socks_authenticate(Exchange &io, const ProxyConfig &proxy) {
  std::basic_string<unsigned char> greeting = {kSocksVersion, 1, kMethodNone};
  if (proxy.has_credentials) {
    greeting = {kSocksVersion, 2, kMethodNone, kMethodPassword};
  }
  unsigned char choice[2];
  if (!io.send_all(greeting) || !io.recv_exact(choice)) {
    return false;
  }
  if (choice[0] != kSocksVersion) {
    return io.fail(ProxyFailure::kMalformedAnswer, 0);
  }
  if (choice[1] == kMethodNone) {
    return true;
  }
  if (choice[1] != kMethodPassword || !proxy.has_credentials) {
    return io.fail(choice[1] == kMethodRefused || choice[1] == kMethodPassword ? ProxyFailure::kNoAcceptableMethod
                                                                               : ProxyFailure::kMalformedAnswer,
                   0);
  }
  return socks_log_in(io, proxy);
}

struct AddrinfoDeleter {
  void operator()(addrinfo *list) const { freeaddrinfo(list); }
};

// The CONNECT request's address: an address literal as an address; a name
// as a name for the proxy to resolve, or resolved here for socks5://.
bool socks_append_address(Exchange &io, const ProxyConfig &proxy, const char *host, ProxyOutcome &outcome,
                          std::basic_string<unsigned char> &request) {
  unsigned char addr[16];
  if (inet_pton(AF_INET, host, addr) == 1) {
    request.push_back(kAddrIpv4);
    request.append(addr, 4);
    return true;
  }
  if (inet_pton(AF_INET6, host, addr) == 1) {
    request.push_back(kAddrIpv6);
    request.append(addr, 16);
    return true;
  }
  if (proxy_resolves_names(proxy.kind)) {
    const size_t len = strlen(host);
    if (len == 0 || len > kSocksFieldMax) {
      return io.fail(ProxyFailure::kNameTooLong, 0);
    }
    request.push_back(kAddrName);
    request.push_back(static_cast<unsigned char>(len));
    request.append(reinterpret_cast<const unsigned char *>(host), len);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo *raw = nullptr;
  const int ret = getaddrinfo(host, nullptr, &hints, &raw);
  const std::unique_ptr<addrinfo, AddrinfoDeleter> list(raw);
  if (ret != 0 || !list) {
    outcome.failure = ProxyFailure::kResolveFailed;
    outcome.system_error = ret;
    return false;
  }
  // The resolver's first answer, as a direct connect would try first.
  if (list->ai_family == AF_INET6) {
    const auto *sa = reinterpret_cast<const sockaddr_in6 *>(list->ai_addr);
    request.push_back(kAddrIpv6);
    request.append(reinterpret_cast<const unsigned char *>(&sa->sin6_addr), 16);
  } else {
    const auto *sa = reinterpret_cast<const sockaddr_in *>(list->ai_addr);
    request.push_back(kAddrIpv4);
    request.append(reinterpret_cast<const unsigned char *>(&sa->sin_addr), 4);
  }
  return true;
}

// The reply's length depends on its own address type, so it is read in
// parts: after it, the socket holds only the relay's bytes.
bool socks_read_reply(Exchange &io, ProxyOutcome &outcome) {
  unsigned char head[2];
  if (!io.recv_exact(head)) {
    return false;
  }
  if (head[0] != kSocksVersion) {
    return io.fail(ProxyFailure::kMalformedAnswer, 0);
  }
  outcome.reply_code = head[1];
  if (head[1] != 0x00) {
    // Many proxies close right after a refusal: the rest is not awaited.
    return io.fail(socks_reply_failure(head[1]), 0);
  }
  unsigned char rsv_atyp[2];
  if (!io.recv_exact(rsv_atyp)) {
    return false;
  }
  size_t addr_len = 0;
  switch (rsv_atyp[1]) {
    case kAddrIpv4:
      addr_len = 4;
      break;
    case kAddrIpv6:
      addr_len = 16;
      break;
    case kAddrName: {
      unsigned char len = 0;
      if (!io.recv_exact({&len, 1})) {
        return false;
      }
      addr_len = len;
      break;
    }
    default:
      return io.fail(ProxyFailure::kMalformedAnswer, 0);
  }
  unsigned char bound[255 + 2];
  return io.recv_exact({bound, addr_len + 2});
}

bool socks_connect(Exchange &io, const ProxyConfig &proxy, const char *host, int port, ProxyOutcome &outcome) {
  if (!socks_authenticate(io, proxy)) {
    return false;
  }
  std::basic_string<unsigned char> request = {kSocksVersion, kCommandConnect, 0x00};
  if (!socks_append_address(io, proxy, host, outcome, request)) {
    return false;
  }
  request.push_back(static_cast<unsigned char>(port >> 8 & 0xFF));
  request.push_back(static_cast<unsigned char>(port & 0xFF));
  return io.send_all(request) && socks_read_reply(io, outcome);
}

// ---- HTTP CONNECT -----------------------------------------------------------

// A proxy's answer head may be long (a 407 carries its challenges), but not
// longer than the upgrade answer may be.
constexpr size_t kHttpHeadLimit = 4095;

constexpr std::string_view kBasicAuthorization = "Proxy-Authorization: Basic ";

constexpr size_t base64_size(size_t plain_size) {
  return 4 * ((plain_size + 2) / 3);
}

size_t basic_credentials_size(const ProxyConfig &proxy) {
  return base64_size(proxy.user.size() + 1 + proxy.password.size());
}

// user:password in base64 (RFC 7617), encoded straight into `out`, which
// has room for it and the NUL EVP_EncodeBlock writes after it. The plain
// form, the only other copy, is wiped.
void append_basic_credentials(const ProxyConfig &proxy, std::string &out) {
  std::string plain;
  plain.reserve(proxy.user.size() + 1 + proxy.password.size());
  plain.append(proxy.user).append(1, ':').append(proxy.password);
  const size_t at = out.size();
  out.resize(at + base64_size(plain.size()) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data() + at),
                                reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()));
  out.resize(at + (n > 0 ? static_cast<size_t>(n) : 0));
  wipe_text(plain);
}

// Sized before the first byte is written, so that the credentials never
// sit in a buffer that a regrowth frees. Built by appending only: GCC 12 at
// -O3 warns falsely (-Wrestrict) on "literal" + std::string.
std::string connect_request(const ProxyConfig &proxy, const char *host, int port) {
  const bool bracket = strchr(host, ':') != nullptr;
  std::string authority;
  if (bracket) {
    authority += '[';
  }
  authority += host;
  if (bracket) {
    authority += ']';
  }
  authority += ':';
  authority += std::to_string(port);
  constexpr std::string_view kMethod = "CONNECT ";
  constexpr std::string_view kHost = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kLineEnd = "\r\n";
  size_t size = kMethod.size() + authority.size() + kHost.size() + authority.size() + 2 * kLineEnd.size();
  if (proxy.has_credentials) {
    size += kBasicAuthorization.size() + basic_credentials_size(proxy) + 1 + kLineEnd.size();
  }
  std::string request;
  request.reserve(size);
  request += kMethod;
  request += authority;
  request += kHost;
  request += authority;
  request += kLineEnd;
  if (proxy.has_credentials) {
    request += kBasicAuthorization;
    append_basic_credentials(proxy, request);
    request += kLineEnd;
  }
  request += kLineEnd;
  return request;
}

bool http_connect(Exchange &io, const ProxyConfig &proxy, const char *host, int port, ProxyOutcome &outcome) {
  std::string request = connect_request(proxy, host, port);
  const bool sent = io.send_all({reinterpret_cast<const unsigned char *>(request.data()), request.size()});
  wipe_text(request);
  char buf[kHttpHeadLimit];
  std::string_view head;
  if (!sent || !io.recv_http_head(buf, kHttpHeadLimit, head)) {
    return false;
  }
  const std::string_view line = http_status_line(head);
  outcome.status_line = PrintableText(line).c_str();
  const std::optional<int> status_code = http_status_of(line);
  if (!status_code) {
    return io.fail(ProxyFailure::kMalformedAnswer, 0);
  }
  const int status = *status_code;
  outcome.reply_code = status;
  if (status >= 200 && status <= 299) {
    return true;
  }
  // Some proxies answer a CONNECT with wrong credentials with 401.
  return io.fail(status == 407 || status == 401 ? ProxyFailure::kHttpAuthRequired : ProxyFailure::kHttpStatus, 0);
}

struct FailureText {
  ProxyFailure failure;
  const char *name;
  const char *text;
};
constexpr FailureText kFailureTexts[] = {
    {ProxyFailure::kNone, "none", "the proxy opened the tunnel"},
    {ProxyFailure::kSendFailed, "send_failed", "the request could not be sent to the proxy"},
    {ProxyFailure::kTimeout, "timeout", "the proxy did not answer in time"},
    {ProxyFailure::kClosed, "closed", "the proxy closed the connection before its answer was complete"},
    {ProxyFailure::kReadFailed, "read_failed", "the proxy's answer could not be read"},
    {ProxyFailure::kMalformedAnswer, "malformed_answer", "the proxy's answer is not in its protocol"},
    {ProxyFailure::kAnswerTooLong, "answer_too_long", "the proxy's answer is too long"},
    {ProxyFailure::kNoAcceptableMethod, "no_acceptable_method",
     "the proxy accepts none of the offered authentication methods (does it need a user name and password?)"},
    {ProxyFailure::kAuthRefused, "auth_refused", "the proxy refused the user name and password"},
    {ProxyFailure::kGeneralFailure, "general_failure", "the proxy reported a general failure"},
    {ProxyFailure::kNotAllowed, "not_allowed", "the proxy's rules do not allow this connection"},
    {ProxyFailure::kNetworkUnreachable, "network_unreachable", "the proxy cannot reach the relay's network"},
    {ProxyFailure::kHostUnreachable, "host_unreachable",
     "the proxy cannot reach the relay's host (for Tor: the .onion service may be offline)"},
    {ProxyFailure::kConnectionRefused, "connection_refused", "the relay's host refused the proxy's connection"},
    {ProxyFailure::kTtlExpired, "ttl_expired", "the proxy's connection to the relay timed out (TTL expired)"},
    {ProxyFailure::kCommandNotSupported, "command_not_supported", "the proxy does not support CONNECT"},
    {ProxyFailure::kAddressNotSupported, "address_not_supported",
     "the proxy does not support this kind of address (try socks5h:// or socks5://)"},
    {ProxyFailure::kUnknownReply, "unknown_reply", "the proxy answered with an unknown reply code"},
    {ProxyFailure::kHttpAuthRequired, "auth_required", "the proxy requires authentication or refused the credentials"},
    {ProxyFailure::kHttpStatus, "http_status", "the proxy refused the tunnel"},
    {ProxyFailure::kNameTooLong, "name_too_long", "the relay's host name is too long for SOCKS5 (255 bytes at most)"},
    {ProxyFailure::kResolveFailed, "resolve_failed", "the relay's host name did not resolve (socks5:// resolves here)"},
};

const FailureText &failure_entry(ProxyFailure failure) {
  for (const FailureText &entry : kFailureTexts) {
    if (entry.failure == failure) {
      return entry;
    }
  }
  return kFailureTexts[0];
}

}  // namespace

ProxyConfig::~ProxyConfig() {
  wipe_text(user);
  wipe_text(password);
}

void ProxyConfig::clear() {
  kind = ProxyKind::kSocks5h;
  host.clear();
  port = 0;
  has_credentials = false;
  wipe_text(user);
  wipe_text(password);
}

bool proxy_parse_url(std::string_view url, ProxyConfig &out, ProxyUrlRefusal &why) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) {
      return refuse(why, ProxyUrlRefusal::kForbiddenByte);
    }
  }
  const ProxyScheme *scheme = nullptr;
  for (const ProxyScheme &candidate : kProxySchemes) {
    if (url.size() >= candidate.prefix.size() &&
        http_iequals(url.substr(0, candidate.prefix.size()), candidate.prefix)) {
      scheme = &candidate;
      break;
    }
  }
  if (scheme == nullptr) {
    return refuse(why, ProxyUrlRefusal::kScheme);
  }
  out.clear();
  out.kind = scheme->kind;
  std::string_view rest = url.substr(scheme->prefix.size());
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos) {
    if (slash + 1 != rest.size()) {
      return refuse(why, ProxyUrlRefusal::kPath);
    }
    rest.remove_suffix(1);
  }
  // The last '@' ends the user information: a password may hold '@' only
  // as %40, but a stray one is better read as part of the credentials than
  // sent to a host of that name.
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (!split_credentials(rest.substr(0, at), out)) {
      out.clear();
      return refuse(why, ProxyUrlRefusal::kCredentials);
    }
    rest = rest.substr(at + 1);
  }
  if (!split_host_port(rest, out, why)) {
    out.clear();
    return false;
  }
  return true;
}

const char *proxy_url_refusal_name(ProxyUrlRefusal reason) {
  switch (reason) {
    case ProxyUrlRefusal::kForbiddenByte:
      return "forbidden_byte";
    case ProxyUrlRefusal::kScheme:
      return "scheme";
    case ProxyUrlRefusal::kCredentials:
      return "credentials";
    case ProxyUrlRefusal::kHost:
      return "host";
    case ProxyUrlRefusal::kPort:
      return "port";
    case ProxyUrlRefusal::kPath:
      return "path";
  }
  return "unknown";
}

const char *proxy_url_refusal_text(ProxyUrlRefusal reason) {
  switch (reason) {
    case ProxyUrlRefusal::kForbiddenByte:
      return "it holds a space or a control character";
    case ProxyUrlRefusal::kScheme:
      return "the scheme is not socks5h://, socks5:// or http://";
    case ProxyUrlRefusal::kCredentials:
      return "user:password@ is malformed (SOCKS5 needs 1 to 255 bytes for each)";
    case ProxyUrlRefusal::kHost:
      return "the host is empty or malformed";
    case ProxyUrlRefusal::kPort:
      return "the port is missing or not in 1..65535";
    case ProxyUrlRefusal::kPath:
      return "only a \"/\" may follow the port";
  }
  return "unknown";
}

const char *proxy_kind_name(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::kSocks5:
      return "socks5";
    case ProxyKind::kSocks5h:
      return "socks5h";
    case ProxyKind::kHttp:
      return "http";
  }
  return "unknown";
}

const char *proxy_failure_name(ProxyFailure failure) {
  return failure_entry(failure).name;
}

const char *proxy_failure_text(ProxyFailure failure) {
  return failure_entry(failure).text;
}

bool proxy_open_tunnel(int fd, const ProxyConfig &proxy, const char *host, int port, ProxyOutcome &outcome) {
  outcome = ProxyOutcome{};
  Exchange io(fd, outcome);
  if (proxy.kind == ProxyKind::kHttp) {
    return http_connect(io, proxy, host, port, outcome);
  }
  return socks_connect(io, proxy, host, port, outcome);
}

bool is_onion_name(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);  // the absolute form names the same host
  }
  constexpr std::string_view kOnion = "onion";
  if (host.size() < kOnion.size() || !http_iequals(host.substr(host.size() - kOnion.size()), kOnion)) {
    return false;
  }
  return host.size() == kOnion.size() || host[host.size() - kOnion.size() - 1] == '.';
}

}  // namespace nostr_ws_detail
