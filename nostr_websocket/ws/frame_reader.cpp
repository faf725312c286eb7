// The frame reader (RFC 6455 section 5.2).
//
// Stream bytes go through the handle's read-ahead: one transport read
// usually brings many small frames, which are then parsed from memory. The
// payload of a large frame is read straight into its place. Every transport
// read waits up to the call's timeout.
#include "nostr_websocket/ws/frame_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/ws/frame.h"

namespace nostr_ws_detail {

namespace {

constexpr int kMinDrainTimeoutMs = 5000;

size_t rx_available(const nostr_ws_client *c) {
  return c->rx_len - c->rx_pos;
}

// The outcome of the last transport read that failed.
struct ReadFailure {
  int got;
  int err;
};

// Reads until at least `need` unconsumed bytes are held. A read that fills
// the read-ahead doubles it for the next one, so a busy stream soon gets
// many small frames per read.
//
// Reading a header while large frames come (rx_large_frames), `for_header`
// reads only kLargeFrameRead, so that the payload behind it goes straight
// into its place.
bool rx_ensure(nostr_ws_client *c, size_t need, int timeout_ms, ReadFailure &failure, bool for_header = false) {
  while (rx_available(c) < need) {
    if (c->rx_buf == nullptr && !rx_reserve(c, kRxInitial)) {
      failure = {-1, ENOMEM};
      return false;
    }
    // Move the unconsumed bytes (never more than a partial header) to the front.
    const size_t held = rx_available(c);
    memmove(c->rx_buf, c->rx_buf + c->rx_pos, held);
    c->rx_pos = 0;
    c->rx_len = held;
    const size_t room = c->rx_cap - held;
    const bool limited = for_header && c->rx_large_frames != 0 && room > kLargeFrameRead;
    int got = c->transport->recv(&c->transport_ctx, c->rx_buf + held, limited ? kLargeFrameRead : room, timeout_ms);
    if (got <= 0) {
      failure = {got, errno};
      return false;
    }
    c->rx_len += static_cast<size_t>(got);
    if (!limited && static_cast<size_t>(got) == room && c->rx_cap < kRxCapacity) {
      (void)rx_reserve(c, c->rx_cap * 2);  // without it, reads stay smaller
    }
  }
  return true;
}

size_t rx_take(nostr_ws_client *c, unsigned char *dest, size_t want) {
  size_t n = rx_available(c) < want ? rx_available(c) : want;
  memcpy(dest, c->rx_buf + c->rx_pos, n);
  c->rx_pos += n;
  return n;
}

// A read failed inside a frame: the line that says so, the handle's host
// and port before `fields`, and the stream's place is lost.
[[gnu::format(printf, 3, 4)]] FrameRead stream_place_lost(const nostr_ws_client *c, const char *event,
                                                          const char *fields, ...) {
  va_list args;
  va_start(args, fields);
  ws_vdiag_at("frame", event, *c, fields, args);
  va_end(args);
  return FrameRead::kLost;
}

FrameRead payload_failed(nostr_ws_client *c, const ReadFailure &failure, uint64_t remaining, int timeout_ms) {
  return stream_place_lost(c, "payload_read_failed", "got=%d need_remaining=%llu timeout_ms=%d errno=%d", failure.got,
                           static_cast<unsigned long long>(remaining), timeout_ms, failure.err);
}

// Discards a payload that does not fit, through the read-ahead, so memory
// does not grow with the frame. Each read waits at least 5 s.
FrameRead drain_payload(nostr_ws_client *c, uint64_t len, size_t room, int timeout_ms) {
  const int drain_timeout = timeout_ms < kMinDrainTimeoutMs ? kMinDrainTimeoutMs : timeout_ms;
  ws_diag_at("frame", "payload_too_large", *c, "frame_len=%llu buffer_cap=%zu drain_timeout_ms=%d",
             static_cast<unsigned long long>(len), room, drain_timeout);
  uint64_t remaining = len;
  for (;;) {
    const uint64_t held = rx_available(c);
    const uint64_t n = held < remaining ? held : remaining;
    c->rx_pos += static_cast<size_t>(n);
    remaining -= n;
    if (remaining == 0) {
      return FrameRead::kOversized;
    }
    ReadFailure failure{};
    if (!rx_ensure(c, 1, drain_timeout, failure)) {
      return stream_place_lost(c, "discard_read_failed", "got=%d drain_timeout_ms=%d errno=%d remaining=%llu",
                               failure.got, drain_timeout, failure.err, static_cast<unsigned long long>(remaining));
    }
  }
}

FrameRead read_payload(nostr_ws_client *c, unsigned char *dest, size_t len, int timeout_ms) {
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
    return payload_failed(c, failure, remaining, timeout_ms);
  }
  return FrameRead::kOk;
}

}  // namespace

