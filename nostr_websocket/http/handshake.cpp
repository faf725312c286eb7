// The HTTP/1.1 upgrade handshake (RFC 6455 section 4.1).
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <openssl/evp.h>

#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/http/handshake.h"
#include "nostr_websocket/http/http_head.h"
#include "nostr_websocket/http/http_text.h"
#include "nostr_websocket/socket/wait.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/frame_reader.h"
#include "nostr_websocket/ws/permessage_deflate.h"

namespace nostr_ws_detail {

namespace {

constexpr char base64_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kHandshakeBytes = 4096;  // request and answer: 4095 bytes and a NUL
constexpr auto kPauseBeforeAnswer = std::chrono::milliseconds(100);
constexpr std::string_view kStatusLine = "HTTP/1.1 101 Switching Protocols\r\n";
constexpr std::string_view kUpgradeForms[] = {"Upgrade: websocket", "upgrade: websocket", "Upgrade: WebSocket",
                                              "upgrade: WebSocket"};
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAcceptHeader = "sec-websocket-accept";
constexpr std::string_view kEndOfHeaders = "\r\n\r\n";

// Standard base64 with padding; `out` gets 4 * ceil(n / 3) characters and a NUL.
void base64_encode(std::span<const unsigned char> in, char *out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = unsigned{in[i]} << 16 | unsigned{in[i + 1]} << 8 | in[i + 2];
    *out++ = base64_chars[v >> 18 & 63];
    *out++ = base64_chars[v >> 12 & 63];
    *out++ = base64_chars[v >> 6 & 63];
    *out++ = base64_chars[v & 63];
  }
  if (size_t left = in.size() - i; left > 0) {
    unsigned v = unsigned{in[i]} << 16 | (left == 2 ? unsigned{in[i + 1]} << 8 : 0u);
    *out++ = base64_chars[v >> 18 & 63];
    *out++ = base64_chars[v >> 12 & 63];
    *out++ = left == 2 ? base64_chars[v >> 6 & 63] : '=';
    *out++ = '=';
  }
  *out = '\0';
}

// base64(SHA-1(key + GUID)): the value the server must echo.
bool expected_accept(const char *key, char out[29]) {
  char joined[64];
  int n = snprintf(joined, sizeof joined, "%s%.*s", key, static_cast<int>(kAcceptGuid.size()), kAcceptGuid.data());
  if (n <= 0 || static_cast<size_t>(n) >= sizeof joined) {
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(joined, static_cast<size_t>(n), digest, &digest_len, EVP_sha1(), nullptr) != 1 || digest_len != 20) {
    return false;
  }
  base64_encode({digest, digest_len}, out);
  return true;
}

struct AcceptCheck {
  enum class Result { kMatch, kMissing, kMismatch };
  Result result;
  std::string_view wrong_value;  // the first value that differs (kMismatch)
};

// Every Sec-WebSocket-Accept header (the name is case-insensitive) must
// carry the expected value, and there must be one.
AcceptCheck check_accept(std::string_view headers, std::string_view expected) {
  bool seen = false;
  while (!headers.empty()) {
    const std::optional<std::string_view> value = http_header_value(http_next_line(headers), kAcceptHeader);
    if (!value) {
      continue;
    }
    if (*value != expected) {
      return {AcceptCheck::Result::kMismatch, *value};
    }
    seen = true;
  }
  return {seen ? AcceptCheck::Result::kMatch : AcceptCheck::Result::kMissing, {}};
}

int format_request(const nostr_ws_client *client, const char *key, const ConnectParams &params,
                   char (&request)[kHandshakeBytes]) {
  // An IPv6 literal goes into the Host header in brackets (RFC 7230 section 5.4).
  const bool bracket = strchr(client->host, ':') != nullptr;
  const std::string_view offer = params.offer_deflate ? kDeflateOfferLine : std::string_view{};
  int len = snprintf(request, sizeof request,
                     "GET %s HTTP/1.1\r\nHost: %s%s%s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n%.*s",
                     client->path, bracket ? "[" : "", client->host, bracket ? "]" : "", client->port, key,
                     static_cast<int>(offer.size()), offer.data());
  for (const nostr_ws_header_t &header : params.extra_headers) {
    if (len < 0 || static_cast<size_t>(len) >= sizeof request) {
      return len;
    }
    const int more =
        snprintf(request + len, sizeof request - static_cast<size_t>(len), "%s: %s\r\n", header.name, header.value);
    len = more < 0 ? more : len + more;
  }
  if (len < 0 || static_cast<size_t>(len) >= sizeof request) {
    return len;
  }
  const int end = snprintf(request + len, sizeof request - static_cast<size_t>(len), "\r\n");
  return end < 0 ? end : len + end;
}

// RFC 9110 section 5.6.2.
bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// The lines the request writes itself; another copy would contradict them.
constexpr std::string_view kOwnHeaders[] = {
    "host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version", "sec-websocket-extensions"};

const char *header_refusal(const nostr_ws_header_t &header) {
  if (header.name == nullptr || header.value == nullptr) {
    return "null";
  }
  const std::string_view name(header.name);
  if (name.empty()) {
    return "empty_name";
  }
  for (char c : name) {
    if (!is_token_char(static_cast<unsigned char>(c))) {
      return "name_not_token";
    }
  }
  for (std::string_view own : kOwnHeaders) {
    if (http_iequals(name, own)) {
      return "fixed_line";
    }
  }
  for (const char *v = header.value; *v != '\0'; ++v) {
    const auto c = static_cast<unsigned char>(*v);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return "control_in_value";
    }
  }
  return nullptr;
}

