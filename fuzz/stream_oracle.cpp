#include "fuzz/stream_oracle.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/frames.h"

namespace streamoracle {

namespace {

constexpr int kOpContinuation = 0x0;
constexpr int kOpText = 0x1;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxPongPayload = 65535;  // the longest frame the client writes
constexpr std::string_view kPongMarker = "__PONG__";

void check(bool ok, const char *what, long a = 0, long b = 0) {
  if (!ok) {
    fprintf(stderr, "fuzz check failed: %s (%ld, %ld)\n", what, a, b);
    abort();
  }
}

// The stream's frames as the test support's header reader walks them: where
// each starts and what its header says, up to the first frame the stream
// ends inside.
struct HeaderWalk {
  struct Entry {
    size_t at;
    testsupport::FrameHeader header;
  };
  std::vector<Entry> frames;
  size_t end = 0;  // where the last whole frame ends
};

void walk_headers(std::string_view s, HeaderWalk &walk) {
  walk.frames.clear();
  walk.end = 0;
  testsupport::FrameHeader h;
  while (testsupport::read_frame_header(reinterpret_cast<const unsigned char *>(s.data()) + walk.end,
                                        s.size() - walk.end, &h) &&
         s.size() - walk.end - h.header_length >= h.payload_length) {
    walk.frames.push_back({walk.end, h});
    walk.end += h.header_length + static_cast<size_t>(h.payload_length);
  }
}

// What the client takes beyond what wslay takes: a longer length form than
// the length needs, and control frames that are long or fragmented. wslay
// refuses these.
bool client_leniency(const testsupport::FrameHeader &h) {
  const bool longer_form = h.header_length != testsupport::shortest_header_length(h.payload_length, h.masked);
  const bool odd_control = h.opcode >= kOpClose && (h.payload_length > kMaxControlPayload || !h.fin);
  return longer_form || odd_control;
}

// wslay's frame decoder, fed from memory. feed_until() hands it the stream
// up to a point; decode() then takes every frame it finds there.
class Wslay {
 public:
  explicit Wslay(std::string_view bytes, size_t from = 0) : bytes_(bytes), pos_(from), stop_(from) {
    static constexpr wslay_frame_callbacks kCallbacks = {send_nothing, recv_from_memory, no_mask};
    check(wslay_frame_context_init(&ctx_, &kCallbacks, this) == 0, "wslay context");
  }
  ~Wslay() { wslay_frame_context_free(ctx_); }
  Wslay(const Wslay &) = delete;
  Wslay &operator=(const Wslay &) = delete;

  void feed_until(size_t stop) { stop_ = stop; }
  // Goes on behind bytes wslay is not shown.
  void skip_to(size_t at) { pos_ = stop_ = at; }
  size_t boundary() const { return boundary_; }

  // Appends every whole frame in the bytes fed so far; false when wslay
  // refuses one.
  bool decode(WireStream &out) {
    for (;;) {
      wslay_frame_iocb iocb{};
      const ssize_t r = wslay_frame_recv(ctx_, &iocb);
      if (r == WSLAY_ERR_WANT_READ) {
        return true;
      }
      if (r < 0) {
        check(r == WSLAY_ERR_PROTO, "wslay result", static_cast<long>(r));
        return false;
      }
      if (!in_frame_) {
        frame_ = {iocb.opcode, iocb.fin != 0, out.payloads.size(), 0};
        length_ = iocb.payload_length;
        masked_ = iocb.mask != 0;
        in_frame_ = true;
      }
      out.payloads.append(reinterpret_cast<const char *>(iocb.data), iocb.data_length);
      frame_.payload_len += iocb.data_length;
      if (frame_.payload_len == length_) {
        // wslay takes only the shortest length form, so the header's size
        // follows from the length.
        boundary_ += testsupport::shortest_header_length(length_, masked_) + frame_.payload_len;
        out.frames.push_back(frame_);
        in_frame_ = false;
      }
    }
  }
  bool in_frame() const { return in_frame_; }

 private:
  static ssize_t send_nothing(const uint8_t *, size_t, int, void *) { return -1; }
  static int no_mask(uint8_t *, size_t, void *) { return -1; }
  static ssize_t recv_from_memory(uint8_t *buf, size_t len, int, void *self) {
    auto *w = static_cast<Wslay *>(self);
    const size_t n = std::min(len, w->stop_ - w->pos_);
    if (n == 0) {
      errno = EAGAIN;
      return -1;
    }
    memcpy(buf, w->bytes_.data() + w->pos_, n);
    w->pos_ += n;
    return static_cast<ssize_t>(n);
  }

