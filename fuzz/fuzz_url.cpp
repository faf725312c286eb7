// Fuzz target: the URL a caller passes to nostr_ws_connect.
//
// The input (up to its first NUL) goes to ws_split_url. A refused URL must
// also be refused by nostr_ws_connect, which then never reaches the network.
// An accepted one must split into views of the caller's text that put it
// back together exactly, and the upgrade request built from its parts (as
// nostr_ws_connect builds it, sent through the fuzz transport) must have exactly its
// six lines: no byte of the URL may start a header of its own; its port is
// the one strtol reads. Nothing here ever connects anywhere.
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_support.h"

// See fuzz_handshake.cpp: the pause before the answer only costs time here.
extern "C" int usleep(useconds_t) {
  return 0;
}

namespace {

using fuzzsupport::check;

bool forbidden(unsigned char c) {
  return c <= 0x20 || c == 0x7F;
}

bool inside(std::string_view part, const std::string &text) {
  return part.empty() || (part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size());
}

void check_request(const nostr_ws_detail::UrlParts &parts) {
  const std::string host(parts.host);
  const std::string path = std::string(parts.path_needs_slash ? "/" : "").append(parts.path);
  fuzzsupport::Feed feed;  // no answer: the handshake fails after the request
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTING, host.c_str(), parts.port);
  free(client->path);
  client->path = fuzzsupport::copy_string(path.c_str());
  const int result = fuzzsupport::perform_handshake(client, "dGhlIHNhbXBsZSBub25jZQ==");
  client->state = NOSTR_WS_CLOSING;
  nostr_ws_close(client);
  fuzzsupport::end_feed(feed);
  check(result == -1, "no answer, no connection", result);

  const std::string &request = feed.client_bytes;
  if (request.empty()) {
    check(path.size() + host.size() > 3900, "only an overlong request is not sent");
    return;
  }
  const bool bracket = host.find(':') != std::string::npos;
  const std::string host_line =
      "Host: " + (bracket ? "[" + host + "]" : host) + ":" + std::to_string(parts.port) + "\r\n";
  check(request.starts_with("GET " + path + " HTTP/1.1\r\n" + host_line), "request line and Host");
  size_t lines = 0;
  for (size_t i = 0; i < request.size(); ++i) {
    const bool crlf = request[i] == '\r' && i + 1 < request.size() && request[i + 1] == '\n';
    check(crlf || (request[i] != '\r' && request[i] != '\n'), "no bare CR or LF", static_cast<long>(i));
    if (crlf) {
      ++lines;
      ++i;
    }
  }
  check(lines == 7, "six header lines and the empty line", static_cast<long>(lines));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string url(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  nostr_ws_detail::UrlParts parts{};
  const bool accepted = nostr_ws_detail::ws_split_url(url.c_str(), parts);

  bool has_forbidden = false;
  for (char c : url) {
    has_forbidden = has_forbidden || forbidden(static_cast<unsigned char>(c));
  }
  const bool tls = url.starts_with("wss://");
  const bool plain = url.starts_with("ws://");
  if (has_forbidden || !(tls || plain)) {
    check(!accepted, "refused: a forbidden byte or another scheme");
  }
  if (!accepted) {
    check(nostr_ws_connect(url.c_str()) == nullptr, "nostr_ws_connect refuses what the splitter refuses");
    return 0;
  }

  check(parts.use_tls == (tls ? 1 : 0), "scheme");
  check(inside(parts.host, url) && inside(parts.path, url), "views of the caller's text");
  check(parts.host.find_first_of("/?#") == std::string_view::npos, "host ends at / ? #");
  check(parts.path.empty() || parts.path.find_first_of("/?#") == 0, "path starts at / ? #");
  check(parts.path_needs_slash == (parts.path.empty() || parts.path.front() != '/'), "path_needs_slash");
  check(url.ends_with(parts.path), "path is the tail of the URL");

  // scheme + authority + path, with the authority made of the host and an
  // optional ":" port.
  const size_t scheme_len = tls ? 6 : 5;
  const std::string_view authority =
      std::string_view(url).substr(scheme_len, url.size() - scheme_len - parts.path.size());
  const bool bracketed = authority.starts_with('[');
  const std::string_view host_form =
      bracketed ? authority.substr(0, parts.host.size() + 2) : authority.substr(0, parts.host.size());
  check((bracketed ? std::string("[").append(parts.host).append("]") : std::string(parts.host)) == host_form,
        "host as written");
  check(!bracketed || parts.host.find(']') == std::string_view::npos, "bracketed host has no ]");
  const std::string_view after_host = authority.substr(host_form.size());
  check(after_host.empty() || after_host.front() == ':', "only a port follows the host");
  if (after_host.empty()) {
    check(parts.port == (tls ? 443 : 80), "default port", parts.port);
  } else {
    // The port is what strtol reads (saturating at the range of long),
    // converted to int.
    const std::string port_text(after_host.substr(1));
    check(parts.port == static_cast<int>(strtol(port_text.c_str(), nullptr, 10)), "port as strtol reads it",
          parts.port);
  }
  check_request(parts);
  return 0;
}
