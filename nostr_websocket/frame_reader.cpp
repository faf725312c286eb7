// The frame reader (RFC 6455 section 5.2) and nostr_ws_receive.
//
// Stream bytes go through the handle's read-ahead: one transport read
// usually brings many small frames, which are then parsed from memory. The
// payload of a large frame is read straight into the caller's buffer. Every
// transport read waits up to the call's timeout.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/internal.h"
#include "nostr_websocket/permessage_deflate.h"

namespace nostr_ws_detail {

namespace {

constexpr int kMinDrainTimeoutMs = 5000;
// A payload remainder at least this long is read into the caller's buffer
// directly instead of through the read-ahead.
constexpr size_t kDirectReadMin = 16384;
constexpr char kPongMarker[] = "__PONG__";
constexpr size_t kPongMarkerLen = sizeof kPongMarker - 1;
constexpr size_t kMaxControlPayload = 125;  // RFC 6455 section 5.5

struct Frame {
  int opcode;
  bool fin;
  uint64_t len;
  unsigned char *payload;  // where the payload was put
  bool inflated;           // the payload went to the inflater, not to the buffer
};

enum class FrameResult {
  ok,         // payload in the buffer (or inflated)
  failed,     // read failure; diagnostic written
  oversized,  // payload longer than the room; drained, stream still in step
  refused,    // a new data message inside a compressed one; stream given up
};

// What a data frame's payload is for on a connection with permessage-deflate.
struct Inflate {
  PerMessageDeflate *pmd;  // null: not negotiated
  bool continuing;         // a compressed message is under way
  bool plain_message;      // an uncompressed message is under way
  unsigned char *out;      // where a new compressed message is inflated to
  size_t room;
};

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

FrameResult header_failed(nostr_ws_client *c, const char *event, int timeout_ms, const ReadFailure &failure) {
  if (ws_connect_debug_enabled()) {
    fprintf(stderr, "[nostr_ws][frame] %s host=%s port=%d timeout_ms=%d errno=%d\n", event, printable_host(c->host),
            c->port, timeout_ms, failure.err);
  }
  lose_step(c);
  return FrameResult::failed;
}

// Discards a payload that does not fit, through the read-ahead, so memory
// does not grow with the frame. Each read waits at least 5 s.
FrameResult drain_payload(nostr_ws_client *c, uint64_t len, size_t room, int timeout_ms) {
  const int drain_timeout = timeout_ms < kMinDrainTimeoutMs ? kMinDrainTimeoutMs : timeout_ms;
  if (ws_connect_debug_enabled()) {
    fprintf(stderr,
            "[nostr_ws][frame] payload_too_large host=%s port=%d frame_len=%llu buffer_cap=%zu "
            "drain_timeout_ms=%d\n",
            printable_host(c->host), c->port, static_cast<unsigned long long>(len), room, drain_timeout);
  }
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
      if (ws_connect_debug_enabled()) {
        fprintf(stderr,
                "[nostr_ws][frame] discard_read_failed host=%s port=%d got=%d drain_timeout_ms=%d "
                "errno=%d remaining=%llu\n",
                printable_host(c->host), c->port, failure.got, drain_timeout, failure.err,
                static_cast<unsigned long long>(remaining));
      }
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
    if (ws_connect_debug_enabled()) {
      fprintf(stderr,
              "[nostr_ws][frame] payload_read_failed host=%s port=%d got=%d need_remaining=%zu "
              "timeout_ms=%d errno=%d\n",
              printable_host(c->host), c->port, failure.got, remaining, timeout_ms, failure.err);
    }
    lose_step(c);
    return FrameResult::failed;
  }
  return FrameResult::ok;
}

// Hands a compressed payload to the inflater straight from the read-ahead,
// unmasked in place, so it is never held whole: memory does not grow with
// the frame, and inflating stops storing at the caller's room.
FrameResult inflate_payload(nostr_ws_client *c, uint64_t len, bool last, const unsigned char *key, int timeout_ms) {
  uint64_t remaining = len;
  size_t phase = 0;
  while (remaining > 0) {
    ReadFailure failure{};
    if (rx_available(c) == 0 && !rx_ensure(c, 1, timeout_ms, failure)) {
      if (ws_connect_debug_enabled()) {
        fprintf(stderr,
                "[nostr_ws][frame] payload_read_failed host=%s port=%d got=%d need_remaining=%llu "
                "timeout_ms=%d errno=%d\n",
                printable_host(c->host), c->port, failure.got, static_cast<unsigned long long>(remaining), timeout_ms,
                failure.err);
      }
      lose_step(c);
      return FrameResult::failed;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rx_available(c), remaining));
    unsigned char *bytes = c->rx_buf + c->rx_pos;
    if (key != nullptr) {
      ws_mask({bytes, n}, key, phase);
      phase = (phase + n) & 3;
    }
    c->rx_pos += n;
    remaining -= n;
    bool fed;
    if (last && remaining == 0 && c->rx_pos + sizeof PerMessageDeflate::kTail <= kRxCapacity) {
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
      if (ws_connect_debug_enabled()) {
        fprintf(stderr, "[nostr_ws][frame] inflate_failed host=%s port=%d\n", printable_host(c->host), c->port);
      }
      lose_step(c);
      return FrameResult::failed;
    }
  }
  return FrameResult::ok;
}

