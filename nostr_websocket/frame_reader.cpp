// The frame reader (RFC 6455 section 5.2) and nostr_ws_receive.
//
// Stream bytes go through the handle's read-ahead: one transport read
// usually brings many small frames, which are then parsed from memory. The
// payload of a large frame is read straight into the caller's buffer. Every
// transport read waits up to the call's timeout.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/frame.h"
#include "nostr_websocket/permessage_deflate.h"

namespace nostr_ws_detail {

namespace {

constexpr int kMinDrainTimeoutMs = 5000;
// A payload remainder at least this long is read into the caller's buffer
// directly instead of through the read-ahead. Below it, a read through the
// read-ahead, which may bring the frames behind the payload as well, is
// cheaper than the copy it costs; above it the copy dominates.
constexpr size_t kDirectReadMin = kRxCapacity / 4;
constexpr char kPongMarker[] = "__PONG__";
constexpr size_t kPongMarkerLen = sizeof kPongMarker - 1;
constexpr size_t kMaxControlPayload = 125;  // RFC 6455 section 5.5

struct Frame {
  int opcode;
  bool fin;
  bool rsv1;  // on a message's first frame: compressed (RFC 7692), when negotiated
  bool masked;
  unsigned char key[4];
  uint64_t len;
  unsigned char *payload;  // where the payload was put
};

enum class FrameResult {
  ok,         // payload in place
  inflated,   // payload handed to the inflater (a compressed message)
  failed,     // read failure; diagnostic written
  oversized,  // payload longer than the room; drained, stream still in step
};

// Opcodes 0x8 to 0xF are control frames (RFC 6455 section 5.5): they may
// come between the fragments of a message.
bool is_control(int opcode) {
  return opcode >= kOpClose;
}

size_t rx_available(const nostr_ws_client *c) {
  return c->rx_len - c->rx_pos;
}

// The outcome of the last transport read that failed.
struct ReadFailure {
  int got;
  int err;
};

// Reads until at least `need` unconsumed bytes are held.
bool rx_ensure(nostr_ws_client *c, size_t need, int timeout_ms, ReadFailure &failure) {
  while (rx_available(c) < need) {
    // Move the unconsumed bytes (never more than a partial header) to the front.
    const size_t held = rx_available(c);
    memmove(c->rx_buf, c->rx_buf + c->rx_pos, held);
    c->rx_pos = 0;
    c->rx_len = held;
    int got = c->transport->recv(&c->transport_ctx, c->rx_buf + held, kRxCapacity - held, timeout_ms);
    if (got <= 0) {
      failure = {got, errno};
      return false;
    }
    c->rx_len += static_cast<size_t>(got);
  }
  return true;
}

size_t rx_take(nostr_ws_client *c, unsigned char *dest, size_t want) {
  size_t n = rx_available(c) < want ? rx_available(c) : want;
  memcpy(dest, c->rx_buf + c->rx_pos, n);
  c->rx_pos += n;
  return n;
}

uint64_t read_be(const unsigned char *p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v << 8 | p[i];
  }
  return v;
}

void lose_step(nostr_ws_client *c) {
  c->rx_out_of_step = 1;
}

void header_failed(nostr_ws_client *c, const char *event, int timeout_ms, const ReadFailure &failure) {
  ws_diag("frame", event, "host=%s port=%d timeout_ms=%d errno=%d", printable_host(c->host), c->port, timeout_ms,
          failure.err);
  lose_step(c);
}

// Discards a payload that does not fit, through the read-ahead, so memory
// does not grow with the frame. Each read waits at least 5 s.
FrameResult drain_payload(nostr_ws_client *c, uint64_t len, size_t room, int timeout_ms) {
  const int drain_timeout = timeout_ms < kMinDrainTimeoutMs ? kMinDrainTimeoutMs : timeout_ms;
  ws_diag("frame", "payload_too_large", "host=%s port=%d frame_len=%llu buffer_cap=%zu drain_timeout_ms=%d",
          printable_host(c->host), c->port, static_cast<unsigned long long>(len), room, drain_timeout);
  uint64_t remaining = len;
  for (;;) {
    const uint64_t held = rx_available(c);
    const uint64_t n = held < remaining ? held : remaining;
    c->rx_pos += static_cast<size_t>(n);
    remaining -= n;
    if (remaining == 0) {
      return FrameResult::oversized;
    }
    ReadFailure failure{};
    if (!rx_ensure(c, 1, drain_timeout, failure)) {
      ws_diag("frame", "discard_read_failed", "host=%s port=%d got=%d drain_timeout_ms=%d errno=%d remaining=%llu",
              printable_host(c->host), c->port, failure.got, drain_timeout, failure.err,
              static_cast<unsigned long long>(remaining));
      lose_step(c);
      return FrameResult::failed;
    }
  }
}

FrameResult read_payload(nostr_ws_client *c, unsigned char *dest, size_t len, int timeout_ms) {
  size_t done = rx_take(c, dest, len);
  while (done < len) {
    const size_t remaining = len - done;
    ReadFailure failure{};
    if (remaining >= kDirectReadMin) {
      int got = c->transport->recv(&c->transport_ctx, dest + done, remaining, timeout_ms);
      if (got > 0) {
        done += static_cast<size_t>(got);
        continue;
      }
      failure = {got, errno};
    } else if (rx_ensure(c, 1, timeout_ms, failure)) {
      done += rx_take(c, dest + done, remaining);
      continue;
    }
    ws_diag("frame", "payload_read_failed", "host=%s port=%d got=%d need_remaining=%zu timeout_ms=%d errno=%d",
            printable_host(c->host), c->port, failure.got, remaining, timeout_ms, failure.err);
    lose_step(c);
    return FrameResult::failed;
  }
  return FrameResult::ok;
}

// Reads the next frame's header. False on a read failure (diagnostic
// written).
bool read_frame_header(nostr_ws_client *c, Frame &frame, int timeout_ms) {
  ReadFailure failure{};
  if (!rx_ensure(c, 2, timeout_ms, failure)) {
    // A timeout before the first byte of a frame is harmless; after it,
    // the stream position is lost.
    const int got = static_cast<int>(rx_available(c));
    ws_diag("frame", "short_header", "host=%s port=%d got=%d expected=2 timeout_ms=%d errno=%d",
            printable_host(c->host), c->port, got, timeout_ms, failure.err);
    if (got > 0) {
      lose_step(c);
    }
    return false;
  }
  const unsigned char *head = c->rx_buf + c->rx_pos;
  // FIN is bit 7 of byte 0, RSV1 bit 6 (RSV2 and RSV3 are not looked at);
  // the opcode is the low nibble.
  frame.fin = (head[0] & 0x80) != 0;
  frame.rsv1 = (head[0] & 0x40) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = (head[1] & 0x80) != 0;
  const unsigned code = head[1] & 0x7F;

  // 126: a 16-bit length follows; 127: a 64-bit one. Shorter forms than
  // needed are accepted.
  const size_t ext_len = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (ext_len != 0 && !rx_ensure(c, 2 + ext_len, timeout_ms, failure)) {
    header_failed(c, ext_len == 2 ? "short_ext16" : "short_ext64", timeout_ms, failure);
    return false;
  }
  const size_t header_len = 2 + ext_len + (frame.masked ? 4 : 0);
  if (frame.masked && !rx_ensure(c, header_len, timeout_ms, failure)) {
    header_failed(c, "short_mask", timeout_ms, failure);
    return false;
  }
  head = c->rx_buf + c->rx_pos;  // rx_ensure may have moved the bytes
  frame.len = ext_len != 0 ? read_be(head + 2, ext_len) : code;
  if (frame.masked) {
    memcpy(frame.key, head + 2 + ext_len, 4);
  }
  c->rx_pos += header_len;
  return true;
}

// Reads the payload that `frame` announces into `place`, unmasked; one
// longer than `place` is drained instead.
FrameResult read_frame_payload(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place, int timeout_ms) {
  if (frame.len > place.size()) {
    return drain_payload(c, frame.len, place.size(), timeout_ms);
  }
  const size_t len = static_cast<size_t>(frame.len);
  if (len == 0) {
    return FrameResult::ok;
  }
  if (read_payload(c, place.data(), len, timeout_ms) != FrameResult::ok) {
    return FrameResult::failed;
  }
  if (frame.masked) {
    ws_mask(place.first(len), frame.key);
  }
  return FrameResult::ok;
}

// Hands a compressed payload to the inflater straight from the read-ahead,
// unmasked in place, so it is never held whole: memory does not grow with
// the frame, and inflating stops storing at the caller's room.
// Kept out of line: the frame loop of plain connections stays small.
[[gnu::noinline]] FrameResult inflate_payload(nostr_ws_client *c, const Frame &frame, int timeout_ms) {
  uint64_t remaining = frame.len;
  size_t phase = 0;
  while (remaining > 0) {
    ReadFailure failure{};
    if (rx_available(c) == 0 && !rx_ensure(c, 1, timeout_ms, failure)) {
      ws_diag("frame", "payload_read_failed", "host=%s port=%d got=%d need_remaining=%llu timeout_ms=%d errno=%d",
              printable_host(c->host), c->port, failure.got, static_cast<unsigned long long>(remaining), timeout_ms,
              failure.err);
      lose_step(c);
      return FrameResult::failed;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rx_available(c), remaining));
    unsigned char *bytes = c->rx_buf + c->rx_pos;
    if (frame.masked) {
      ws_mask({bytes, n}, frame.key, phase);
      phase = (phase + n) & 3;
    }
    c->rx_pos += n;
    remaining -= n;
    bool fed;
    if (frame.fin && remaining == 0 && c->rx_pos + sizeof PerMessageDeflate::kTail <= kRxCapacity) {
      // The message's end is in the read-ahead: the tail goes right behind
      // it for the moment (over the next frame's first bytes, put back
      // after), and zlib takes both in one call.
      unsigned char *behind = c->rx_buf + c->rx_pos;
      unsigned char saved[sizeof PerMessageDeflate::kTail];
      memcpy(saved, behind, sizeof saved);
      memcpy(behind, PerMessageDeflate::kTail, sizeof saved);
      fed = c->pmd->feed_last_with_tail({bytes, n + sizeof saved});
      memcpy(behind, saved, sizeof saved);
    } else {
      fed = c->pmd->feed({bytes, n});
    }
    if (!fed) {
      ws_diag("frame", "inflate_failed", "host=%s port=%d", printable_host(c->host), c->port);
      lose_step(c);
      return FrameResult::failed;
    }
  }
  return FrameResult::ok;
}

