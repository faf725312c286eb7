// The frame reader (RFC 6455 section 5.2): one frame's header, then its
// payload, taken off the stream through the handle's read-ahead. It knows
// nothing of messages; the receive call composes frames into them.
#ifndef NOSTR_WS_FRAME_READER_H
#define NOSTR_WS_FRAME_READER_H

#include <cstddef>
#include <cstdint>
#include <span>

struct nostr_ws_client;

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
  ok,         // header read, or payload in place
  no_frame,   // nothing of a frame arrived (timeout, end of stream, read error): the stream is still in step
  lost,       // a read failed inside a frame, or a consumer refused its payload: the stream's place is lost
  oversized,  // payload longer than its place: drained, the stream still in step
};

// Opcodes 0x8 to 0xF are control frames (RFC 6455 section 5.5): they may
// come between the fragments of a message.
inline bool is_control(int opcode) {
  return opcode >= 0x8;
}

// Reads the next frame's header. A diagnostic line is written on failure.
FrameRead read_frame_header(nostr_ws_client *c, Frame &frame, int timeout_ms);

// Reads the payload that `frame` announces into `place`, unmasked; one
// longer than `place` is drained instead.
FrameRead read_frame_payload(nostr_ws_client *c, const Frame &frame, std::span<unsigned char> place, int timeout_ms);

// Hands the payload to `consume` in pieces, unmasked, straight from the
// read-ahead, so a long payload is never held whole. `consume` returns
// false to refuse the payload, which loses the stream's place.
using PayloadConsumer = bool (*)(void *context, std::span<const unsigned char> piece);
FrameRead read_frame_payload_pieces(nostr_ws_client *c, const Frame &frame, int timeout_ms, PayloadConsumer consume,
                                    void *context);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_FRAME_READER_H
