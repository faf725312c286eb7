// The head of an HTTP/1.1 answer (RFC 9112 section 2): its status line and
// header lines, up to and including the empty line. One reader for every
// answer the library reads (the upgrade, a proxy's CONNECT, the relay
// information fetch), each with its own limit and its own rule for the
// bytes behind the head, and one parser of the status line.
#ifndef NOSTR_WS_HTTP_HEAD_H
#define NOSTR_WS_HTTP_HEAD_H

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace nostr_ws_detail {

// The layer the head is read from.
class HeadSource {
 public:
  // Reads what has arrived, at most into.size() bytes, waiting as the
  // layer's own rule says: the count (>= 1), 0 when the peer ended the
  // stream, -1 on failure (the source keeps why).
  virtual int read(std::span<char> into) = 0;
  // For a head that must not be read past (BytesBehind::kNotRead): copies
  // what has arrived without taking it, with read's results, ...
  virtual int peek(std::span<char>) { return -1; }
  // ... and then takes the first bytes peeked, which are read again into
  // `peeked` (the same bytes); false when they could not be taken (the
  // source keeps why). A source without the two serves kKept only.
  virtual bool take(std::span<char>) { return false; }

 protected:
  ~HeadSource() = default;
};

// What bytes a read may bring behind the head.
enum class BytesBehind {
  kKept,     // reads take what has arrived: bytes behind the head stay in the buffer after it
  kNotRead,  // only the head is taken (peek, then take): what follows stays in the layer below
};

struct HeadRules {
  size_t limit;  // the head ends within this many bytes, or is refused; at most the buffer's size
  BytesBehind behind;
  bool ends_at_nul;  // the head is searched as text ending at its first NUL byte
};

enum class HeadEnd {
  kComplete,  // the empty line arrived within the limit
  kTooLong,   // `limit` bytes held and no empty line among them
  kClosed,    // the peer ended the stream first (last_read 0)
  kFailed,    // a read failed (last_read -1; the source knows why)
};

struct HeadRead {
  HeadEnd end = HeadEnd::kFailed;
  size_t held = 0;      // bytes in the buffer: the head, and with kKept what came behind it
  size_t head_end = 0;  // with kComplete: where the empty line's CRLF CRLF begins
  int last_read = 0;    // the result of the last read (or peek)
};

// Reads an answer's head into `buf` (which holds at least rules.limit
// bytes) from `source`, following `rules`.
HeadRead read_http_head(HeadSource &source, std::span<char> buf, const HeadRules &rules);

// The first line of a head (or of any text), without its CRLF.
constexpr std::string_view http_status_line(std::string_view head) {
  return head.substr(0, head.find("\r\n"));
}

// The status code of an "HTTP/1.x NNN" line (RFC 9112 section 4: the code
// ends the line or a space follows it); nullopt when the line is no status
// line.
constexpr std::optional<int> http_status_of(std::string_view status_line) {
  constexpr std::string_view kVersion = "HTTP/1.";
  constexpr size_t kCodeEnd = kVersion.size() + 5;
  if (status_line.size() < kCodeEnd || !status_line.starts_with(kVersion) || status_line[kVersion.size() + 1] != ' ' ||
      (status_line.size() > kCodeEnd && status_line[kCodeEnd] != ' ')) {
    return std::nullopt;
  }
  int code = 0;
  for (const char c : status_line.substr(kVersion.size() + 2, 3)) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_HTTP_HEAD_H