// The server ended the connection (or reset it) before its answer was
// whole: what a TLS server does with a plain request.
bool peer_went_away(const transport_ctx_t &ctx, int got) {
  if (got == 0 || ctx.io_failure == IoFailure::kEndOfStream) {
    return true;
  }
  return ctx.io_failure == IoFailure::kSystemError && (ctx.io_errno == ECONNRESET || ctx.io_errno == EPIPE);
}

const char *closed_without_answer(bool tls) {
  return tls ? "the server closed without answering" : "the server closed without answering (a wss:// port?)";
}

// Why a read of the answer failed, in words: its time ran out, or the error.
class AnswerReadFailure {
 public:
  AnswerReadFailure(const transport_ctx_t &ctx, int timeout_ms) {
    if (ctx.io_failure == IoFailure::kTimeout) {
      snprintf(text_, sizeof text_, "no upgrade answer within %d ms", timeout_ms);
    } else if (ctx.io_failure == IoFailure::kSystemError) {
      system_error_ = ctx.io_errno;
      snprintf(text_, sizeof text_, "reading the upgrade answer failed: %s", ErrorText(ctx.io_errno).c_str());
    } else if (ctx.io_failure == IoFailure::kTlsFatal) {
      snprintf(text_, sizeof text_, "reading the upgrade answer failed: a TLS error");
    } else {
      snprintf(text_, sizeof text_, "reading the upgrade answer failed");
    }
  }
  const char *c_str() const { return text_; }
  int system_error() const { return system_error_; }

 private:
  char text_[192];
  int system_error_ = 0;
};

// The upgrade answer is read through the connection's transport, each read
// waiting up to the handle's timeout.
class TransportSource final : public HeadSource {
 public:
  explicit TransportSource(nostr_ws_client &client) : client_(client) {}
  int read(std::span<char> into) override {
    return client_.transport->recv(&client_.transport_ctx, into.data(), into.size(), client_.timeout_ms);
  }

 private:
  nostr_ws_client &client_;
};

constexpr HeadRules kAnswerRules = {.limit = kHandshakeBytes - 1, .behind = BytesBehind::kKept, .ends_at_nul = true};

void report_upgrade_failure(const ConnectParams &params, const char *text, int system_error = 0) {
  params.report->fail({.stage = NOSTR_WS_STAGE_UPGRADE, .system_error = system_error}, "%s", text);
}

// The answer did not arrive whole: the server went away, or a read failed.
void report_unread_answer(const nostr_ws_client &client, const ConnectParams &params, const HeadRead &read) {
  const transport_ctx_t &ctx = client.transport_ctx;
  if (peer_went_away(ctx, read.last_read)) {
    const char *why = closed_without_answer(client.use_tls != 0);
    ws_diag_at("connect", "handshake_failed", client, "reason=closed_before_answer held=%zu error=%s", read.held, why);
    report_upgrade_failure(params, why, ctx.io_failure == IoFailure::kSystemError ? ctx.io_errno : 0);
    return;
  }
  const AnswerReadFailure why(ctx, client.timeout_ms);
  ws_diag_at("connect", "handshake_failed", client, "reason=answer_read_failed held=%zu timeout_ms=%d error=%s",
             read.held, client.timeout_ms, why.c_str());
  report_upgrade_failure(params, why.c_str(), why.system_error());
}

}  // namespace

const char *ws_refused_header(std::span<const nostr_ws_header_t> headers, size_t &index) {
  for (index = 0; index < headers.size(); ++index) {
    if (const char *why = header_refusal(headers[index]); why != nullptr) {
      return why;
    }
  }
  return nullptr;
}

void ws_make_key(char key[25]) {
  unsigned char nonce[16];
  ws_random_bytes(nonce, sizeof nonce);
  base64_encode(nonce, key);
}

