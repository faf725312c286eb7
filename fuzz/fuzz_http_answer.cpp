// Fuzz target: a server's answer to the relay information request.
//
// http_get writes its GET and reads the answer through the fuzz transport,
// split into pieces as the input says. Two modes:
//   - raw: the answer is the input. Checked: a body is handed back only for
//     a "200" status line, never over the cap, and when the head names no
//     framing the body is exactly what followed it;
//   - framed: the input's bytes become the body of a well-formed answer
//     (Content-Length, or chunked with chunk sizes from the input, with
//     extensions and a trailer), which must come back byte for byte
//     whatever the split, or be refused only for passing the cap.
// Always checked: the request is the exact GET. Then the same bytes, in
// the same split, go straight to the head reader under the rules of each of
// its callers (the upgrade, the proxy, the fetch), which must find exactly
// the first end of the head within the limit, hold exactly the stream's
// first bytes, and, when it may not read past the head, take nothing
// behind it.
//
// Input: byte 0 the split selector, byte 1 the mode and the cap, byte 2 the
// chunk size; the rest is the answer (raw) or the body (framed).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "nostr_websocket/http/http_fetch.h"
#include "nostr_websocket/http/http_head.h"

namespace {

using fuzzsupport::check;
using fuzzsupport::fail;
using namespace nostr_ws_detail;

constexpr std::string_view kRequest =
    "GET /info HTTP/1.1\r\nHost: relay.invalid:80\r\nAccept: application/nostr+json\r\nConnection: close\r\n\r\n";

std::string chunked(std::string_view body, size_t chunk) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view part = body.substr(at, chunk);
    snprintf(size, sizeof size, at % 2 ? "%zX;ext=1\r\n" : "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  return out + "0\r\nX-Trailer: t\r\n\r\n";
}

// The stream in pieces, one piece (or what is left of it) per read or
// peek, as a socket fed one piece at a time would hold it; the end of the
// pieces ends the stream.
class PieceSource final : public HeadSource {
 public:
  PieceSource(std::string_view stream, const std::vector<size_t> &sizes) : stream_(stream), sizes_(sizes) {}
  int read(std::span<char> into) override {
    const int n = peek(into);
    if (n > 0) {
      consume(static_cast<size_t>(n));
    }
    return n;
  }
  int peek(std::span<char> into) override {
    if (piece_ == sizes_.size()) {
      return 0;
    }
    const size_t n = std::min(into.size(), sizes_[piece_] - in_piece_);
    memcpy(into.data(), stream_.data() + taken_, n);
    return static_cast<int>(n);
  }
  bool take(std::span<char> peeked) override {
    check(peeked.size() <= sizes_[piece_] - in_piece_, "take more than was peeked");
    check(std::string_view(peeked.data(), peeked.size()) == stream_.substr(taken_, peeked.size()), "take's bytes");
    consume(peeked.size());
    return true;
  }
  size_t taken() const { return taken_; }

