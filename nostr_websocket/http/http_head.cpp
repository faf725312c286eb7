// The head reader of http_head.h.
#include "nostr_websocket/http/http_head.h"

#include <algorithm>
#include <cstring>

namespace nostr_ws_detail {

namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// A peek looks at no more than this at a time: a head is short, and what
// follows it is not ours to copy.
constexpr size_t kPeekBytes = 1024;

// Where the empty line begins in held, searching from `from` (the bytes
// before it were searched already, but for the three that may start the
// end); npos when it has not arrived.
size_t find_end(std::string_view held, size_t from, bool ends_at_nul) {
  if (ends_at_nul) {
    held = held.substr(0, strnlen(held.data(), held.size()));
  }
  from = from >= 3 ? from - 3 : 0;
  return from > held.size() ? std::string_view::npos : held.find(kEndOfHead, from);
}

HeadRead read_keeping_behind(HeadSource &source, std::span<char> buf, const HeadRules &rules) {
  HeadRead out;
  while (out.held < rules.limit) {
    const int got = source.read(buf.subspan(out.held, rules.limit - out.held));
    out.last_read = got;
    if (got <= 0) {
      out.end = got == 0 ? HeadEnd::kClosed : HeadEnd::kFailed;
      return out;
    }
    const size_t searched = out.held;
    out.held += static_cast<size_t>(got);
    if (const size_t end = find_end({buf.data(), out.held}, searched, rules.ends_at_nul);
        end != std::string_view::npos) {
      out.end = HeadEnd::kComplete;
      out.head_end = end;
      return out;
    }
  }
  out.end = HeadEnd::kTooLong;
  return out;
}

// Each read first looks at what has arrived and takes only the bytes up to
// the end of the head.
HeadRead read_head_only(HeadSource &source, std::span<char> buf, const HeadRules &rules) {
  HeadRead out;
  while (out.held < rules.limit) {
    const size_t want = std::min(kPeekBytes, rules.limit - out.held);
    const int got = source.peek(buf.subspan(out.held, want));
    out.last_read = got;
    if (got <= 0) {
      out.end = got == 0 ? HeadEnd::kClosed : HeadEnd::kFailed;
      return out;
    }
    const size_t searched = out.held;
    const size_t end = find_end({buf.data(), out.held + static_cast<size_t>(got)}, searched, rules.ends_at_nul);
    const size_t take = end == std::string_view::npos ? static_cast<size_t>(got) : end + kEndOfHead.size() - searched;
    out.held += take;
    if (!source.take(buf.subspan(searched, take))) {
      out.end = HeadEnd::kFailed;
      return out;
    }
    if (end != std::string_view::npos) {
      out.end = HeadEnd::kComplete;
      out.head_end = end;
      return out;
    }
  }
  out.end = HeadEnd::kTooLong;
  return out;
}

}  // namespace

HeadRead read_http_head(HeadSource &source, std::span<char> buf, const HeadRules &rules) {
  HeadRules bounded = rules;
  bounded.limit = std::min(rules.limit, buf.size());
  return rules.behind == BytesBehind::kKept ? read_keeping_behind(source, buf, bounded)
                                            : read_head_only(source, buf, bounded);
}

}  // namespace nostr_ws_detail
