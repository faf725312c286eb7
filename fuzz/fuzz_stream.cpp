// Fuzz target: the relay's byte stream after the handshake.
//
// The input becomes a stream of server bytes (taken as they are, or built
// from compact frame descriptions so that long and lying frames are cheap to
// reach), split into pieces, and read with nostr_ws_receive until the stream
// is used up, with a capacity that changes from call to call. The stream is
// also cut into frames by an independent decoder (wslay's), with no
// read-ahead and no splitting, and every result is compared with what the
// documented receive rules make of those frames: so any frame boundary,
// opcode or payload byte the library gets wrong (the middle of a frame read
// as a header, a payload returned from the wrong place) shows as a
// difference. Besides: never more than capacity - 1 bytes, always
// NUL-terminated, every ping answered by its pong, and the close frame
// written at the end only while the handle is still connected.
//
// Input: byte 0 bit 0 picks built frames over raw bytes; byte 1 is the
// split selector; bytes 2 and 3 hold four capacity indexes (one nibble
// each); the rest is the stream or its frame descriptions.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/stream_oracle.h"

namespace {

using fuzzsupport::check;
using nostr_ws_detail::kOpClose;
using nostr_ws_detail::kOpPong;

constexpr size_t kCapacities[16] = {1, 2, 3, 9, 10, 16, 64, 126, 127, 200, 4096, 16385, 65536, 65545, 70000, 131072};
constexpr size_t kMaxBuiltStream = 1 << 17;
constexpr int kTimeoutMs = 1000;

// Payload bytes of built frames, as they stand in the stream, cut from a
// fixed pattern that looks like a text frame header every 8 bytes, so that
// a reader that loses its place finds plausible frames where there are
// none. Each states a 16-bit length of 24 to 31 KB, and read from any other
// place the pattern gives frames of about 100 bytes whose ends fall in
// changing places, so a stream read from the wrong place runs through few
// frames, not thousands. Masked frames carry the pattern as their masked
// bytes. kKey is the masking key.
constexpr char kKey[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
const std::string &pattern() {
  static const std::string p = [] {
    std::string made;
    const size_t n = 65535 + 256;
    for (size_t k = 0; k < n; ++k) {
      const size_t at = k % 8;
      made.push_back(at == 0   ? static_cast<char>(0x81)
                     : at == 1 ? static_cast<char>(126)
                               : static_cast<char>('a' + k % 26));
    }
    return made;
  }();
  return p;
}

// Frame descriptions, 4 bytes each:
//   b0: opcode (bits 0-3), FIN (bit 4), masked (bit 5), length form (bits 6-7:
//       shortest, 16-bit, 64-bit, or a header that states more than follows)
//   b1, b2: payload length, little-endian
//   b3: where the payload starts in the pattern; for the lying form also
//       which length is stated
void build_stream(std::string_view desc, std::string &out) {
  for (size_t i = 0; i + 4 <= desc.size(); i += 4) {
    const auto b0 = static_cast<uint8_t>(desc[i]);
    const size_t len = static_cast<uint8_t>(desc[i + 1]) | static_cast<size_t>(static_cast<uint8_t>(desc[i + 2])) << 8;
    if (out.size() + len + 14 > kMaxBuiltStream) {
      break;
    }
    const auto fill = static_cast<uint8_t>(desc[i + 3]);
    const unsigned form = b0 >> 6;
    const bool masked = (b0 & 0x20) != 0;
    uint64_t stated = len;
    if (form == 3) {
      static constexpr uint64_t kLies[4] = {1, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x100000000ull};
      stated = (fill & 3) == 0 ? len + 1 + (fill >> 2) : kLies[fill & 3];
    }
    out.push_back(static_cast<char>((b0 & 0x10 ? 0x80 : 0) | (b0 & 0x0F)));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (form == 0 && stated <= 125) {
      out.push_back(static_cast<char>(mask_bit | static_cast<char>(stated)));
    } else if ((form == 0 || form == 1) && stated <= 0xFFFF) {
      out.push_back(static_cast<char>(mask_bit | 126));
      out.push_back(static_cast<char>(stated >> 8));
      out.push_back(static_cast<char>(stated));
    } else {
      out.push_back(static_cast<char>(mask_bit | 127));
      for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>(stated >> shift));
      }
    }
    if (masked) {
      out.append(kKey, 4);
    }
    out.append(pattern(), fill, len);
  }
}

