// Fuzz target: a proxy's answer, hostile or not.
//
// The first byte picks the protocol (SOCKS5 by name or by address, with or
// without credentials, or HTTP CONNECT); the rest is everything the proxy
// sends, after which it ends the stream. The exchange runs over a socket
// pair, so it reads through the same calls as over TCP. It must end (the
// end of the stream ends every wait), succeed exactly when an independent
// reading of the answer says so, and on success leave in the socket exactly
// the bytes after the answer: the relay's, never to be lost or taken.
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "nostr_websocket/socket/proxy.h"

namespace {

using fuzzsupport::check;
using nostr_ws_detail::ProxyKind;

// Where a good SOCKS5 answer ends, or nullopt when it is refused.
std::optional<size_t> socks_answer_end(std::string_view a, bool credentials) {
  size_t pos = 0;
  auto take = [&](size_t n) -> std::optional<std::string_view> {
    if (a.size() - pos < n) {
      return std::nullopt;
    }
    const std::string_view part = a.substr(pos, n);
    pos += n;
    return part;
  };
  const auto method = take(2);
  if (!method || (*method)[0] != 5) {
    return std::nullopt;
  }
  if ((*method)[1] == 2 && credentials) {
    const auto status = take(2);
    if (!status || (*status)[1] != 0) {
      return std::nullopt;
    }
  } else if ((*method)[1] != 0) {
    return std::nullopt;
  }
  const auto head = take(4);
  if (!head || (*head)[0] != 5 || (*head)[1] != 0) {
    return std::nullopt;
  }
  size_t addr = 0;
  switch ((*head)[3]) {
    case 1:
      addr = 4;
      break;
    case 4:
      addr = 16;
      break;
    case 3: {
      const auto len = take(1);
      if (!len) {
        return std::nullopt;
      }
      addr = static_cast<unsigned char>((*len)[0]);
      break;
    }
    default:
      return std::nullopt;
  }
  if (!take(addr + 2)) {
    return std::nullopt;
  }
  return pos;
}

// Where a 2xx HTTP answer's head ends, or nullopt when it is refused.
std::optional<size_t> http_answer_end(std::string_view a) {
  const size_t end = a.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > 4095) {
    return std::nullopt;
  }
  const std::string_view line = a.substr(0, a.find("\r\n"));
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' || line[9] != '2' || line[10] < '0' ||
      line[10] > '9' || line[11] < '0' || line[11] > '9' || (line.size() > 12 && line[12] != ' ')) {
    return std::nullopt;
  }
  return end + 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > 16384) {
    return 0;
  }
  const uint8_t mode = data[0] % 5;
  const std::string_view answer(reinterpret_cast<const char *>(data + 1), size - 1);
  nostr_ws_detail::ProxyConfig proxy;
  proxy.kind = mode == 4 ? ProxyKind::kHttp : mode >= 2 ? ProxyKind::kSocks5 : ProxyKind::kSocks5h;
  proxy.host = "127.0.0.1";
  proxy.port = 1080;
  proxy.has_credentials = mode % 2 == 1;
  proxy.user = "alice";
  proxy.password = "s3cret";
  // socks5:// with an address literal: nothing is resolved.
  const char *target = proxy.kind == ProxyKind::kSocks5 ? "127.0.0.1" : "relay.example";

  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  check(write(fds[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()), "answer written");
  shutdown(fds[1], SHUT_WR);

  nostr_ws_detail::ProxyOutcome outcome;
  const bool open = nostr_ws_detail::proxy_open_tunnel(fds[0], proxy, target, 443, outcome);
  const std::optional<size_t> end =
      proxy.kind == ProxyKind::kHttp ? http_answer_end(answer) : socks_answer_end(answer, proxy.has_credentials);
  check(open == end.has_value(), "the tunnel opens exactly for a good answer", open, static_cast<long>(size));
  check(open == (outcome.failure == nostr_ws_detail::ProxyFailure::kNone), "failure recorded");
  for (char c : outcome.status_line) {
    check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "status line printable");
  }
  if (open) {
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) {
      rest.append(buf, static_cast<size_t>(n));
    }
    check(rest == answer.substr(*end), "the bytes after the answer stay in the socket", static_cast<long>(rest.size()),
          static_cast<long>(answer.size() - *end));
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
