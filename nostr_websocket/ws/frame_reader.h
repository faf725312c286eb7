// The frame reader (RFC 6455 section 5.2): one frame's header, then its
// payload, taken off the stream through the handle's read-ahead. It knows
// nothing of messages; the receive call composes frames into them.
//
// A frame that the read-ahead already holds whole, as most small frames
// are, is taken by the inline parts below without a call; everything that
// must read from the transport is out of line in frame_reader.cpp.
#ifndef NOSTR_WS_FRAME_READER_H
#define NOSTR_WS_FRAME_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "nostr_websocket/client.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/utf8_check.h"

namespace nostr_ws_detail {

struct Frame {
  int opcode;
  bool fin;
  bool rsv1;  // on a message's first frame: compressed (RFC 7692), when negotiated
  bool masked;
  unsigned char key[4];
  uint64_t len;
  unsigned char *payload;  // where the payload was put
};

enum class FrameRead {
  kOk,         // header read, or payload in place
  kNoFrame,    // nothing of a frame arrived (timeout, end of stream, read error): the stream is still in step
  kLost,       // a read failed inside a frame, or a consumer refused its payload: the stream's place is lost
  kOversized,  // payload longer than its place: drained, the stream still in step
};

// Opcodes 0x8 to 0xF are control frames (RFC 6455 section 5.5): they may
// come between the fragments of a message.
inline bool is_control(int opcode) {
  return opcode >= 0x8;
}

// A payload remainder at least this long is read into its place directly
// instead of through the read-ahead. Below it, a read through the
// read-ahead, which may bring the frames behind the payload as well, is
// cheaper than the copy it costs; above it the copy dominates.
inline constexpr size_t kDirectReadMin = kRxCapacity / 4;
// What the read-ahead reads for a header while large frames come (see
// rx_large_frames): frames at least kLargeFrameMin long then have the rest
// of their payload read straight into its place.
inline constexpr size_t kLargeFrameRead = 2048;
inline constexpr size_t kLargeFrameMin = kDirectReadMin + kLargeFrameRead;

// Makes the read-ahead hold at least `cap` bytes, its unconsumed bytes
// kept. False when the memory could not be had (the read-ahead is as it was).
bool rx_reserve(nostr_ws_client *c, size_t cap);

FrameRead read_frame_header_from_stream(nostr_ws_client *c, Frame &frame, int timeout_ms);
FrameRead read_frame_payload_from_stream(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place,
                                         int timeout_ms);

// Reads the next frame's header. A diagnostic line is written on failure.
inline FrameRead read_frame_header(nostr_ws_client *c, Frame &frame, int timeout_ms) {
  const size_t held = c->rx_len - c->rx_pos;
  const unsigned char *head = c->rx_buf + c->rx_pos;
  if (held < 2) {
    return read_frame_header_from_stream(c, frame, timeout_ms);
  }
  // 126: a 16-bit length follows; 127: a 64-bit one. Shorter forms than
  // needed are accepted.
  const unsigned code = head[1] & 0x7F;
  const size_t ext_len = code == 126 ? 2 : code == 127 ? 8 : 0;
  const bool masked = (head[1] & 0x80) != 0;
  const size_t header_len = 2 + ext_len + (masked ? 4 : 0);
  if (held < header_len) {
    return read_frame_header_from_stream(c, frame, timeout_ms);
  }
  // FIN is bit 7 of byte 0, RSV1 bit 6 (RSV2 and RSV3 are not looked at);
  // the opcode is the low nibble.
  frame.fin = (head[0] & 0x80) != 0;
  frame.rsv1 = (head[0] & 0x40) != 0;
  frame.opcode = head[0] & 0x0F;
  frame.masked = masked;
  uint64_t len = code;
  if (ext_len != 0) {
    len = 0;
    for (size_t i = 0; i < ext_len; ++i) {
      len = len << 8 | head[2 + i];
    }
  }
  frame.len = len;
  c->rx_large_frames = len >= kLargeFrameMin ? 1 : 0;
  if (masked) {
    memcpy(frame.key, head + 2 + ext_len, 4);
  }
  c->rx_pos += header_len;
  return FrameRead::kOk;
}

// Reads the payload that `frame` announces into `place`, unmasked; one
// longer than `place` is drained instead.
inline FrameRead read_frame_payload(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place,
                                    int timeout_ms) {
  if (frame.len > place.size() || frame.len > c->rx_len - c->rx_pos) {
    return read_frame_payload_from_stream(c, frame, place, timeout_ms);
  }
  const size_t len = static_cast<size_t>(frame.len);
  memcpy(place.data(), c->rx_buf + c->rx_pos, len);
  c->rx_pos += len;
  if (frame.masked) {
    ws_mask(place.first(len), frame.key);
  }
  return FrameRead::kOk;
}

// As read_frame_payload, the payload also fed to `check` (its verdict
// stays in it). A payload held whole and unmasked in the read-ahead is
// checked by the copy into its place, in one pass; any other is checked
// where it was put.
inline FrameRead read_frame_payload_checked(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place,
                                            int timeout_ms, Utf8Check &check) {
  if (frame.masked || frame.len > place.size() || frame.len > c->rx_len - c->rx_pos) {
    const FrameRead read = read_frame_payload(c, frame, place, timeout_ms);
    if (read == FrameRead::kOk) {
      (void)check.feed(place.first(static_cast<size_t>(frame.len)));
    }
    return read;
  }
  const size_t len = static_cast<size_t>(frame.len);
  (void)check.copy_and_feed(place.data(), {c->rx_buf + c->rx_pos, len});
  c->rx_pos += len;
  return FrameRead::kOk;
}

// Hands the payload to `consume` in pieces, unmasked, straight from the
// read-ahead, so a long payload is never held whole. `consume` returns
// false to refuse the payload, which loses the stream's place.
using PayloadConsumer = bool (*)(void *context, std::span<const unsigned char> piece);
FrameRead read_frame_payload_pieces(nostr_ws_client *c, const Frame &frame, int timeout_ms, PayloadConsumer consume,
                                    void *context);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_FRAME_READER_H
