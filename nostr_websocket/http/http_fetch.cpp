// The HTTP/1.1 GET of http_fetch.h. Every read waits only for what is left
// of the exchange's time, every line and the whole body have a size limit,
// and an answer that breaks the framing rules is refused rather than
// guessed at.
#include "nostr_websocket/http/http_fetch.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/http/http_head.h"
#include "nostr_websocket/http/http_text.h"

namespace nostr_ws_detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kRequestBytes = 4096;
constexpr size_t kHeadBytes = 16384;  // status line and headers
constexpr size_t kChunkLineBytes = 1024;
constexpr size_t kReadBytes = 16384;  // at least kHeadBytes: the head is read into it

void report_answer(ConnectReport &report, int status, const char *text) {
  report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = status}, "%s", text);
}

// The answer's bytes as a stream: what one read brought past the point
// taken so far stays here for the next step.
class AnswerStream {
 public:
  // Without a deadline each read waits as long as the transport's own
  // limit.
  AnswerStream(const transport_ops_t &ops, transport_ctx_t &ctx, std::optional<Clock::time_point> deadline)
      : ops_(ops), ctx_(ctx), deadline_(deadline) {}

  // Reads more. >0: bytes added; 0: the server closed; -1: failed or out
  // of time (failure() says which).
  int fill() {
    // What is held moves to the front, so a line or a head that began late
    // in the buffer still has the whole buffer to end in.
    memmove(buf_, buf_ + pos_, len_ - pos_);
    len_ -= pos_;
    pos_ = 0;
    const int got = receive({buf_ + len_, sizeof buf_ - len_});
    if (got > 0) {
      len_ += static_cast<size_t>(got);
    }
    return got;
  }
  // Reads the answer's head, the first thing the stream holds: what came
  // behind it stays held, the start of the body.
  HeadRead read_head() {
    Source source(*this);
    const HeadRead head =
        read_http_head(source, buf_, {.limit = kHeadBytes, .behind = BytesBehind::kKept, .ends_at_nul = false});
    pos_ = 0;
    len_ = head.held;
    return head;
  }
  std::string_view held() const { return {buf_ + pos_, len_ - pos_}; }
  IoFailure failure() const { return out_of_time_ ? IoFailure::kTimeout : ctx_.io_failure; }
  int failure_errno() const { return ctx_.io_errno; }
  void take(size_t n) { pos_ += n; }

 private:
  class Source final : public HeadSource {
   public:
    explicit Source(AnswerStream &in) : in_(in) {}
    int read(std::span<char> into) override { return in_.receive(into); }

   private:
    AnswerStream &in_;
  };

  // One transport read into `into`, waiting only for what is left of the
  // exchange's time; without a deadline, as long as the transport's own
  // limit.
  int receive(std::span<char> into) {
    int wait_ms = 0;
    if (deadline_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
      if (left <= 0) {
        out_of_time_ = true;
        return -1;
      }
      wait_ms = left < INT_MAX ? static_cast<int>(left) : INT_MAX;
    }
    // Every caller takes or bounds what is held before it asks for more,
    // so the buffer is never full here; were it, nothing could be read.
    if (into.empty()) {
      return -1;
    }
    return ops_.recv(&ctx_, into.data(), into.size(), wait_ms);
  }

  const transport_ops_t &ops_;
  transport_ctx_t &ctx_;
  std::optional<Clock::time_point> deadline_;
  char buf_[kReadBytes];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool out_of_time_ = false;
};

// How the body ends (RFC 9112 section 6.3).
struct Framing {
  enum class Kind { kLength, kChunked, kClose };
  Kind kind = Kind::kClose;
  size_t length = 0;
};

bool parse_decimal(std::string_view digits, size_t &out) {
  if (digits.empty()) {
    return false;
  }
  size_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || value > (SIZE_MAX - 9) / 10) {
      return false;
    }
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  out = value;
  return true;
}

// The last transfer coding named decides: only chunked frames the body.
bool ends_chunked(std::string_view codings) {
  const size_t comma = codings.rfind(',');
  const std::string_view last = http_trim(comma == std::string_view::npos ? codings : codings.substr(comma + 1));
  return http_iequals(last, "chunked");
}

// Reads the header lines for the framing; false (reported) for a
// Content-Length that is not a number or disagrees with another.
bool read_framing(std::string_view headers, Framing &framing, ConnectReport &report) {
  bool have_length = false;
  bool transfer_coded = false;
  while (!headers.empty()) {
    const size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = http_trim(line.substr(colon + 1));
    if (http_iequals(name, "transfer-encoding")) {
      transfer_coded = true;
      if (ends_chunked(value)) {
        framing.kind = Framing::Kind::kChunked;
      }
    } else if (http_iequals(name, "content-length")) {
      size_t length = 0;
      if (!parse_decimal(value, length) || (have_length && length != framing.length)) {
        report_answer(report, 200, "the answer's Content-Length is not one number");
        return false;
      }
      have_length = true;
      framing.length = length;
    }
  }
  // A transfer coding overrides any Content-Length; one that is not
  // chunked leaves the close to end the body.
  if (transfer_coded) {
    if (framing.kind != Framing::Kind::kChunked) {
      framing.kind = Framing::Kind::kClose;
    }
  } else if (have_length) {
    framing.kind = Framing::Kind::kLength;
  }
  return true;
}

