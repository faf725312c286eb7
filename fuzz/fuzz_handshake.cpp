// Fuzz target: the server's answer to the upgrade request.
//
// ws_perform_handshake writes its request and reads the answer through the
// fuzz transport, the answer split into pieces as the input says. Checked:
// the request is well formed; an accepted answer has the 101 status line,
// an Upgrade header and only correct Sec-WebSocket-Accept values among its
// headers, and names no extension (none is offered), and the bytes left for the frame reader are exactly those that
// followed the headers; and an answer that is plainly right is accepted
// whatever its split.
//
// Input: byte 0 is the split selector, byte 1 picks the host; the rest is
// the answer. The key is fixed, so the right Accept value is
// s3pPLMBiTxaQ9kYGzzhZRbK+xOo= (it is in the dictionary and the seeds).
#include <unistd.h>

#include <algorithm>
#include <string>

#include "fuzz/fuzz_support.h"

// The handshake pauses 100 ms before it reads the answer, so that a relay's
// first frames tend to arrive with it. With the answer served from memory,
// the pause only costs time; without this stand-in a run
// would take a tenth of a second.
extern "C" int usleep(useconds_t) {
  return 0;
}

namespace {

using fuzzsupport::check;

constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::string_view kStatusLine = "HTTP/1.1 101 Switching Protocols\r\n";
constexpr size_t kAnswerMax = 4095;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

struct HeaderFacts {
  int accept_lines = 0;
  int right_accept_lines = 0;
  bool upgrade_line = false;     // exactly "Upgrade: websocket"
  bool names_extension = false;  // a Sec-WebSocket-Extensions value that is more than commas and white space
};

HeaderFacts read_headers(std::string_view headers) {
  HeaderFacts facts;
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    if (line == "Upgrade: websocket") {
      facts.upgrade_line = true;
    }
    // One rule for every header name: white space around it is ignored.
    const size_t colon = line.find(':');
    const std::string name =
        colon == std::string_view::npos ? "" : fuzzsupport::lower_ascii(trim(line.substr(0, colon)));
    if (name == "sec-websocket-accept") {
      ++facts.accept_lines;
      facts.right_accept_lines += trim(line.substr(colon + 1)) == kAccept ? 1 : 0;
    }
    if (name == "sec-websocket-extensions" &&
        line.substr(colon + 1).find_first_not_of(", \t") != std::string_view::npos) {
      facts.names_extension = true;
    }
  }
  return facts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::Reader in{data, size};
  const uint8_t split = in.byte();
  const uint8_t host_choice = in.byte();
  static const std::string kLongHost(4000, 'h');
  const char *hosts[4] = {"relay.invalid", "::1", "127.0.0.1", kLongHost.c_str()};
  const char *host = hosts[host_choice & 3];

  fuzzsupport::Feed feed;
  feed.stream = std::string(in.rest());
  feed.split(split);
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTING, host, 7447);
  const int result = fuzzsupport::perform_handshake(client, kKey);
  check(result == 0 || result == -1, "result", result);
  // The read-ahead exists only when bytes followed the answer.
  const std::string leftover = result == 0 && client->rx_len != 0
                                   ? std::string(reinterpret_cast<const char *>(client->rx_buf), client->rx_len)
                                   : std::string();
  client->state = NOSTR_WS_CLOSING;  // closing writes no close frame
  nostr_ws_close(client);
  fuzzsupport::end_feed(feed);

  const std::string &request = feed.client_bytes;
  if (host == kLongHost.c_str()) {
    check(result == -1 && request.empty(), "a request over 4095 bytes is not sent", result);
    return 0;
  }
  const std::string host_header = std::string("Host: ") + (host[0] == ':' ? "[::1]" : host) + ":7447\r\n";
  check(request.starts_with("GET / HTTP/1.1\r\n" + host_header) && request.ends_with("\r\n\r\n") &&
            request.find("\r\nSec-WebSocket-Key: " + std::string(kKey) + "\r\n") != std::string::npos &&
            request.find("\r\n\r\n") == request.size() - 4,
        "request");

  // The answer as far as a reader that stops at the end of the headers,
  // at 4095 bytes or at a NUL byte can see it.
  const std::string_view answer(feed.stream);
  const std::string_view visible = answer.substr(0, std::min(answer.find('\0'), kAnswerMax));
  const size_t end = visible.find("\r\n\r\n");
  const bool complete = end != std::string_view::npos;
  const std::string_view headers =
      complete && end > kStatusLine.size() ? visible.substr(kStatusLine.size(), end - kStatusLine.size()) : "";
  const HeaderFacts facts = read_headers(headers);

  if (result == 0) {
    check(complete && visible.starts_with(kStatusLine), "accepted: 101 status line and end of headers");
    check(facts.accept_lines >= 1 && facts.accept_lines == facts.right_accept_lines, "accepted: Accept values",
          facts.accept_lines, facts.right_accept_lines);
    bool upgrade = false;
    for (std::string_view form :
         {"Upgrade: websocket", "upgrade: websocket", "Upgrade: WebSocket", "upgrade: WebSocket"}) {
      upgrade = upgrade || visible.substr(0, end).find(form) != std::string_view::npos;
    }
    check(upgrade, "accepted: an Upgrade header among the headers");
    check(!facts.names_extension, "accepted: no extension, since none was offered");
    const size_t frames_start = end + 4;
    check(frames_start + leftover.size() <= std::min(answer.size(), kAnswerMax), "leftover within the answer",
          static_cast<long>(leftover.size()));
    check(answer.substr(frames_start, leftover.size()) == leftover, "leftover is what followed the headers");
  }
  const bool plainly_right = complete && visible.starts_with(kStatusLine) && facts.upgrade_line &&
                             facts.accept_lines >= 1 && facts.accept_lines == facts.right_accept_lines &&
                             !facts.names_extension;
  if (plainly_right) {
    check(result == 0, "a right answer is accepted in any split", split);
  }
  return 0;
}