void log_received_text(const nostr_ws_client *c, const char *text, size_t len) {
  if (len != 0 && nostr_log_would_deliver(kTrafficLogLevel)) {
    nostr_log_emitf(kTrafficLogLevel, "websocket", "RECV %s:%d: %.*s", c->host != nullptr ? c->host : "", c->port,
                    static_cast<int>(len < kTrafficLogMaxChars ? len : kTrafficLogMaxChars), text);
  }
}

int deliver_text(const nostr_ws_client *c, char *buffer, size_t len) {
  buffer[len] = '\0';
  log_received_text(c, buffer, len);
  return static_cast<int>(len);
}

// A frame with RSV1 that may begin a compressed message. False when it does
// not: a compressed message that is refused unread (binary, or inside
// another message), or one the inflater has no memory for, leaves the stream
// failing, since the server's window and ours have parted. Out of line, and
// given no reference to the receive call's state, so that the plain frame
// loop is compiled as it would be without compression.
[[gnu::noinline]] bool begin_inflating(nostr_ws_client *c, bool may_begin, char *buffer, size_t capacity) {
  // Either way the stream counts as out of step from here: until a message
  // begun here has been inflated to its end, a call that ends inside it (a
  // timeout between its fragments, a close frame, a refused frame) leaves
  // the inflater's window apart from the server's.
  lose_step(c);
  return may_begin && c->pmd->begin_message(reinterpret_cast<unsigned char *>(buffer), capacity - 1);
}