// `what` says where in the answer the read stopped ("before answering").
void report_read_failure(const AnswerStream &in, int got, int status, const char *what, ConnectReport &report) {
  ConnectFailure failure{.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = status};
  switch (got == 0 ? IoFailure::kEndOfStream : in.failure()) {
    case IoFailure::kEndOfStream:
      report.fail(failure, "the server closed the connection %s", what);
      return;
    case IoFailure::kTimeout:
      report.fail(failure, "the answer did not come in time (%s)", what);
      return;
    case IoFailure::kSystemError:
      failure.system_error = in.failure_errno();
      report.fail(failure, "reading the answer failed (%s): %s", what, ErrorText(failure.system_error).c_str());
      return;
    case IoFailure::kTlsFatal:
    case IoFailure::kNone:
      report.fail(failure, "reading the answer failed (%s): a TLS error", what);
      return;
  }
}

bool keep(HttpBody &body, std::string_view bytes, ConnectReport &report) {
  bool too_large = false;
  if (body.append(bytes.data(), bytes.size(), too_large)) {
    return true;
  }
  if (too_large) {
    report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = 200}, "the document is larger than %zu bytes",
                body.cap());
  } else {
    report.fail({.stage = NOSTR_WS_STAGE_RESOURCES}, "out of memory for the document");
  }
  return false;
}

// Moves exactly n bytes of the stream into the body (or drops them when
// body is null).
bool read_exact(AnswerStream &in, size_t n, HttpBody *body, ConnectReport &report, const char *what) {
  while (n > 0) {
    if (in.held().empty()) {
      if (const int got = in.fill(); got <= 0) {
        report_read_failure(in, got, 200, what, report);
        return false;
      }
    }
    const std::string_view part = in.held().substr(0, n);
    if (body != nullptr && !keep(*body, part, report)) {
      return false;
    }
    in.take(part.size());
    n -= part.size();
  }
  return true;
}

// One CRLF-ended line of at most kChunkLineBytes, without its CRLF.
bool read_line(AnswerStream &in, char (&line)[kChunkLineBytes], size_t &len, ConnectReport &report) {
  for (;;) {
    const std::string_view held = in.held();
    if (const size_t eol = held.find("\r\n"); eol != std::string_view::npos) {
      if (eol >= sizeof line) {
        break;
      }
      memcpy(line, held.data(), eol);
      len = eol;
      in.take(eol + 2);
      return true;
    }
    if (held.size() >= sizeof line) {
      break;
    }
    if (const int got = in.fill(); got <= 0) {
      report_read_failure(in, got, 200, "inside the chunked body", report);
      return false;
    }
  }
  report_answer(report, 200, "a line of the chunked body is longer than 1023 bytes");
  return false;
}

// chunk-size [; extensions] CRLF, in hex.
bool parse_chunk_size(std::string_view line, size_t &size) {
  const size_t end = line.find_first_of("; \t");
  const std::string_view digits = line.substr(0, end);
  if (digits.empty()) {
    return false;
  }
  size = 0;
  for (const char c : digits) {
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (v < 0 || size > (SIZE_MAX >> 4)) {
      return false;
    }
    size = size << 4 | static_cast<size_t>(v);
  }
  return true;
}

bool read_chunked(AnswerStream &in, HttpBody &body, ConnectReport &report) {
  char line[kChunkLineBytes];
  size_t len = 0;
  for (;;) {
    size_t size = 0;
    if (!read_line(in, line, len, report)) {
      return false;
    }
    if (!parse_chunk_size({line, len}, size)) {
      report_answer(report, 200, "a chunk size of the body is not a hex number");
      return false;
    }
    if (size == 0) {
      break;
    }
    if (size > body.cap() - body.size()) {
      report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = 200}, "the document is larger than %zu bytes",
                  body.cap());
      return false;
    }
    if (!read_exact(in, size, &body, report, "inside a chunk") || !read_line(in, line, len, report)) {
      return false;
    }
    if (len != 0) {
      report_answer(report, 200, "a chunk of the body does not end where its size says");
      return false;
    }
  }
  // Trailer fields, up to the empty line.
  do {
    if (!read_line(in, line, len, report)) {
      return false;
    }
  } while (len != 0);
  return true;
}

bool read_until_close(AnswerStream &in, HttpBody &body, ConnectReport &report) {
  for (;;) {
    if (!keep(body, in.held(), report)) {
      return false;
    }
    in.take(in.held().size());
    const int got = in.fill();
    if (got == 0) {
      return true;
    }
    if (got < 0) {
      report_read_failure(in, got, 200, "before the end of the document", report);
      return false;
    }
  }
}