// Takes exactly one frame off the stream and puts its unmasked payload into
// dest, which has room for `room` bytes; a control frame that does not fit
// there but fits in `control_room` bytes goes to `control` instead. A
// compressed data frame goes to the inflater instead.
FrameResult ws_receive_frame(nostr_ws_client *c, Frame &frame, unsigned char *dest, size_t room, unsigned char *control,
                             size_t control_room, const Inflate &inflate, int timeout_ms) {
  ReadFailure failure{};
  if (!rx_ensure(c, 2, timeout_ms, failure)) {
    // A timeout before the first byte of a frame is harmless; after it,
    // the stream position is lost.
    const int got = static_cast<int>(rx_available(c));
    if (ws_connect_debug_enabled()) {
      fprintf(stderr, "[nostr_ws][frame] short_header host=%s port=%d got=%d expected=2 timeout_ms=%d errno=%d\n",
              printable_host(c->host), c->port, got, timeout_ms, failure.err);
    }
    if (got > 0) {
      lose_step(c);
    }
    return FrameResult::failed;
  }
  const unsigned char *head = c->rx_buf + c->rx_pos;
  // FIN is bit 7 of byte 0; RSV1-3 are not looked at; the opcode is the low nibble.
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0F;
  const bool masked = (head[1] & 0x80) != 0;
  const unsigned code = head[1] & 0x7F;

  // 126: a 16-bit length follows; 127: a 64-bit one. Shorter forms than
  // needed are accepted.
  const size_t ext_len = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (ext_len != 0 && !rx_ensure(c, 2 + ext_len, timeout_ms, failure)) {
    return header_failed(c, ext_len == 2 ? "short_ext16" : "short_ext64", timeout_ms, failure);
  }
  const size_t header_len = 2 + ext_len + (masked ? 4 : 0);
  if (masked && !rx_ensure(c, header_len, timeout_ms, failure)) {
    return header_failed(c, "short_mask", timeout_ms, failure);
  }
  head = c->rx_buf + c->rx_pos;  // rx_ensure may have moved the bytes
  frame.len = ext_len != 0 ? read_be(head + 2, ext_len) : code;
  unsigned char key[4];
  if (masked) {
    memcpy(key, head + 2 + ext_len, 4);
  }
  c->rx_pos += header_len;

  if (inflate.pmd != nullptr && frame.opcode < kOpClose) {
    if (inflate.continuing && frame.opcode != kOpContinuation) {
      lose_step(c);  // the server's compressor and ours no longer agree
      return FrameResult::refused;
    }
    // RSV1 on the first frame marks a compressed message (RFC 7692).
    const bool rsv1 = (c->rx_buf[c->rx_pos - header_len] & 0x40) != 0;
    frame.inflated = inflate.continuing || (!inflate.plain_message && frame.opcode == kOpText && rsv1);
    if (rsv1 && !frame.inflated && frame.opcode != kOpContinuation) {
      // A compressed message that is refused (binary, or inside another
      // message) is never inflated, so the server's window and ours part.
      lose_step(c);
    }
    if (frame.inflated) {
      if (!inflate.continuing && !inflate.pmd->begin_message(inflate.out, inflate.room)) {
        lose_step(c);
        return FrameResult::failed;
      }
      return inflate_payload(c, frame.len, frame.fin, masked ? key : nullptr, timeout_ms);
    }
  }
  if (frame.opcode >= kOpClose && frame.len > room && frame.len <= control_room) {
    dest = control;
    room = control_room;
  }
  frame.payload = dest;
  if (frame.len > room) {
    return drain_payload(c, frame.len, room, timeout_ms);
  }
  const size_t len = static_cast<size_t>(frame.len);
  if (len == 0) {
    return FrameResult::ok;
  }
  if (read_payload(c, dest, len, timeout_ms) != FrameResult::ok) {
    return FrameResult::failed;
  }
  if (masked) {
    ws_mask({dest, len}, key);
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

// The end of a compressed message: its text, or -1 when it inflated beyond
// the room (dropped like an oversized message, stream and inflater still in
// step) or was not valid deflate data (the inflater's window is lost).
int finish_inflated(nostr_ws_client *c, char *buffer) {
  size_t len = 0;
  switch (c->pmd->finish(len)) {
    case InflateStatus::ok:
      return deliver_text(c, buffer, len);
    case InflateStatus::overflow:
      if (ws_connect_debug_enabled()) {
        fprintf(stderr, "[nostr_ws][frame] inflated_too_large host=%s port=%d\n", printable_host(c->host), c->port);
      }
      return -1;
    case InflateStatus::corrupt:
      break;
  }
  if (ws_connect_debug_enabled()) {
    fprintf(stderr, "[nostr_ws][frame] inflate_failed host=%s port=%d\n", printable_host(c->host), c->port);
  }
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

}  // namespace

}  // namespace nostr_ws_detail

using namespace nostr_ws_detail;

extern "C" int nostr_ws_receive(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms) noexcept {
  if (buffer == nullptr || capacity == 0 || client == nullptr) {
    return -1;
  }
  if (client->pmd != nullptr && client->pmd->in_message()) {
    // A call ended inside a compressed message (a timeout between its
    // fragments): the inflater's window no longer matches the server's.
    client->rx_out_of_step = 1;
  }
  if (client->rx_out_of_step) {
    if (ws_connect_debug_enabled()) {
      fprintf(stderr, "[nostr_ws][frame] stream_out_of_step host=%s port=%d\n", printable_host(client->host),
              client->port);
    }
    return -1;
  }
  // A fragmented text message is assembled in the caller's buffer; control
  // frames between its fragments are read behind what is held so far.
  bool assembling = false;
  bool overflowed = false;  // the message outgrew the buffer: drain it, then refuse it
  bool compressed = false;  // the message being assembled goes through the inflater
  size_t held = 0;
  // A control frame that arrives when the fragments held leave too little
  // room behind them is read here, so that a message that fits is not lost
  // and a ping is still answered, as they would be with room to spare.
  unsigned char control[kMaxControlPayload];
  const size_t control_room = capacity - 1 < kMaxControlPayload ? capacity - 1 : kMaxControlPayload;
  for (;;) {
    if (client->state != NOSTR_WS_CONNECTED && client->state != NOSTR_WS_CLOSING) {
      return -1;
    }
    const size_t start = overflowed ? 0 : held;
    char *dest = buffer + start;
    // While a compressed message is inflated into the buffer, control frames
    // go to the scratch area only.
    const size_t room = compressed ? 0 : capacity - 1 - start;
    Frame frame{};
    const Inflate inflate{client->pmd, compressed, assembling && !compressed, reinterpret_cast<unsigned char *>(buffer),
                          capacity - 1};
    FrameResult result =
        ws_receive_frame(client, frame, reinterpret_cast<unsigned char *>(dest), room, control,
                         (assembling && !overflowed) || compressed ? control_room : 0, inflate, timeout_ms);
    if (result == FrameResult::failed) {
      return -1;
    }
    if (result == FrameResult::refused) {
      return NOSTR_WS_ERR_PROTOCOL;
    }
    if (frame.inflated) {
      if (!frame.fin) {
        assembling = true;
        compressed = true;
        continue;
      }
      return finish_inflated(client, buffer);
    }
    if (result == FrameResult::oversized && compressed) {
      continue;  // a control frame too large for the scratch area: dropped
    }
    if (result == FrameResult::oversized) {
      const bool starts_message = frame.opcode == kOpText && !frame.fin;
      if (!assembling && !starts_message) {
        return -1;  // a single frame too large for the buffer
      }
      assembling = true;
      overflowed = true;
      if (frame.opcode == kOpContinuation && frame.fin) {
        return -1;
      }
      continue;
    }
    const size_t len = static_cast<size_t>(frame.len);
    switch (frame.opcode) {
      case kOpText:
        if (assembling) {
          return NOSTR_WS_ERR_PROTOCOL;  // a new message before the last one ended
        }
        if (frame.fin) {
          return deliver_text(client, buffer, len);
        }
        assembling = true;
        held = len;
        continue;
      case kOpContinuation:
        if (!assembling) {
          return NOSTR_WS_ERR_PROTOCOL;  // no message under way
        }
        if (!overflowed) {
          held += len;
        }
        if (!frame.fin) {
          continue;
        }
        return overflowed ? -1 : deliver_text(client, buffer, held);
      case kOpClose:
        client->state = NOSTR_WS_CLOSING;
        memmove(buffer, frame.payload, len);
        buffer[len] = '\0';
        return static_cast<int>(len);
      case kOpPing:
        (void)ws_send_frame(client, kOpPong, frame.payload, len);
        continue;
      case kOpPong:
        if (assembling) {
          continue;  // a message under way is not given up for a pong
        }
        return deliver_pong(buffer, capacity, len);
      default:
        return NOSTR_WS_ERR_PROTOCOL;  // binary and reserved opcodes
    }
  }
}