// The end of a compressed message: its text, or -1 when it inflated beyond
// the room (dropped like an oversized message, stream and inflater still in
// step) or was not valid deflate data (the inflater's window is lost).
// `dropped`: the message is refused whatever it inflated to (a control frame
// between its fragments had to be drained).
int finish_inflated(nostr_ws_client *c, char *buffer, bool dropped) {
  size_t len = 0;
  const InflateStatus status = c->pmd->finish(len);
  if (status != InflateStatus::corrupt) {
    c->rx_out_of_step = 0;  // the message ended in step (see begin_inflating)
  }
  switch (status) {
    case InflateStatus::ok:
      return dropped ? -1 : deliver_text(c, buffer, len);
    case InflateStatus::overflow:
      ws_diag("frame", "inflated_too_large", "host=%s port=%d", printable_host(c->host), c->port);
      return -1;
    case InflateStatus::corrupt:
      break;
  }
  ws_diag("frame", "inflate_failed", "host=%s port=%d", printable_host(c->host), c->port);
  lose_step(c);
  return -1;
}

int deliver_pong(char *buffer, size_t capacity, size_t len) {
  // The marker goes in front only when the marked pong and its NUL fit with
  // a byte to spare.
  if (len + kPongMarkerLen < capacity - 1) {
    memmove(buffer + kPongMarkerLen, buffer, len);
    memcpy(buffer, kPongMarker, kPongMarkerLen);
    len += kPongMarkerLen;
  }
  buffer[len] = '\0';
  return static_cast<int>(len);
}

