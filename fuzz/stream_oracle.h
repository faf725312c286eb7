// The stream target's oracle: the peer's stream cut into frames by an
// independent decoder (wslay's), and what nostr_ws_receive must make of
// those frames by the rules its header documents. Compiled without the
// fuzzer's coverage instrumentation: only the library's branches should
// steer the fuzzer.
#ifndef NOSTR_WS_FUZZ_STREAM_ORACLE_H
#define NOSTR_WS_FUZZ_STREAM_ORACLE_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"

namespace streamoracle {

struct WireFrame {
  int opcode;
  bool fin;
  size_t payload_at;  // unmasked payload: WireStream::payloads[payload_at, + payload_len)
  size_t payload_len;
};

// The stream in frames. `cut` when bytes follow the last whole frame that
// do not make one (a header or a payload the stream ends inside).
struct WireStream {
  std::vector<WireFrame> frames;
  std::string payloads;
  bool cut = false;

  std::string_view payload(const WireFrame &f) const {
    return std::string_view(payloads).substr(f.payload_at, f.payload_len);
  }
};

// wslay decodes the stream; a frame it refuses must be one the client takes
// beyond the rules wslay keeps (a longer length form than needed, a long or
// fragmented control frame), and is taken with the test support's header
// reader, wslay going on behind it. Any other refusal fails the run. `out`
// is overwritten (its buffers are kept, to be made only once).
void decode_stream(std::string_view stream, WireStream &out);

// What one receive call must give.
struct Outcome {
  int result;
  std::string_view data;  // when result >= 0; valid until the next call
};

// nostr_ws_receive over the decoded frames, one call at a time.
class Expected {
 public:
  explicit Expected(const WireStream &wire) : wire_(wire) {}

  // Every frame taken (or the stream's place lost): the next call fails.
  bool finished() const { return lost_ || next_ == wire_.frames.size(); }
  int state() const { return state_; }
  // The payloads of the pings the client had to answer, in order.
  const std::vector<std::string_view> &pongs() const { return pongs_; }

  Outcome receive(size_t capacity);

 private:
  const WireStream &wire_;
  size_t next_ = 0;
  bool lost_ = false;
  int state_ = NOSTR_WS_CONNECTED;
  std::string held_;  // the fragments of a message under way, or a marked pong
  std::vector<std::string_view> pongs_;
};

}  // namespace streamoracle

#endif  // NOSTR_WS_FUZZ_STREAM_ORACLE_H
