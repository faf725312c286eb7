// The frame layer (RFC 6455 section 5): opcodes, the limits of the frames
// the client writes and of its read-ahead, masking, and the frame writer.
// The frame reader has its own header (frame_reader.h).
#ifndef NOSTR_WS_FRAME_H
#define NOSTR_WS_FRAME_H

#include <cstddef>
#include <span>

#include "nostr_websocket/nostr_websocket_tls.h"

struct nostr_ws_client;

namespace nostr_ws_detail {

// WebSocket opcodes (section 5.2) that the client writes or handles.
enum Opcode : int {
  kOpContinuation = 0x0,
  kOpText = 0x1,
  kOpClose = 0x8,
  kOpPing = 0x9,
  kOpPong = 0xA,
};

// Text frames are reported to the log sink at this level under "websocket";
// the sink keeps at most 4095 characters, so longer texts are not scanned.
inline constexpr int kTrafficLogLevel = 5;
inline constexpr int kTrafficLogMaxChars = 4096;

// Frames of the 16-bit length form are built in the handle's buffer;
// larger messages, up to the writer's limit, in a buffer of their own.
inline constexpr size_t kMaxFramePayload = 65535;
inline constexpr size_t kMaxMessagePayload = NOSTR_WS_MAX_MESSAGE_BYTES;
// A frame is built whole in one buffer, its payload behind room for the
// longest header; a compressed text also needs room for the four tail
// bytes that deflate writes and the frame leaves out (it is always shorter
// than the text it stands for).
inline constexpr size_t kMaxFrameHeader = 14;  // 2, the 64-bit length, the key
inline constexpr size_t kTxBufferBytes = kMaxFrameHeader + kMaxFramePayload + 4;
// The read-ahead starts small and doubles while reads fill it, up to
// kRxCapacity; an idle handle holds none.
inline constexpr size_t kRxInitial = 4096;
inline constexpr size_t kRxCapacity = 65536;
inline constexpr size_t kMaskPoolBytes = 256;  // masking keys drawn 64 at a time

// Masks (or unmasks) bytes in place: byte i ^= key[i % 4]. Works a word at a
// time; `phase` is the key offset of the first byte.
void ws_mask(std::span<unsigned char> bytes, const unsigned char key[4], size_t phase = 0);

// One final, masked frame, handed to the transport in one send: a text of
// at most kMaxMessagePayload bytes (callers keep their own, smaller
// limits), any other frame of at most kMaxFramePayload. 0 when sent whole,
// -1 otherwise.
int ws_send_frame(nostr_ws_client *client, int opcode, const void *payload, size_t len);

// Gives back the read-ahead (when it holds nothing) and the frame buffer,
// and lets the transport give back what it can: the stream is idle.
void ws_release_idle_buffers(nostr_ws_client *client);

// Fills `out` with random bytes: RAND_bytes, rand() as the fallback.
void ws_random_bytes(unsigned char *out, size_t len);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_FRAME_H
