// Fuzz target: the relay's byte stream after the handshake.
//
// The input becomes a stream of server bytes (taken as they are, or built
// from compact frame descriptions so that long and lying frames are cheap to
// reach), split into pieces, and read with nostr_ws_receive until the stream
// is used up, with a capacity that changes from call to call. Every result
// is compared with a reference reader that works on the whole stream at
// once, with no read-ahead and no splitting, so any byte taken from the
// wrong place (the middle of a frame read as a header or returned as a
// message) shows as a difference. Besides: never more than capacity - 1
// bytes, always NUL-terminated, every ping answered by its pong, and the
// close frame written at the end only while the handle is still connected.
//
// Input: byte 0 bit 0 picks built frames over raw bytes; byte 1 is the
// split selector; bytes 2 and 3 hold four capacity indexes (one nibble
// each); the rest is the stream or its frame descriptions.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"

namespace {

using fuzzsupport::check;

constexpr size_t kCapacities[16] = {1, 2, 3, 9, 10, 16, 64, 126, 127, 200, 4096, 16385, 65536, 65545, 70000, 131072};
constexpr size_t kMaxBuiltStream = 1 << 18;
constexpr int kTimeoutMs = 1000;
constexpr size_t kMaxControlPayload = 125;

// Payload bytes of built frames, cut from a fixed pattern that looks like
// frame headers every 7 bytes, so that a reader that loses its place finds
// plausible frames where there are none. The masked form uses kKey.
constexpr char kKey[4] = {0x37, static_cast<char>(0xFA), 0x21, 0x3D};
struct Patterns {
  std::string plain;
  std::string masked;
};
const Patterns &patterns() {
  static const Patterns p = [] {
    Patterns made;
    const size_t n = 65535 + 4 * 256;
    for (size_t k = 0; k < n; ++k) {
      made.plain.push_back(k % 7 == 0 ? static_cast<char>(0x81) : static_cast<char>('a' + k % 26));
      made.masked.push_back(static_cast<char>(made.plain.back() ^ kKey[k % 4]));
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
std::string build_stream(std::string_view desc) {
  std::string out;
  for (size_t i = 0; i + 4 <= desc.size() && out.size() < kMaxBuiltStream; i += 4) {
    const auto b0 = static_cast<uint8_t>(desc[i]);
    const size_t len = static_cast<uint8_t>(desc[i + 1]) | static_cast<size_t>(static_cast<uint8_t>(desc[i + 2])) << 8;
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
    const size_t start = (masked ? 4u : 1u) * fill;
    out.append((masked ? patterns().masked : patterns().plain).data() + start, len);
  }
  return out;
}

// What one receive call must give.
struct Outcome {
  int result;
  std::string data;  // when result >= 0
};

// nostr_ws_receive as the header documents it, over the whole stream.
struct Reference {
  std::string_view s;
  size_t pos = 0;
  bool out_of_step = false;
  int state = NOSTR_WS_CONNECTED;
  std::vector<std::string> pongs;  // payloads the client must have answered with

  bool finished() const { return out_of_step || pos == s.size(); }

  struct Header {
    int opcode;
    bool fin;
    bool masked;
    uint64_t len;
    char key[4];
    size_t size;
  };
  enum class Got { header, end, cut };

  Got header(Header &h) const {
    const size_t left = s.size() - pos;
    if (left == 0) {
      return Got::end;
    }
    if (left < 2) {
      return Got::cut;
    }
    const auto b0 = static_cast<uint8_t>(s[pos]);
    const auto b1 = static_cast<uint8_t>(s[pos + 1]);
    h.fin = (b0 & 0x80) != 0;
    h.opcode = b0 & 0x0F;
    h.masked = (b1 & 0x80) != 0;
    const unsigned code = b1 & 0x7F;
    const size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
    h.size = 2 + ext + (h.masked ? 4 : 0);
    if (left < h.size) {
      return Got::cut;
    }
    h.len = code;
    if (ext != 0) {
      h.len = 0;
      for (size_t i = 0; i < ext; ++i) {
        h.len = h.len << 8 | static_cast<uint8_t>(s[pos + 2 + i]);
      }
    }
    if (h.masked) {
      memcpy(h.key, s.data() + pos + 2 + ext, 4);
    }
    return Got::header;
  }

  Outcome lose_step() {
    out_of_step = true;
    return {-1, {}};
  }

  Outcome receive(size_t capacity) {
    if (out_of_step) {
      return {-1, {}};
    }
    bool assembling = false;
    bool overflowed = false;
    std::string message;
    for (;;) {
      const size_t room = capacity - 1 - (overflowed ? 0 : message.size());
      Header h{};
      const Got got = header(h);
      if (got == Got::end) {
        return {-1, {}};  // end of stream before a frame: no byte of a frame taken
      }
      if (got == Got::cut) {
        return lose_step();
      }
      pos += h.size;
      if (s.size() - pos < h.len) {
        return lose_step();  // the stream ends inside the payload or its drain
      }
      const auto len = static_cast<size_t>(h.len);
      // Between fragments, a control frame needs no room behind the part
      // held: it fits when it would fit the buffer on its own (up to the
      // 125 bytes a control frame may have).
      const bool control_fits =
          assembling && !overflowed && h.opcode >= 0x8 && h.len <= std::min<size_t>(kMaxControlPayload, capacity - 1);
      if (h.len > room && !control_fits) {
        pos += len;
        // Too long: dropped. Only the start of a fragmented message, or any
        // frame inside one, lets the call read on (to drain the message).
        if (!assembling && !(h.opcode == 0x1 && !h.fin)) {
          return {-1, {}};
        }
        assembling = true;
        overflowed = true;
        if (h.opcode == 0x0 && h.fin) {
          return {-1, {}};
        }
        continue;
      }
      std::string payload(s.substr(pos, len));
      pos += len;
      if (h.masked) {
        for (size_t i = 0; i < len; ++i) {
          payload[i] = static_cast<char>(payload[i] ^ h.key[i % 4]);
        }
      }
      switch (h.opcode) {
        case 0x1:
          if (assembling) {
            return {NOSTR_WS_ERR_PROTOCOL, {}};
          }
          if (h.fin) {
            return {static_cast<int>(len), payload};
          }
          assembling = true;
          message = payload;
          continue;
        case 0x0:
          if (!assembling) {
            return {NOSTR_WS_ERR_PROTOCOL, {}};
          }
          if (!overflowed) {
            message += payload;
          }
          if (!h.fin) {
            continue;
          }
          if (overflowed) {
            return {-1, {}};
          }
          return {static_cast<int>(message.size()), message};
        case 0x8:
          state = NOSTR_WS_CLOSING;
          return {static_cast<int>(len), payload};
        case 0x9:
          if (len <= nostr_ws_detail::kMaxFramePayload) {
            pongs.push_back(payload);
          }
          continue;
        case 0xA:
          if (assembling) {
            continue;
          }
          if (len + 8 < capacity - 1) {
            payload = "__PONG__" + payload;
          }
          return {static_cast<int>(payload.size()), payload};
        default:
          return {NOSTR_WS_ERR_PROTOCOL, {}};
      }
    }
  }
};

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
  const size_t capacities[4] = {kCapacities[caps_lo & 15], kCapacities[caps_lo >> 4], kCapacities[caps_hi & 15],
                                kCapacities[caps_hi >> 4]};
  if (mode & 2) {
    nostr_set_log_level(5);
    nostr_set_log_callback(log_sink, nullptr);
  } else {
    nostr_set_log_callback(nullptr, nullptr);
  }

  fuzzsupport::Feed feed;
  feed.stream = (mode & 1) ? build_stream(in.rest()) : std::string(in.rest());
  feed.pieces = fuzzsupport::split_sizes(feed.stream.size(), split);
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTED);
  Reference ref;
  ref.s = feed.stream;

  // Exactly capacity bytes each, so that a write past the end is caught.
  const std::unique_ptr<char[]> buffers[4] = {
      std::make_unique<char[]>(capacities[0]), std::make_unique<char[]>(capacities[1]),
      std::make_unique<char[]>(capacities[2]), std::make_unique<char[]>(capacities[3])};

  // Read until the reference has used up the stream and the library says
  // so too; a last call checks that the end stays the end.
  for (size_t call = 0;; ++call) {
    check(call < 4 * feed.stream.size() + 8, "calls bounded by the stream", static_cast<long>(call));
    const bool was_finished = ref.finished();
    const size_t capacity = capacities[call % 4];
    const std::unique_ptr<char[]> &buffer = buffers[call % 4];
    const int got = nostr_ws_receive(client, buffer.get(), capacity, kTimeoutMs);
    const Outcome want = ref.receive(capacity);
    check(got == want.result, "result", got, want.result);
    if (got >= 0) {
      check(static_cast<size_t>(got) <= capacity - 1, "at most capacity - 1 bytes", got, static_cast<long>(capacity));
      check(buffer[static_cast<size_t>(got)] == '\0', "NUL-terminated", got);
      check(std::string_view(buffer.get(), static_cast<size_t>(got)) == want.data, "message bytes", got);
    }
    check(nostr_ws_get_state(client) == ref.state, "state", nostr_ws_get_state(client), ref.state);
    if (was_finished) {
      break;
    }
  }

  const bool connected_at_close = nostr_ws_get_state(client) == NOSTR_WS_CONNECTED;
  check(nostr_ws_close(client) == 0, "close");
  fuzzsupport::end_feed(feed);

  const auto sent = fuzzsupport::parse_client_frames(feed.client_bytes);
  check(sent.size() == ref.pongs.size() + (connected_at_close ? 1 : 0), "frames written",
        static_cast<long>(sent.size()), static_cast<long>(ref.pongs.size()));
  for (size_t i = 0; i < ref.pongs.size(); ++i) {
    check(sent[i].opcode == 0xA && sent[i].payload == ref.pongs[i], "pong echoes its ping", static_cast<long>(i));
  }
  if (connected_at_close) {
    check(sent.back().opcode == 0x8 && sent.back().payload.empty(), "close frame at the end");
  }
  return 0;
}