// The receive buffers, one per capacity, each exactly that long so that a
// write past the end is caught; made once for the whole run.
char *buffer_for(size_t index) {
  static const std::vector<std::unique_ptr<char[]>> buffers = [] {
    std::vector<std::unique_ptr<char[]>> made;
    for (size_t capacity : kCapacities) {
      made.push_back(std::make_unique<char[]>(capacity));
    }
    return made;
  }();
  return buffers[index].get();
}

void log_sink(int level, const char *tag, const char *message, void *) {
  check(level == 5 && tag != nullptr && message != nullptr, "log line");
  check(strlen(message) <= 4095, "log line length", static_cast<long>(strlen(message)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzsupport::Reader in{data, size};
  const uint8_t mode = in.byte();
  const uint8_t split = in.byte();
  const uint8_t caps_lo = in.byte();
  const uint8_t caps_hi = in.byte();
  const size_t capacity_index[4] = {size_t{caps_lo} & 15, size_t{caps_lo} >> 4, size_t{caps_hi} & 15,
                                    size_t{caps_hi} >> 4};
  if (mode & 2) {
    nostr_set_log_level(5);
    nostr_set_log_callback(log_sink, nullptr);
  } else {
    nostr_set_log_callback(nullptr, nullptr);
  }

  // Made once: with the sanitizers, buffers of this size made afresh in
  // every run cost more than the run's own work.
  static fuzzsupport::Feed feed;
  static streamoracle::WireStream wire;
  feed.reset();
  if (mode & 1) {
    build_stream(in.rest(), feed.stream);
  } else {
    feed.stream = in.rest();
  }
  feed.split(split);
  streamoracle::decode_stream(feed.stream, wire);
  streamoracle::Expected expected(wire);
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTED);

  // Read until every frame has been accounted for and the library says so
  // too; a last call checks that the end stays the end.
  for (size_t call = 0;; ++call) {
    check(call < 4 * feed.stream.size() + 8, "calls bounded by the stream", static_cast<long>(call));
    const bool was_finished = expected.finished();
    const size_t capacity = kCapacities[capacity_index[call % 4]];
    char *buffer = buffer_for(capacity_index[call % 4]);
    const int got = nostr_ws_receive(client, buffer, capacity, kTimeoutMs);
    const streamoracle::Outcome want = expected.receive(capacity);
    check(got == want.result, "result", got, want.result);
    if (got >= 0) {
      check(static_cast<size_t>(got) <= capacity - 1, "at most capacity - 1 bytes", got, static_cast<long>(capacity));
      check(buffer[static_cast<size_t>(got)] == '\0', "NUL-terminated", got);
      check(std::string_view(buffer, static_cast<size_t>(got)) == want.data, "message bytes", got);
    }
    check(nostr_ws_get_state(client) == expected.state(), "state", nostr_ws_get_state(client), expected.state());
    if (was_finished) {
      break;
    }
  }

  const bool connected_at_close = nostr_ws_get_state(client) == NOSTR_WS_CONNECTED;
  check(nostr_ws_close(client) == 0, "close");
  fuzzsupport::end_feed(feed);

  const auto sent = fuzzsupport::parse_client_frames(feed.client_bytes);
  const auto &pongs = expected.pongs();
  check(sent.size() == pongs.size() + (connected_at_close ? 1 : 0), "frames written", static_cast<long>(sent.size()),
        static_cast<long>(pongs.size()));
  for (size_t i = 0; i < pongs.size(); ++i) {
    check(sent[i].opcode == kOpPong && sent[i].payload == pongs[i], "pong echoes its ping", static_cast<long>(i));
  }
  if (connected_at_close) {
    check(sent.back().opcode == kOpClose && sent.back().payload.empty(), "close frame at the end");
  }
  return 0;
}