// One nostr_ws_receive call: the caller's buffer and the text message
// assembled in it. Nothing is carried from one call to the next.
class MessageCall {
 public:
  MessageCall(nostr_ws_client *client, char *buffer, size_t capacity)
      : client_(client),
        buffer_(buffer),
        // Lengths come back as int: above INT_MAX + 1 bytes, room makes no
        // difference, and a message of more than INT_MAX bytes could not
        // be told apart from a failure.
        capacity_(capacity < kMaxCapacity ? capacity : kMaxCapacity) {}

  // Where the payload of `frame` goes: the front of the buffer, or behind
  // the fragments held. A control frame that does not fit behind them is
  // read into the control area instead, so that a message that fits is not
  // lost and a ping is still answered, as they would be with room to spare.
  std::span<unsigned char> payload_place(const Frame &frame) {
    auto *front = reinterpret_cast<unsigned char *>(buffer_);
    const size_t room = capacity_ - 1;  // one byte stays free for the NUL
    // While a compressed message is inflated, the text so far fills what
    // counts as held: control frames go to the control area.
    if (state_ != Assembly::holding && state_ != Assembly::inflating) {
      return {front, room};
    }
    const std::span<unsigned char> behind(front + held_, room - held_);
    const size_t control_room = room < kMaxControlPayload ? room : kMaxControlPayload;
    if (is_control(frame.opcode) && frame.len > behind.size() && frame.len <= control_room) {
      return {control_, control_room};
    }
    return behind;
  }

  // On a compressed connection: whether the frame's payload goes to the
  // inflater. A text whose first frame has RSV1 set is compressed, and so
  // are the continuations of a compressed message.
  bool takes_inflated(const Frame &frame) {
    if (is_control(frame.opcode)) {
      return false;
    }
    if (state_ == Assembly::inflating) {
      return frame.opcode == kOpContinuation;
    }
    if (!frame.rsv1 || frame.opcode == kOpContinuation ||
        !begin_inflating(client_, frame.opcode == kOpText && !in_message(), buffer_, capacity_)) {
      return false;
    }
    state_ = Assembly::inflating;
    held_ = capacity_ - 1;
    return true;
  }

  // A compressed frame has been inflated: the message's result once its
  // last frame is in.
  std::optional<int> route_inflated(const Frame &frame) {
    if (!frame.fin) {
      return std::nullopt;
    }
    state_ = Assembly::idle;
    const bool dropped = inflated_dropped_;
    inflated_dropped_ = false;
    return finish_inflated(client_, buffer_, dropped);
  }

  // The one place where a frame meets the message under way: its result,
  // or nullopt to read the next frame. `fits` is false when the payload
  // did not fit its place and was drained.
  std::optional<int> route(const Frame &frame, bool fits) {
    const size_t len = static_cast<size_t>(frame.len);
    switch (frame.opcode) {
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (!fits) {
          // Drained unanswered; between fragments the message goes with it.
          // A compressed one is still inflated to its end, to keep the
          // inflater's window in step with the server's.
          if (state_ == Assembly::inflating) {
            inflated_dropped_ = true;
            return std::nullopt;
          }
          return in_message() ? discard(false) : std::optional<int>(-1);
        }
        return on_control(frame.opcode, frame.payload, len);
      case kOpContinuation:
        if (!in_message()) {
          // No message under way. A frame too large for the buffer fails the
          // call before its opcode counts, as one outside a message always does.
          return fits ? NOSTR_WS_ERR_PROTOCOL : -1;
        }
        if (!fits || state_ == Assembly::discarding) {
          return discard(frame.fin);
        }
        held_ += len;
        return frame.fin ? std::optional<int>(deliver_text(client_, buffer_, held_)) : std::nullopt;
      default:
        // Text, binary and the reserved opcodes each begin a message of
        // their own. Inside a message that is a protocol error, whether the
        // frame fitted or was drained; the stream stays at the next frame.
        if (in_message()) {
          return NOSTR_WS_ERR_PROTOCOL;
        }
        if (!fits) {
          // A first fragment that does not fit: the rest is drained too.
          return frame.opcode == kOpText && !frame.fin ? discard(false) : std::optional<int>(-1);
        }
        if (frame.opcode != kOpText) {
          return NOSTR_WS_ERR_PROTOCOL;  // binary and reserved opcodes
        }
        if (frame.fin) {
          return deliver_text(client_, buffer_, len);
        }
        state_ = Assembly::holding;
        held_ = len;
        return std::nullopt;
    }
  }