  std::string_view bytes_;
  size_t pos_;
  size_t stop_;
  size_t boundary_ = 0;  // offset from the start of the bytes shown
  bool in_frame_ = false;
  WireFrame frame_{};
  uint64_t length_ = 0;
  bool masked_ = false;
  wslay_frame_context_ptr ctx_ = nullptr;
};

void append_lenient_frame(std::string_view s, const HeaderWalk::Entry &e, WireStream &out) {
  const testsupport::FrameHeader &h = e.header;
  const auto len = static_cast<size_t>(h.payload_length);
  const size_t at = out.payloads.size();
  out.payloads.append(s.substr(e.at + h.header_length, len));
  if (h.masked) {
    for (size_t i = 0; i < len; ++i) {
      out.payloads[at + i] = static_cast<char>(out.payloads[at + i] ^ h.mask_key[i % 4]);
    }
  }
  out.frames.push_back({h.opcode, h.fin, at, len});
}

void check_same_frame(const WireFrame &f, const testsupport::FrameHeader &h, size_t index) {
  check(f.opcode == h.opcode && f.fin == h.fin && f.payload_len == h.payload_length,
        "wslay and the header walk see the same frame", static_cast<long>(index), f.opcode);
}

}  // namespace

void decode_stream(std::string_view s, WireStream &out) {
  static HeaderWalk walk;
  walk_headers(s, walk);
  out.frames.clear();
  out.payloads.clear();
  out.payloads.reserve(s.size());
  Wslay wslay(s);
  size_t skipped = 0;  // bytes of the lenient frames, which wslay never sees
  auto decode_until = [&](size_t stop) {
    wslay.feed_until(stop);
    check(wslay.decode(out), "wslay refused a frame the client is not meant to take", static_cast<long>(stop));
    check(!wslay.in_frame() && wslay.boundary() + skipped == stop, "wslay's frames end where the walk's do",
          static_cast<long>(wslay.boundary() + skipped), static_cast<long>(stop));
  };
  for (const HeaderWalk::Entry &e : walk.frames) {
    if (!client_leniency(e.header)) {
      continue;
    }
    decode_until(e.at);
    append_lenient_frame(s, e, out);
    const size_t size = e.header.header_length + static_cast<size_t>(e.header.payload_length);
    skipped += size;
    wslay.skip_to(e.at + size);
  }
  decode_until(walk.end);
  // Both decoders must see the same frames, in order.
  check(out.frames.size() == walk.frames.size(), "as many frames as the walk", static_cast<long>(out.frames.size()),
        static_cast<long>(walk.frames.size()));
  for (size_t i = 0; i < out.frames.size(); ++i) {
    check_same_frame(out.frames[i], walk.frames[i].header, i);
  }
  // What follows the last whole frame must not make one for wslay either.
  out.cut = walk.end < s.size();
  if (out.cut) {
    Wslay tail(s, walk.end);
    tail.feed_until(s.size());
    static WireStream none;
    none.frames.clear();
    none.payloads.clear();
    (void)tail.decode(none);
    check(none.frames.empty(), "wslay finds no whole frame in the tail", static_cast<long>(walk.end));
  }
}

Outcome Expected::receive(size_t capacity) {
  if (lost_) {
    return {-1, {}};
  }
  // A fragmented message is held until its last fragment, or dropped (read
  // to its end, then refused) once it has outgrown the buffer.
  enum class Message { kNone, kHeld, kDropped } message = Message::kNone;
  held_.clear();
  for (;;) {
    if (next_ == wire_.frames.size()) {
      lost_ = wire_.cut;  // a frame the stream ends inside loses the stream's place
      return {-1, {}};
    }
    const WireFrame &f = wire_.frames[next_++];
    const std::string_view payload = wire_.payload(f);
    const size_t len = payload.size();
    const size_t room = capacity - 1 - (message == Message::kHeld ? held_.size() : 0);
    // Between fragments a control frame needs no room behind the part held:
    // it fits when it would fit the buffer on its own.
    const bool control_fits =
        message == Message::kHeld && f.opcode >= kOpClose && len <= std::min(kMaxControlPayload, capacity - 1);
    // Text, binary and the reserved opcodes begin a message of their own:
    // inside a message that is refused, whether the frame fitted or was
    // drained, and the next call reads on from the next frame.
    const bool begins_message =
        f.opcode != kOpContinuation && f.opcode != kOpClose && f.opcode != kOpPing && f.opcode != kOpPong;
    if (message != Message::kNone && begins_message) {
      return {NOSTR_WS_ERR_PROTOCOL, {}};
    }
    if (len > room && !control_fits) {
      // A frame too long is dropped; only the start of a fragmented message,
      // or a frame inside one, lets the call read on.
      if (message == Message::kNone && !(f.opcode == kOpText && !f.fin)) {
        return {-1, {}};
      }
      message = Message::kDropped;
      if (f.opcode == kOpContinuation && f.fin) {
        return {-1, {}};
      }
      continue;
    }
    switch (f.opcode) {
      case kOpText:
        if (f.fin) {
          return {static_cast<int>(len), payload};
        }
        message = Message::kHeld;
        held_ = payload;
        continue;
      case kOpContinuation:
        if (message == Message::kNone) {
          return {NOSTR_WS_ERR_PROTOCOL, {}};
        }
        if (message == Message::kHeld) {
          held_ += payload;
        }
        if (!f.fin) {
          continue;
        }
        if (message == Message::kDropped) {
          return {-1, {}};
        }
        return {static_cast<int>(held_.size()), held_};
      case kOpClose:
        state_ = NOSTR_WS_CLOSING;
        return {static_cast<int>(len), payload};
      case kOpPing:
        if (len <= kMaxPongPayload) {
          pongs_.push_back(payload);
        }
        continue;
      case kOpPong:
        if (message != Message::kNone) {
          continue;  // a message under way is not given up for a pong
        }
        if (len + kPongMarker.size() < capacity - 1) {
          held_ = std::string(kPongMarker) + std::string(payload);
          return {static_cast<int>(held_.size()), held_};
        }
        return {static_cast<int>(len), payload};
      default:
        return {NOSTR_WS_ERR_PROTOCOL, {}};  // binary and reserved opcodes
    }
  }
}

}  // namespace streamoracle
