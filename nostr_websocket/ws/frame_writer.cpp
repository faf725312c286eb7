// The frame writer: every frame final and masked (RFC 6455 section 5.3),
// built whole in the handle's buffer and handed to the transport in one send.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/client.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/permessage_deflate.h"

namespace nostr_ws_detail {

namespace {

uint64_t repeat_key(const unsigned char key[4], size_t phase) {
  unsigned char pattern[8];
  for (size_t i = 0; i < sizeof pattern; ++i) {
    pattern[i] = key[(i + phase) & 3];
  }
  uint64_t word;
  memcpy(&word, pattern, sizeof word);
  return word;
}

// Sixteen bytes that the compiler keeps in one vector register (SSE2 on
// x86-64, NEON on ARM), so that masking a large frame takes about one
// instruction per four bytes instead of one per two.
typedef uint64_t Block __attribute__((vector_size(16)));

// dst[i] = src[i] ^ key[i % 4], a block at a time; dst may equal src.
void mask_copy(unsigned char *dst, const unsigned char *src, size_t n, const unsigned char key[4], size_t phase) {
  const uint64_t word_key = repeat_key(key, phase);
  const Block block_key = {word_key, word_key};
  size_t i = 0;
  constexpr size_t kBlock = sizeof(Block);
  // Four separate blocks, not an array: GCC would also store an array to
  // the stack on every round.
  for (; i + 4 * kBlock <= n; i += 4 * kBlock) {
    Block b0, b1, b2, b3;
    memcpy(&b0, src + i, kBlock);
    memcpy(&b1, src + i + kBlock, kBlock);
    memcpy(&b2, src + i + 2 * kBlock, kBlock);
    memcpy(&b3, src + i + 3 * kBlock, kBlock);
    b0 ^= block_key;
    b1 ^= block_key;
    b2 ^= block_key;
    b3 ^= block_key;
    memcpy(dst + i, &b0, kBlock);
    memcpy(dst + i + kBlock, &b1, kBlock);
    memcpy(dst + i + 2 * kBlock, &b2, kBlock);
    memcpy(dst + i + 3 * kBlock, &b3, kBlock);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, src + i, sizeof w);
    w ^= word_key;
    memcpy(dst + i, &w, sizeof w);
  }
  for (; i < n; ++i) {
    dst[i] = static_cast<unsigned char>(src[i] ^ key[(i + phase) & 3]);
  }
}

// The next 4-byte masking key. Keys come from the CSPRNG in batches, so a
// frame does not pay for a generator call of its own; when RAND_bytes
// fails, rand() stands in for this one key.
void next_mask_key(nostr_ws_client *client, unsigned char key[4]) {
  if (client->mask_pool_pos + 4 > kMaskPoolBytes) {
    if (RAND_bytes(client->mask_pool, static_cast<int>(kMaskPoolBytes)) != 1) {
      uint32_t k = static_cast<uint32_t>(rand()) << 16 | (static_cast<uint32_t>(rand()) & 0xFFFF);
      key[0] = static_cast<unsigned char>(k >> 24);
      key[1] = static_cast<unsigned char>(k >> 16);
      key[2] = static_cast<unsigned char>(k >> 8);
      key[3] = static_cast<unsigned char>(k);
      return;
    }
    client->mask_pool_pos = 0;
  }
  memcpy(key, client->mask_pool + client->mask_pool_pos, 4);
  client->mask_pool_pos += 4;
}

void log_sent_text(const nostr_ws_client *client, const char *text, size_t len) {
  nostr_log_emitf(kTrafficLogLevel, "websocket", "SEND %s:%d: %.*s", client->host != nullptr ? client->host : "",
                  client->port, static_cast<int>(len < kTrafficLogMaxChars ? len : kTrafficLogMaxChars), text);
}

// Whether a failed send may have put part of the frame on the stream, after
// which the peer would read the next frame as the rest of this one. A TCP
// send reports -1 only when nothing was written. A TLS send fails after
// whole records may have gone out, and OpenSSL then expects the same
// buffer and length again, which the next frame cannot give.
bool may_have_left_in_part(const nostr_ws_client *client, int sent) {
  return client->use_tls || sent > 0;
}

// Writes the header of a final, masked frame whose `n` payload bytes start
// at `payload`, right before them, and a fresh masking key; returns where
// the frame starts. kMaxFrameHeader bytes before `payload` must be free.
inline unsigned char *put_header_before(nostr_ws_client *client, unsigned char *payload, unsigned first_byte, size_t n,
                                        unsigned char **key) {
  unsigned char *frame;
  if (n <= 125) {
    frame = payload - 6;
    frame[1] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame = payload - 8;
    frame[1] = 0x80 | 126;
    frame[2] = static_cast<unsigned char>(n >> 8);
    frame[3] = static_cast<unsigned char>(n);
  } else {
    frame = payload - 14;
    frame[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) {
      frame[2 + i] = static_cast<unsigned char>(static_cast<uint64_t>(n) >> (56 - 8 * i));
    }
  }
  frame[0] = static_cast<unsigned char>(first_byte);
  *key = payload - 4;
  next_mask_key(client, *key);
  return frame;
}

// After a send that did not take the whole frame: the write side is out of
// step when part of it may have left. The cause is the transport's when the
// connection is gone, else the write side's lost place, else a timeout that
// wrote nothing (the handle is still usable). -1.
int frame_not_sent(nostr_ws_client *client, int sent) {
  const bool in_part = may_have_left_in_part(client, sent);
  if (in_part) {
    client->tx_out_of_step = 1;
  }
  return failed_call(client,
                     failure_of_lost_stream(client->transport_ctx,
                                            in_part ? NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP : NOSTR_WS_FAILURE_TIMEOUT),
                     -1);
}

// Hands the frame [frame, end) to the transport in one send, with only this
// send's failure recorded in io_failure. 0 when it left whole; -1 otherwise,
// with the write side latched when part of it may have left.
int send_built_frame(nostr_ws_client *client, const unsigned char *frame, const unsigned char *end) {
  const size_t frame_len = static_cast<size_t>(end - frame);
  client->transport_ctx.io_failure = IoFailure::kNone;
  const int sent = client->transport->send(&client->transport_ctx, frame, frame_len, 0);
  return sent >= 0 && static_cast<size_t>(sent) == frame_len ? 0 : frame_not_sent(client, sent);
}

// A text deflated into one frame with RSV1 (RFC 7692), in `room` bytes at
// `payload` (at least the text's length and the four tail bytes, with
// kMaxFrameHeader free bytes before them), so that the frame still goes out
// in one send. False when the text was not deflated (it would not shrink,
// or zlib failed): the caller sends it plainly, which the RFC always
// allows; nothing was sent. The SEND line comes first, so a text sent from
// the log callback is deflated and sent whole before this one: the
// compressor sees messages in wire order.
bool send_deflated_text(nostr_ws_client *client, unsigned char *payload, size_t room, const void *text, size_t len,
                        int &result) {
  const long deflated = client->pmd->deflate_message({static_cast<const unsigned char *>(text), len}, {payload, room});
  if (deflated < 0) {
    return false;
  }
  const size_t n = static_cast<size_t>(deflated);
  unsigned char *key = nullptr;
  unsigned char *frame = put_header_before(client, payload, 0x80 | 0x40 | kOpText, n, &key);
  mask_copy(payload, payload, n, key, 0);
  result = send_built_frame(client, frame, payload + n);
  if (result != 0 && client->tx_out_of_step == 0) {
    // Nothing left: the server's window never saw this text.
    client->pmd->forget_last_message();
  }
  return true;
}

// Frame buffers grow in steps of this, so that a stream of texts of one
// size allocates once.
constexpr size_t kTxStep = 1024;

// Makes the handle's frame buffer hold at least `need` bytes. Its content
// is not kept: it holds nothing between sends.
bool tx_reserve(nostr_ws_client *client, size_t need) {
  if (client->tx_cap >= need) {
    return true;
  }
  const size_t cap = std::min(kTxBufferBytes, (need + kTxStep - 1) / kTxStep * kTxStep);
  auto *buf = static_cast<unsigned char *>(malloc(cap));
  if (buf == nullptr) {
    return false;
  }
  free(client->tx_buf);
  client->tx_buf = buf;
  client->tx_cap = cap;
  return true;
}

// The buffer a frame is built in: the handle's own for frames of the
// 16-bit length form, a temporary one, freed after the send, for larger
// messages (which are rare, and would otherwise keep their size in every
// handle). Either has room for the four tail bytes of a deflated text.
class FrameSpace {
 public:
  FrameSpace(nostr_ws_client *client, size_t len) {
    const size_t need = kMaxFrameHeader + len + 4;
    if (len > kMaxFramePayload) {
      owned_ = static_cast<unsigned char *>(malloc(need));
      base_ = owned_;
    } else if (tx_reserve(client, need)) {
      base_ = client->tx_buf;
    }
    room_ = len + 4;
  }
  ~FrameSpace() {
    if (owned_ != nullptr) [[unlikely]] {
      free(owned_);
    }
  }
  FrameSpace(const FrameSpace &) = delete;
  FrameSpace &operator=(const FrameSpace &) = delete;

