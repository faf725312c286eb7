// The frame writer: every frame final and masked (RFC 6455 section 5.3),
// built whole in the handle's buffer and handed to the transport in one send.
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/client.h"
#include "nostr_websocket/frame.h"
#include "nostr_websocket/permessage_deflate.h"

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

// The transport's send, with only its own failure recorded in io_failure.
int send_frame_bytes(nostr_ws_client *client, const unsigned char *frame, size_t frame_len) {
  client->transport_ctx.io_failure = IoFailure::kNone;
  return client->transport->send(&client->transport_ctx, frame, frame_len);
}

// A text deflated into one frame with RSV1 (RFC 7692). The payload is
// deflated behind the longest header, and the header written right before
// it, so the frame still goes out in one send. False when the text was not
// deflated (it would not shrink, or zlib failed): the caller sends it
// plainly, which the RFC always allows; nothing was sent. The SEND line
// comes first, so a text sent from the log callback is deflated and sent
// whole before this one: the compressor sees messages in wire order.
bool send_deflated_text(nostr_ws_client *client, const void *text, size_t len, int &result) {
  unsigned char *payload = client->tx_buf + kMaxFrameHeader;
  const long deflated = client->pmd->deflate_message({static_cast<const unsigned char *>(text), len},
                                                     {payload, kTxBufferBytes - kMaxFrameHeader});
  if (deflated < 0) {
    return false;
  }
  // Shorter than the text, so the 16-bit length form always holds it.
  const size_t n = static_cast<size_t>(deflated);
  const size_t length_bytes = n <= 125 ? 0 : 2;
  unsigned char *frame = payload - (2 + length_bytes + 4);
  frame[0] = static_cast<unsigned char>(0x80 | 0x40 | kOpText);
  if (length_bytes == 0) {
    frame[1] = static_cast<unsigned char>(0x80 | n);
  } else {
    frame[1] = 0x80 | 126;
    frame[2] = static_cast<unsigned char>(n >> 8);
    frame[3] = static_cast<unsigned char>(n);
  }
  unsigned char *key = payload - 4;
  next_mask_key(client, key);
  mask_copy(payload, payload, n, key, 0);
  const size_t frame_len = static_cast<size_t>(payload + n - frame);
  const int sent = send_frame_bytes(client, frame, frame_len);
  result = sent >= 0 && static_cast<size_t>(sent) == frame_len ? 0 : frame_not_sent(client, sent);
  if (result != 0 && client->tx_out_of_step == 0) {
    // Nothing left: the server's window never saw this text.
    client->pmd->forget_last_message();
  }
  return true;
}

}  // namespace

void ws_mask(std::span<unsigned char> bytes, const unsigned char key[4], size_t phase) {
  mask_copy(bytes.data(), bytes.data(), bytes.size(), key, phase);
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
  if (len > kMaxFramePayload || (payload == nullptr && len != 0)) {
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
  int deflated_result = -1;
  if (opcode == kOpText && client->pmd != nullptr && client->pmd->compresses(len) &&
      send_deflated_text(client, payload, len, deflated_result)) {
    return deflated_result;
  }
  unsigned char *frame = client->tx_buf;
  size_t header_len = 2;
  frame[0] = static_cast<unsigned char>(0x80 | opcode);
  if (len <= 125) {
    frame[1] = static_cast<unsigned char>(0x80 | len);
  } else {
    frame[1] = 0x80 | 126;
    frame[2] = static_cast<unsigned char>(len >> 8);
    frame[3] = static_cast<unsigned char>(len);
    header_len = 4;
  }
  unsigned char *key = frame + header_len;
  next_mask_key(client, key);
  header_len += 4;

  if (len != 0) {
    mask_copy(frame + header_len, static_cast<const unsigned char *>(payload), len, key, 0);
  }
  const size_t frame_len = header_len + len;
  const int sent = send_frame_bytes(client, frame, frame_len);
  if (sent >= 0 && static_cast<size_t>(sent) == frame_len) {
    return 0;
  }
  return frame_not_sent(client, sent);
}

}  // namespace nostr_ws_detail