 private:
  static constexpr size_t kMaxCapacity = static_cast<size_t>(INT_MAX) + 1;

  // Where the text message stands within the call.
  enum class Assembly {
    idle,        // no message under way
    holding,     // fragments held at the front of the buffer
    inflating,   // a compressed message is inflated to the front of the buffer
    discarding,  // the message outgrew the buffer: its fragments are drained, then it is refused
  };

  bool in_message() const { return state_ != Assembly::idle; }

  // The message is lost; the last fragment ends the call with -1.
  std::optional<int> discard(bool last) {
    state_ = Assembly::discarding;
    return last ? std::optional<int>(-1) : std::nullopt;
  }

  std::optional<int> on_control(int opcode, unsigned char *payload, size_t len) {
    switch (opcode) {
      case kOpClose:
        client_->state = NOSTR_WS_CLOSING;
        memmove(buffer_, payload, len);
        buffer_[len] = '\0';
        return static_cast<int>(len);
      case kOpPing:
        (void)ws_send_frame(client_, kOpPong, payload, len);
        return std::nullopt;
      default:  // pong
        if (in_message()) {
          return std::nullopt;  // a message under way is not given up for a pong
        }
        return deliver_pong(buffer_, capacity_, len);
    }
  }

  nostr_ws_client *client_;
  char *buffer_;
  size_t capacity_;
  Assembly state_ = Assembly::idle;
  size_t held_ = 0;                // bytes of the message at the front of the buffer
  bool inflated_dropped_ = false;  // the compressed message under way will be refused
  unsigned char control_[kMaxControlPayload];
};

// Takes exactly one frame off the stream and puts its unmasked payload where
// the message under way places it.
FrameResult ws_receive_frame(nostr_ws_client *c, MessageCall &call, Frame &frame, int timeout_ms) {
  if (!read_frame_header(c, frame, timeout_ms)) {
    return FrameResult::failed;
  }
  if (c->pmd != nullptr && call.takes_inflated(frame)) [[unlikely]] {
    return inflate_payload(c, frame, timeout_ms) == FrameResult::ok ? FrameResult::inflated : FrameResult::failed;
  }
  const std::span<unsigned char> place = call.payload_place(frame);
  frame.payload = place.data();
  return read_frame_payload(c, frame, place, timeout_ms);
}

}  // namespace

}  // namespace nostr_ws_detail

using namespace nostr_ws_detail;

extern "C" int nostr_ws_receive(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms) noexcept {
  if (buffer == nullptr || capacity == 0 || client == nullptr) {
    return -1;
  }
  if (client->rx_out_of_step) {
    ws_diag("frame", "stream_out_of_step", "host=%s port=%d", printable_host(client->host), client->port);
    return -1;
  }
  MessageCall call(client, buffer, capacity);
  for (;;) {
    if (client->state != NOSTR_WS_CONNECTED && client->state != NOSTR_WS_CLOSING) {
      return -1;
    }
    Frame frame{};
    const FrameResult read = ws_receive_frame(client, call, frame, timeout_ms);
    if (read == FrameResult::failed) {
      return -1;
    }
    if (read == FrameResult::inflated) [[unlikely]] {
      if (const std::optional<int> result = call.route_inflated(frame)) {
        return *result;
      }
      continue;
    }
    if (const std::optional<int> result = call.route(frame, read == FrameResult::ok)) {
      return *result;
    }
  }
}