// Each failure writes one diagnostic line: "handshake_failed" when the
// exchange itself failed, "upgrade_refused" when an answer arrived whole but
// does not accept the upgrade.
int ws_perform_handshake(nostr_ws_client *client, const char *key, const ConnectParams &params) {
  char request[kHandshakeBytes];
  int request_len = format_request(client, key, params, request);
  if (request_len < 0 || static_cast<size_t>(request_len) >= sizeof request) {
    ws_diag_at("connect", "handshake_failed", *client, "reason=request_too_long bytes=%d limit=%zu", request_len,
               sizeof request - 1);
    report_upgrade_failure(params, "the upgrade request would be longer than 4095 bytes (host and path too long)");
    return -1;
  }
  transport_ctx_t *ctx = &client->transport_ctx;
  if (int sent = client->transport->send(ctx, request, static_cast<size_t>(request_len), 0); sent != request_len) {
    const int err = errno;
    ws_diag_at("connect", "handshake_failed", *client, "reason=request_not_sent sent=%d bytes=%d", sent, request_len);
    report_upgrade_failure(params, "the upgrade request could not be sent", err);
    return -1;
  }
  wait_until(deadline_in(kPauseBeforeAnswer));

  // Read until the end of the headers, or until 4095 bytes are held. The
  // searches stop at the first NUL held, as text searches do. Frames that
  // arrive behind the head are kept: they start the frame stream.
  char answer[kHandshakeBytes];
  TransportSource source(*client);
  const HeadRead read = read_http_head(source, {answer, sizeof answer - 1}, kAnswerRules);
  const size_t held = read.held;
  answer[held] = '\0';
  if (read.end == HeadEnd::kClosed || read.end == HeadEnd::kFailed) {
    report_unread_answer(*client, params, read);
    return -1;
  }
  // Without the empty line the frame stream's first byte is unknown, so an
  // unterminated answer is refused rather than read on as frames.
  if (read.end == HeadEnd::kTooLong) {
    ws_diag_at("connect", "handshake_failed", *client, "reason=answer_too_long held=%zu", held);
    report_upgrade_failure(params, "the upgrade answer's headers do not end within 4095 bytes");
    return -1;
  }
  const std::string_view text(answer);  // up to the first NUL
  if (!text.starts_with(kStatusLine)) {
    const std::string_view status_line = http_status_line({answer, held});
    const PrintableText shown(status_line);
    ws_diag_at("connect", "upgrade_refused", *client, "reason=status status_line=%s", shown.c_str());
    params.report->fail({.stage = NOSTR_WS_STAGE_UPGRADE, .http_status = http_status_of(status_line).value_or(0)},
                        "the server refused the upgrade: %s", shown.c_str());
    return -1;
  }
  // Only the headers count: frames that came in the same read may hold
  // any text.
  const size_t headers_end = read.head_end;
  bool upgrade_found = false;
  for (std::string_view form : kUpgradeForms) {
    if (text.substr(0, headers_end).find(form) != std::string_view::npos) {
      upgrade_found = true;
      break;
    }
  }
  if (!upgrade_found) {
    ws_diag_at("connect", "upgrade_refused", *client, "reason=no_upgrade_header");
    params.report->fail({.stage = NOSTR_WS_STAGE_UPGRADE, .http_status = 101},
                        "the upgrade answer has no \"Upgrade: websocket\" header");
    return -1;
  }
  char accept[29];
  const std::string_view headers = headers_end > kStatusLine.size()
                                       ? text.substr(kStatusLine.size(), headers_end - kStatusLine.size())
                                       : std::string_view{};
  if (!expected_accept(key, accept)) {
    ws_diag_at("connect", "handshake_failed", *client, "reason=accept_not_computed");
    params.report->fail({.stage = NOSTR_WS_STAGE_RESOURCES}, "the expected Sec-WebSocket-Accept could not be computed");
    return -1;
  }
  if (const AcceptCheck check = check_accept(headers, accept); check.result != AcceptCheck::Result::kMatch) {
    if (check.result == AcceptCheck::Result::kMissing) {
      ws_diag_at("connect", "upgrade_refused", *client, "reason=no_accept_header expected=%s", accept);
    } else {
      ws_diag_at("connect", "upgrade_refused", *client, "reason=wrong_accept expected=%s got=%s", accept,
                 PrintableText(check.wrong_value).c_str());
    }
    params.report->fail({.stage = NOSTR_WS_STAGE_UPGRADE, .http_status = 101},
                        check.result == AcceptCheck::Result::kMissing
                            ? "the upgrade answer has no Sec-WebSocket-Accept header"
                            : "the upgrade answer's Sec-WebSocket-Accept does not match the key sent");
    return -1;
  }
  // Checked without an offer too: an extension the client never offered
  // fails the connection (RFC 6455 section 4.1).
  if (ws_accept_extensions(client, headers, params) != 0) {
    return -1;
  }

  // Whatever followed the headers in the same read is the start of the
  // frame stream (a relay may send its AUTH challenge right away).
  const size_t frame_start = headers_end + kEndOfHeaders.size();
  const size_t leftover = held - frame_start;
  client->rx_pos = 0;
  client->rx_len = 0;
  if (leftover != 0) {
    const size_t cap = leftover > kRxInitial ? leftover : kRxInitial;
    if (!rx_reserve(client, cap)) {
      ws_diag("connect", "out_of_memory", "bytes=%zu", cap);
      params.report->fail({.stage = NOSTR_WS_STAGE_RESOURCES}, "out of memory (%zu bytes)", cap);
      return -1;
    }
    memcpy(client->rx_buf, answer + frame_start, leftover);
    client->rx_len = leftover;
  }
  return 0;
}

}  // namespace nostr_ws_detail
