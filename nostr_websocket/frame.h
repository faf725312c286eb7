// The frame layer (RFC 6455 section 5): opcodes, the limits of the frames
// the client writes and of its read-ahead, masking, and the frame writer.
// The frame reader has its own header (frame_reader.h).
#ifndef NOSTR_WS_FRAME_H
#define NOSTR_WS_FRAME_H

#include <cstddef>
#include <span>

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

inline constexpr size_t kMaxFramePayload = 65535;  // the writer's limit: 16-bit length form
inline constexpr size_t kMaxFrameBytes = kMaxFramePayload + 8;
// A frame is built whole in one buffer; a compressed text is deflated
// behind the longest header, and needs room for the four tail bytes that
// deflate writes and the frame leaves out (it is always shorter than the
// text it stands for).
inline constexpr size_t kMaxFrameHeader = 8;  // 2, the 16-bit length, the key
inline constexpr size_t kTxBufferBytes = kMaxFrameBytes + 4;
inline constexpr size_t kRxCapacity = 65536;   // read-ahead of the frame reader
inline constexpr size_t kMaskPoolBytes = 256;  // masking keys drawn 64 at a time

// Masks (or unmasks) bytes in place: byte i ^= key[i % 4]. Works a word at a
// time; `phase` is the key offset of the first byte.
void ws_mask(std::span<unsigned char> bytes, const unsigned char key[4], size_t phase = 0);

// One final, masked frame of at most kMaxFramePayload bytes, handed to the
// transport in one send. 0 when sent whole, -1 otherwise.
int ws_send_frame(nostr_ws_client *client, int opcode, const void *payload, size_t len);

// Fills `out` with random bytes: RAND_bytes, rand() as the fallback.
void ws_random_bytes(unsigned char *out, size_t len);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_FRAME_H