// What is left of the exchange's time for one transport call, at least
// 1 ms; 0 without a deadline (the transport's own limit).
int ms_left(std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    return 0;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left < 1 ? 1 : left < INT_MAX ? static_cast<int>(left) : INT_MAX;
}

int send_request(const transport_ops_t &ops, transport_ctx_t &ctx, const HttpGet &get,
                 std::optional<Clock::time_point> deadline, ConnectReport &report) {
  // An IPv6 literal goes into the Host header in brackets (RFC 9110 section 7.2).
  const bool bracket = strchr(get.host, ':') != nullptr;
  char request[kRequestBytes];
  const int n =
      snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s%s%s:%d\r\nAccept: %s\r\nConnection: close\r\n\r\n",
               get.path, bracket ? "[" : "", get.host, bracket ? "]" : "", get.port, get.accept);
  if (n < 0 || static_cast<size_t>(n) >= sizeof request) {
    report_answer(report, 0, "the request would be longer than 4095 bytes (host and path too long)");
    return -1;
  }
  ctx.io_failure = IoFailure::kNone;
  if (ops.send(&ctx, request, static_cast<size_t>(n), ms_left(deadline)) == n) {
    return 0;
  }
  // A send that stopped short without an error of its own ran out of time
  // (the socket's, without a deadline): a server that does not read.
  switch (ctx.io_failure) {
    case IoFailure::kSystemError:
      report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .system_error = ctx.io_errno},
                  "the request could not be sent: %s", ErrorText(ctx.io_errno).c_str());
      break;
    case IoFailure::kTlsFatal:
      report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER}, "the request could not be sent: a TLS error");
      break;
    case IoFailure::kEndOfStream:
      report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER},
                  "the server closed the connection before the request was sent");
      break;
    case IoFailure::kNone:
    case IoFailure::kTimeout:
      report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER}, "the request could not be sent in time");
      break;
  }
  return -1;
}

// Reads the status line and headers; false (reported) when they do not
// arrive whole within kHeadBytes.
bool read_head(AnswerStream &in, size_t &head_end, ConnectReport &report) {
  const HeadRead head = in.read_head();
  switch (head.end) {
    case HeadEnd::kComplete:
      head_end = head.head_end;
      return true;
    case HeadEnd::kTooLong:
      report_answer(report, 0, "the answer's headers do not end within 16384 bytes");
      return false;
    case HeadEnd::kClosed:
    case HeadEnd::kFailed:
      report_read_failure(in, head.last_read, 0, "before answering", report);
      return false;
  }
  return false;
}

}  // namespace

bool HttpBody::append(const void *bytes, size_t n, bool &too_large) {
  too_large = n > cap_ - size_;
  if (too_large) {
    return false;
  }
  if (n == 0) {
    return true;  // nothing to hold, and maybe nowhere yet to put the NUL
  }
  if (size_ + n > room_) {
    size_t room = room_ == 0 ? 4096 : room_;
    while (room < size_ + n) {
      room *= 2;
    }
    room = room > cap_ ? cap_ : room;
    // One byte more than the cap, so the body can always end in a NUL.
    char *grown = static_cast<char *>(realloc(data_, room + 1));
    if (grown == nullptr) {
      return false;
    }
    data_ = grown;
    room_ = room;
  }
  memcpy(data_ + size_, bytes, n);
  size_ += n;
  data_[size_] = '\0';
  return true;
}

int http_get(const transport_ops_t &ops, transport_ctx_t &ctx, const HttpGet &get, HttpBody &body,
             ConnectReport &report) {
  std::optional<Clock::time_point> deadline;
  if (get.timeout_ms > 0) {
    deadline = Clock::now() + std::chrono::milliseconds(get.timeout_ms);
  }
  if (send_request(ops, ctx, get, deadline, report) != 0) {
    return -1;
  }
  AnswerStream in(ops, ctx, deadline);
  size_t head_end = 0;
  if (!read_head(in, head_end, report)) {
    return -1;
  }
  const std::string_view head = in.held().substr(0, head_end);
  const std::string_view status_line = http_status_line(head);
  const int status = http_status_of(status_line).value_or(0);
  if (status != 200) {
    report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = status}, "the server answered %s",
                PrintableText(status_line).c_str());
    return -1;
  }
  Framing framing;
  if (!read_framing(head.substr(status_line.size()), framing, report)) {
    return -1;
  }
  in.take(head_end + 4);
  switch (framing.kind) {
    case Framing::Kind::kLength:
      if (framing.length > body.cap()) {
        report.fail({.stage = NOSTR_WS_STAGE_HTTP_ANSWER, .http_status = 200}, "the document is larger than %zu bytes",
                    body.cap());
        return -1;
      }
      return read_exact(in, framing.length, &body, report, "before the Content-Length was reached") ? 0 : -1;
    case Framing::Kind::kChunked:
      return read_chunked(in, body, report) ? 0 : -1;
    case Framing::Kind::kClose:
      return read_until_close(in, body, report) ? 0 : -1;
  }
  return -1;
}

}  // namespace nostr_ws_detail