  // Null when the buffer could not be had.
  unsigned char *payload() const { return base_ != nullptr ? base_ + kMaxFrameHeader : nullptr; }
  size_t room() const { return room_; }

 private:
  unsigned char *owned_ = nullptr;
  unsigned char *base_ = nullptr;
  size_t room_ = 0;
};

}  // namespace

void ws_mask(std::span<unsigned char> bytes, const unsigned char key[4], size_t phase) {
  mask_copy(bytes.data(), bytes.data(), bytes.size(), key, phase);
}

void ws_release_idle_buffers(nostr_ws_client *client) {
  if (client->rx_pos == client->rx_len) {
    free(client->rx_buf);
    client->rx_buf = nullptr;
    client->rx_cap = 0;
    client->rx_pos = 0;
    client->rx_len = 0;
  }
  free(client->tx_buf);
  client->tx_buf = nullptr;
  client->tx_cap = 0;
  client->transport->release_idle(&client->transport_ctx);
}

void ws_random_bytes(unsigned char *out, size_t len) {
  if (RAND_bytes(out, static_cast<int>(len)) == 1) {
    return;
  }
  for (size_t i = 0; i < len; ++i) {
    out[i] = static_cast<unsigned char>(rand() & 0xFF);
  }
}

int ws_send_frame(nostr_ws_client *client, int opcode, const void *payload, size_t len) {
  if (client == nullptr) {
    return -1;
  }
  // Only texts take the 64-bit length form; a control frame stays within
  // the 16-bit one, so a ping answered with its own payload cannot grow
  // past it.
  const size_t limit = opcode == kOpText ? kMaxMessagePayload : kMaxFramePayload;
  if (len > limit || (payload == nullptr && len != 0)) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  if (client->tx_out_of_step) {
    return failed_call(client, NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP, -1);
  }
  if (opcode == kOpText && len != 0 && nostr_log_would_deliver(kTrafficLogLevel)) {
    // Reported before the frame is built: the log callback may send on this
    // handle, and its frame goes out whole before this one.
    log_sent_text(client, static_cast<const char *>(payload), len);
    if (client->tx_out_of_step) {
      return failed_call(client, NOSTR_WS_FAILURE_WRITE_OUT_OF_STEP, -1);  // a send from the callback left in part
    }
  }
  const FrameSpace space(client, len);
  unsigned char *const at = space.payload();
  if (at == nullptr) {
    // Nothing built, nothing sent, the compressor untouched. There is no
    // cause of its own for memory; it reads as a failed system call would.
    return failed_call(client, NOSTR_WS_FAILURE_CONNECTION_ERROR, -1);
  }
  int deflated_result = -1;
  if (opcode == kOpText && client->pmd != nullptr && client->pmd->compresses(len) &&
      send_deflated_text(client, at, space.room(), payload, len, deflated_result)) {
    return deflated_result;
  }
  unsigned char *key = nullptr;
  unsigned char *frame = put_header_before(client, at, 0x80 | static_cast<unsigned>(opcode), len, &key);
  if (len != 0) {
    mask_copy(at, static_cast<const unsigned char *>(payload), len, key, 0);
  }
  return send_built_frame(client, frame, at + len);
}

}  // namespace nostr_ws_detail