 private:
  void consume(size_t n) {
    taken_ += n;
    in_piece_ += n;
    if (in_piece_ == sizes_[piece_]) {
      ++piece_;
      in_piece_ = 0;
    }
  }
  std::string_view stream_;
  const std::vector<size_t> &sizes_;
  size_t piece_ = 0;
  size_t in_piece_ = 0;
  size_t taken_ = 0;
};

void check_head_reader(std::string_view stream, uint8_t selector, const HeadRules &rules) {
  std::vector<size_t> sizes;
  fuzzsupport::split_sizes(stream.size(), selector, sizes);
  PieceSource source(stream, sizes);
  std::vector<char> buf(rules.limit);
  const HeadRead read = read_http_head(source, buf, rules);

  // An independent reading: the head ends at the first CRLF CRLF of the
  // text (up to its first NUL, under that rule), when all of it lies
  // within the limit.
  std::string_view text = stream;
  if (rules.ends_at_nul) {
    text = text.substr(0, text.find('\0'));
  }
  const size_t end = text.find("\r\n\r\n");
  const bool within = end != std::string_view::npos && end + 4 <= rules.limit;
  check(read.held <= rules.limit, "held over the limit", static_cast<long>(read.held));
  check(std::string_view(buf.data(), read.held) == stream.substr(0, read.held), "held bytes");
  check(source.taken() == read.held, "bytes taken from the source", static_cast<long>(source.taken()),
        static_cast<long>(read.held));
  switch (read.end) {
    case HeadEnd::kComplete:
      check(within && read.head_end == end, "the end of the head", static_cast<long>(read.head_end));
      if (rules.behind == BytesBehind::kNotRead) {
        check(read.held == end + 4, "nothing read behind the head", static_cast<long>(read.held));
      }
      break;
    case HeadEnd::kTooLong:
      check(!within && read.held == rules.limit && stream.size() >= rules.limit, "too long");
      break;
    case HeadEnd::kClosed:
      check(!within && read.held == stream.size() && stream.size() < rules.limit, "closed",
            static_cast<long>(read.held));
      break;
    case HeadEnd::kFailed:
      fail("a read from memory failed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::Reader in{data, size};
  const uint8_t selector = in.byte();
  const uint8_t mode = in.byte();
  const size_t chunk = in.byte() + 1;
  const std::string_view rest = in.rest();
  const bool framed = (mode & 1) != 0;
  const bool by_length = (mode & 2) != 0;
  const size_t cap = size_t{16} << (mode >> 2 & 15);

  static fuzzsupport::Feed feed;
  feed.reset();
  if (!framed) {
    feed.stream.assign(rest);
  } else if (by_length) {
    feed.stream = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n" + std::string(rest);
  } else {
    feed.stream = chunked(rest, chunk);
  }
  feed.split(selector);
  fuzzsupport::current_feed = &feed;

  transport_ctx_t ctx;
  transport_ctx_clear(ctx);
  ConnectReport report(nullptr);
  HttpBody body(cap);
  // The deadline is on the real clock, and the transport never waits: a
  // bound a run can reach would only make a run on a loaded machine fail
  // the checks at random. This one keeps the deadline's code in the run.
  constexpr int kNeverReachedMs = 3600 * 1000;
  const HttpGet get{.host = "relay.invalid",
                    .port = 80,
                    .path = "/info",
                    .accept = "application/nostr+json",
                    .timeout_ms = kNeverReachedMs};
  const int result = http_get(fuzzsupport::kFeedTransport, ctx, get, body, report);

  check(feed.client_bytes == kRequest, "request bytes");
  for (const HeadRules &rules : {HeadRules{.limit = 4095, .behind = BytesBehind::kKept, .ends_at_nul = true},
                                 HeadRules{.limit = 4095, .behind = BytesBehind::kNotRead, .ends_at_nul = false},
                                 HeadRules{.limit = 16384, .behind = BytesBehind::kKept, .ends_at_nul = false}}) {
    check_head_reader(feed.stream, selector, rules);
  }
  check(result == 0 || report.failed(), "a failure is reported");
  check(body.size() <= cap, "body over the cap", static_cast<long>(body.size()), static_cast<long>(cap));
  if (framed) {
    if (rest.size() <= cap) {
      check(result == 0, "a well-formed answer is accepted");
      check(std::string_view(body.data() != nullptr ? body.data() : "", body.size()) == rest, "body bytes");
    } else {
      check(result != 0, "a body over the cap is refused");
    }
    return 0;
  }
  if (result != 0) {
    return 0;
  }
  const std::string_view answer = feed.stream;
  check(answer.starts_with("HTTP/1.") && answer.size() > 13 && answer.substr(8, 4) == " 200" &&
            (answer[12] == ' ' || answer.substr(12, 2) == "\r\n"),
        "status 200");
  const size_t head_end = answer.find("\r\n\r\n");
  check(head_end != std::string_view::npos, "a head");
  const std::string head = fuzzsupport::lower_ascii(answer.substr(0, head_end));
  if (head.find("content-length") == std::string::npos && head.find("transfer-encoding") == std::string::npos) {
    check(std::string_view(body.data() != nullptr ? body.data() : "", body.size()) == answer.substr(head_end + 4),
          "a close-delimited body is what followed the head");
  }
  return 0;
}