bool rx_reserve(nostr_ws_client *c, size_t cap) {
  if (c->rx_cap >= cap) {
    return true;
  }
  auto *grown = static_cast<unsigned char *>(realloc(c->rx_buf, cap));
  if (grown == nullptr) {
    return false;
  }
  c->rx_buf = grown;
  c->rx_cap = cap;
  return true;
}

// The header is not all in the read-ahead yet: its bytes are read, then
// parsed where they are.
FrameRead read_frame_header_from_stream(nostr_ws_client *c, Frame &frame, int timeout_ms) {
  ReadFailure failure{};
  if (!rx_ensure(c, 2, timeout_ms, failure, true)) {
    // A timeout before the first byte of a frame is harmless; after it,
    // the stream position is lost.
    const int got = static_cast<int>(rx_available(c));
    ws_diag_at("frame", "short_header", *c, "got=%d expected=2 timeout_ms=%d errno=%d", got, timeout_ms, failure.err);
    return got > 0 ? FrameRead::kLost : FrameRead::kNoFrame;
  }
  const unsigned code = c->rx_buf[c->rx_pos + 1] & 0x7F;
  const bool masked = (c->rx_buf[c->rx_pos + 1] & 0x80) != 0;
  const size_t ext_len = code == 126 ? 2 : code == 127 ? 8 : 0;
  if (ext_len != 0 && !rx_ensure(c, 2 + ext_len, timeout_ms, failure, true)) {
    return stream_place_lost(c, ext_len == 2 ? "short_ext16" : "short_ext64", "timeout_ms=%d errno=%d", timeout_ms,
                             failure.err);
  }
  if (masked && !rx_ensure(c, 2 + ext_len + 4, timeout_ms, failure, true)) {
    return stream_place_lost(c, "short_mask", "timeout_ms=%d errno=%d", timeout_ms, failure.err);
  }
  return read_frame_header(c, frame, timeout_ms);  // held whole now
}

// The payload is longer than its place, or not all in the read-ahead yet.
FrameRead read_frame_payload_from_stream(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place,
                                         int timeout_ms) {
  if (frame.len > place.size()) {
    return drain_payload(c, frame.len, place.size(), timeout_ms);
  }
  const size_t len = static_cast<size_t>(frame.len);
  if (len == 0) {
    return FrameRead::kOk;
  }
  if (read_payload(c, place.data(), len, timeout_ms) != FrameRead::kOk) {
    return FrameRead::kLost;
  }
  if (frame.masked) {
    ws_mask(place.first(len), frame.key);
  }
  return FrameRead::kOk;
}

FrameRead read_frame_payload_pieces(nostr_ws_client *c, const Frame &frame, int timeout_ms, PayloadConsumer consume,
                                    void *context) {
  uint64_t remaining = frame.len;
  size_t phase = 0;
  while (remaining > 0) {
    ReadFailure failure{};
    if (rx_available(c) == 0 && !rx_ensure(c, 1, timeout_ms, failure)) {
      return payload_failed(c, failure, remaining, timeout_ms);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(rx_available(c), remaining));
    unsigned char *bytes = c->rx_buf + c->rx_pos;
    if (frame.masked) {
      ws_mask({bytes, n}, frame.key, phase);
      phase = (phase + n) & 3;
    }
    c->rx_pos += n;
    remaining -= n;
    if (!consume(context, {bytes, n})) {
      return FrameRead::kLost;
    }
  }
  return FrameRead::kOk;
}

}  // namespace nostr_ws_detail
