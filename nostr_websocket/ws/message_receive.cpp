// nostr_ws_receive: frames from the frame reader made into one message per
// call, in the caller's buffer. On a compressed connection (RFC 7692) the
// payload of a compressed message goes to the inflater piece by piece.
#include "nostr_websocket/ws/message_receive.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>

#include "logging/nostr_log_internal.h"
#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/ws/frame.h"
#include "nostr_websocket/ws/frame_reader.h"
#include "nostr_websocket/ws/permessage_deflate.h"
#include "nostr_websocket/ws/utf8_check.h"

namespace nostr_ws_detail {

namespace {

constexpr char kPongMarker[] = "__PONG__";
constexpr size_t kPongMarkerLen = sizeof kPongMarker - 1;
constexpr size_t kMaxControlPayload = 125;  // RFC 6455 section 5.5

void log_received_text(const nostr_ws_client *c, const char *text, size_t len) {
  if (len != 0 && nostr_log_would_deliver(kTrafficLogLevel)) {
    nostr_log_emitf(kTrafficLogLevel, "websocket", "RECV %s:%d: %.*s", c->host != nullptr ? c->host : "", c->port,
                    static_cast<int>(len < kTrafficLogMaxChars ? len : kTrafficLogMaxChars), text);
  }
}

int deliver_text(const nostr_ws_client *c, char *buffer, size_t len) {
  buffer[len] = '\0';
  log_received_text(c, buffer, len);
  return static_cast<int>(len);
}

int deliver_pong(char *buffer, size_t capacity, size_t len) {
  // The marker goes in front only when the marked pong and its NUL fit with
  // a byte to spare.
  if (len + kPongMarkerLen < capacity - 1) {
    memmove(buffer + kPongMarkerLen, buffer, len);
    memcpy(buffer, kPongMarker, kPongMarkerLen);
    len += kPongMarkerLen;
  }
  buffer[len] = '\0';
  return static_cast<int>(len);
}

// What a frame on a compressed connection asks of the call.
enum class CompressedRule {
  kPlain,    // read and routed as on an uncompressed connection
  kInflate,  // its payload goes to the inflater
  kRefuse,   // breaks RFC 7692 (RSV1 where it may not be, a new message inside a compressed one): fails the stream
  kNoMemory,
};

// The payload pieces of a compressed frame on their way to the inflater.
struct InflateFeed {
  PerMessageDeflate *pmd;
  InflateStatus status;
};

bool feed_inflater(void *context, std::span<const unsigned char> piece) {
  auto *feed = static_cast<InflateFeed *>(context);
  feed->status = feed->pmd->feed(piece);
  return feed->status == InflateStatus::kOk;
}

void describe_lost_inflater(const nostr_ws_client *c, InflateStatus status) {
  if (status == InflateStatus::kOverBudget) {
    ws_diag_at("frame", "inflated_over_budget", *c);
  } else {
    ws_diag_at("frame", "inflate_failed", *c);
  }
}

// One nostr_ws_receive call: the caller's buffer and the text message
// assembled in it. Only the read side's state is carried from one call to
// the next; every result leaves through leave() or fail_closed().
class MessageCall {
 public:
  // `info`, when given, is told what the result is, and pongs come back
  // bare (nostr_ws_receive_message); without it they carry the marker.
  MessageCall(nostr_ws_client *client, char *buffer, size_t capacity, nostr_ws_message_t *info)
      : client_(client),
        buffer_(buffer),
        info_(info),
        // Lengths come back as int: above INT_MAX + 1 bytes, room makes no
        // difference, and a message of more than INT_MAX bytes could not
        // be told apart from a failure.
        capacity_(capacity < kMaxCapacity ? capacity : kMaxCapacity) {
    client->transport_ctx.io_failure = IoFailure::kNone;  // only this call's reads count
    if (client->read_side == ReadSide::kInCompressedMessage) [[unlikely]] {
      // The buffer of the call that began the message is gone.
      client->pmd->stop_storing();
      state_ = Assembly::kStrayInflating;
      held_ = capacity_ - 1;
    }
  }

  int run(int timeout_ms) {
    for (;;) {
      if (client_->state != NOSTR_WS_CONNECTED && client_->state != NOSTR_WS_CLOSING) {
        return failed_call(client_, NOSTR_WS_FAILURE_INVALID_CALL, -1);
      }
      Frame frame{};
      const FrameRead header = read_frame_header(client_, frame, timeout_ms);
      if (header != FrameRead::kOk) {
        // Nothing of a frame arrived: the stream is in step, and the
        // transport tells whether it was only a timeout. The stream is
        // idle, so the buffers can go until the next traffic.
        if (header == FrameRead::kLost) {
          return fail_closed(-1);
        }
        ws_release_idle_buffers(client_);
        return failed_call(client_, failure_of_transport(client_->transport_ctx), -1);
      }
      if (client_->read_extended) [[unlikely]] {
        if (const std::optional<int> result = extended_frame(frame, timeout_ms)) {
          return *result;
        }
        continue;
      }
      const std::span<unsigned char> place = payload_place(frame);
      frame.payload = place.data();
      const FrameRead payload = read_frame_payload(client_, frame, place, timeout_ms);
      if (payload == FrameRead::kLost) {
        return fail_closed(-1);
      }
      if (const std::optional<int> result = route(frame, payload == FrameRead::kOk)) {
        return leave(*result);
      }
    }
  }

 private:
  static constexpr size_t kMaxCapacity = static_cast<size_t>(INT_MAX) + 1;

  // Where the text message stands within the call.
  enum class Assembly {
    kIdle,            // no message under way
    kHolding,         // fragments held at the front of the buffer
    kInflating,       // a compressed message is inflated to the front of the buffer
    kStrayInflating,  // the rest of a compressed message an earlier call left is inflated into scratch
    kDiscarding,      // the message outgrew the buffer: its fragments are drained, then it is refused
  };

  bool in_message() const { return state_ != Assembly::kIdle; }
  bool in_compressed_message() const { return state_ == Assembly::kInflating || state_ == Assembly::kStrayInflating; }

  // Every result of the call once a frame was read, but a lost stream: a
  // message, -3 for a refused frame, -1 for a message dropped as too
  // large. A compressed message still under way outlives the call
  // (read_side says so) and is taken up by the next one.
  int leave(int result) {
    if (result == kNotUtf8) [[unlikely]] {
      return fail_over_text();
    }
    if (result == NOSTR_WS_ERR_PROTOCOL) {
      return failed_call(client_, NOSTR_WS_FAILURE_REFUSED_FRAME, result);
    }
    if (result < 0) {
      return failed_call(client_, NOSTR_WS_FAILURE_MESSAGE_TOO_LARGE, result);
    }
    return result;
  }

  int fail_closed(int result) {
    client_->read_side = ReadSide::kLost;
    return failed_call(client_, failure_of_lost_stream(client_->transport_ctx, NOSTR_WS_FAILURE_READ_OUT_OF_STEP),
                       result);
  }

  // Text that is not UTF-8 fails the connection (RFC 6455 section 8.1) with
  // close code 1007, the code for data a message's type does not allow
  // (section 7.4.1). The close frame goes out even after the peer's own:
  // it is the answer to it. Nothing of the text stays in the buffer.
  [[gnu::noinline]] int fail_over_text() {
    static constexpr unsigned char kInvalidPayloadData[] = {1007 >> 8, 1007 & 0xFF};
    ws_diag_at("frame", "invalid_utf8", *client_);
    buffer_[0] = '\0';
    client_->read_side = ReadSide::kFailedText;
    client_->state = NOSTR_WS_CLOSING;
    (void)ws_send_frame(client_, kOpClose, kInvalidPayloadData, sizeof kInvalidPayloadData);
    return failed_call(client_, NOSTR_WS_FAILURE_INVALID_UTF8, -1);
  }

  // A frame on a compressed or checking connection: the call's result, or
  // nullopt to read the next frame. Out of line: the frame loop of plain
  // connections stays small.
  [[gnu::noinline]] std::optional<int> extended_frame(Frame &frame, int timeout_ms) {
    if (client_->pmd != nullptr) {
      switch (compressed_rule(frame)) {
        case CompressedRule::kPlain:
          break;
        case CompressedRule::kInflate:
          return inflate_frame(frame, timeout_ms);
        case CompressedRule::kRefuse:
          ws_diag_at("frame", "compressed_frame_refused", *client_, "opcode=%d rsv1=%d", frame.opcode,
                     frame.rsv1 ? 1 : 0);
          return fail_closed(NOSTR_WS_ERR_PROTOCOL);
        case CompressedRule::kNoMemory:
          ws_diag_at("frame", "inflater_unavailable", *client_);
          return fail_closed(-1);
      }
    }
    const std::span<unsigned char> place = payload_place(frame);
    frame.payload = place.data();
    const FrameRead payload = client_->check_utf8 ? read_checked_payload(frame, place, timeout_ms)
                                                  : read_frame_payload(client_, frame, place, timeout_ms);
    if (payload == FrameRead::kLost) {
      return fail_closed(-1);
    }
    if (const std::optional<int> result = route(frame, payload == FrameRead::kOk)) {
      return leave(*result);
    }
    return std::nullopt;
  }

  // check_utf8: a text's frames are checked as they are read, while they are
  // hot (by the copy out of the read-ahead where there is one); the verdict
  // waits in text_check_ for the message's end, so a message refused for
  // other reasons is refused as it would be without the check.
  FrameRead read_checked_payload(const Frame &frame, std::span<unsigned char> place, int timeout_ms) {
    if (frame.opcode != kOpText && frame.opcode != kOpContinuation) {
      return read_frame_payload(client_, frame, place, timeout_ms);
    }
    if (frame.opcode == kOpText) {
      text_check_ = Utf8Check{};
    }
    return read_frame_payload_checked(client_, frame, place, timeout_ms, text_check_);
  }

  // Where the payload of `frame` goes: the front of the buffer, or behind
  // the fragments held. A control frame that does not fit behind them is
  // read into the control area instead, so that a message that fits is not
  // lost and a ping is still answered, as they would be with room to spare.
  std::span<unsigned char> payload_place(const Frame &frame) {
    auto *front = reinterpret_cast<unsigned char *>(buffer_);
    const size_t room = capacity_ - 1;  // one byte stays free for the NUL
    // While a compressed message is inflated, the text so far fills what
    // counts as held: control frames go to the control area.
    if (state_ != Assembly::kHolding && !in_compressed_message()) {
      return {front, room};
    }
    const std::span<unsigned char> behind(front + held_, room - held_);
    const size_t control_room = room < kMaxControlPayload ? room : kMaxControlPayload;
    if (is_control(frame.opcode) && frame.len > behind.size() && frame.len <= control_room) {
      return {control_, control_room};
    }
    return behind;
  }

  // A text whose first frame has RSV1 set is compressed, and so are the
  // continuations of a compressed message; RSV1 anywhere else fails the
  // connection (RFC 7692 section 6.1).
  CompressedRule compressed_rule(const Frame &frame) {
    const bool control = is_control(frame.opcode);
    if (frame.rsv1 && (control || frame.opcode == kOpContinuation)) {
      return CompressedRule::kRefuse;
    }
    if (control) {
      return CompressedRule::kPlain;
    }
    if (in_compressed_message()) {
      // The server's window holds the whole message: a new one inside it
      // leaves ours apart from it.
      return frame.opcode == kOpContinuation ? CompressedRule::kInflate : CompressedRule::kRefuse;
    }
    if (!frame.rsv1) {
      return CompressedRule::kPlain;
    }
    if (frame.opcode != kOpText || in_message()) {
      return CompressedRule::kRefuse;  // compressed binary, or a compressed message inside a plain one: never inflated
    }
    if (!client_->pmd->begin_message(reinterpret_cast<unsigned char *>(buffer_), capacity_ - 1)) {
      return CompressedRule::kNoMemory;
    }
    state_ = Assembly::kInflating;
    held_ = capacity_ - 1;
    client_->read_side = ReadSide::kInCompressedMessage;
    return CompressedRule::kInflate;
  }

  // Feeds a compressed frame to the inflater: the call's result once the
  // message's last frame is in, or nullopt to read the next frame.
  [[gnu::noinline]] std::optional<int> inflate_frame(const Frame &frame, int timeout_ms) {
    InflateFeed feed{client_->pmd, InflateStatus::kOk};
    if (read_frame_payload_pieces(client_, frame, timeout_ms, feed_inflater, &feed) != FrameRead::kOk) {
      if (feed.status != InflateStatus::kOk) {
        describe_lost_inflater(client_, feed.status);
      }
      return fail_closed(-1);
    }
    if (!frame.fin) {
      return std::nullopt;
    }
    return finish_inflated();
  }

  // The end of a compressed message: its text; -1 when it inflated beyond
  // the room (dropped like an oversized message, stream and inflater still
  // in step) or was refused whatever it inflated to (a control frame between
  // its fragments had to be drained); -3 when it was the rest of a message
  // an earlier call left; -1 with the stream lost when its data was not
  // sound or the drop ran past its budget.
  int finish_inflated() {
    const bool stray = state_ == Assembly::kStrayInflating;
    const bool dropped = inflated_dropped_;
    state_ = Assembly::kIdle;
    inflated_dropped_ = false;
    size_t len = 0;
    const InflateStatus status = client_->pmd->finish(len);
    if (status == InflateStatus::kCorrupt || status == InflateStatus::kOverBudget) {
      describe_lost_inflater(client_, status);
      return fail_closed(-1);
    }
    client_->read_side = ReadSide::kInStep;
    if (stray) {
      return leave(NOSTR_WS_ERR_PROTOCOL);  // what a stray continuation gives
    }
    if (status == InflateStatus::kOverflow) {
      ws_diag_at("frame", "inflated_too_large", *client_);
      return leave(-1);
    }
    if (client_->check_utf8 && !dropped) {
      (void)text_check_.feed({reinterpret_cast<const unsigned char *>(buffer_), len});  // the text as inflated
    }
    return leave(dropped ? -1 : deliver_text_message(len));
  }

  // The one place where an uncompressed frame meets the message under way:
  // its result, or nullopt to read the next frame. `fits` is false when the
  // payload did not fit its place and was drained.
  std::optional<int> route(const Frame &frame, bool fits) {
    const size_t len = static_cast<size_t>(frame.len);
    switch (frame.opcode) {
      case kOpClose:
      case kOpPing:
      case kOpPong:
        if (!fits) {
          // Drained unanswered; between fragments the message goes with it.
          // A compressed one is still inflated to its end, to keep the
          // inflater's window in step with the server's.
          if (in_compressed_message()) {
            inflated_dropped_ = true;
            return std::nullopt;
          }
          return in_message() ? discard(false) : std::optional<int>(-1);
        }
        return on_control(frame.opcode, frame.payload, len);
      case kOpContinuation:
        if (!in_message()) {
          // No message under way. A frame too large for the buffer fails the
          // call before its opcode counts, as one outside a message always does.
          return fits ? NOSTR_WS_ERR_PROTOCOL : -1;
        }
        if (!fits || state_ == Assembly::kDiscarding) {
          return discard(frame.fin);
        }
        held_ += len;
        return frame.fin ? std::optional<int>(deliver_text_message(held_)) : std::nullopt;
      default:
        // Text, binary and the reserved opcodes each begin a message of
        // their own. Inside a message that is a protocol error, whether the
        // frame fitted or was drained; the stream stays at the next frame.
        if (in_message()) {
          return NOSTR_WS_ERR_PROTOCOL;
        }
        if (!fits) {
          // A first fragment that does not fit: the rest is drained too.
          return frame.opcode == kOpText && !frame.fin ? discard(false) : std::optional<int>(-1);
        }
        if (frame.opcode != kOpText) {
          return NOSTR_WS_ERR_PROTOCOL;  // binary and reserved opcodes
        }
        if (frame.fin) {
          return deliver_text_message(len);
        }
        state_ = Assembly::kHolding;
        held_ = len;
        return std::nullopt;
    }
  }

  // The message is lost; the last fragment ends the call with -1.
  std::optional<int> discard(bool last) {
    state_ = Assembly::kDiscarding;
    return last ? std::optional<int>(-1) : std::nullopt;
  }

  std::optional<int> on_control(int opcode, unsigned char *payload, size_t len) {
    switch (opcode) {
      case kOpClose:
        client_->state = NOSTR_WS_CLOSING;
        memmove(buffer_, payload, len);
        buffer_[len] = '\0';
        return deliver_close(len);
      case kOpPing: {
        // The answer is the library's, not a call of the caller's: its
        // failure leaves the caller's last cause as it was.
        const int last_failure = client_->last_failure;
        (void)ws_send_frame(client_, kOpPong, payload, len);
        client_->last_failure = last_failure;
        return std::nullopt;
      }
      default:  // pong
        if (in_message() && state_ != Assembly::kStrayInflating) {
          return std::nullopt;  // a message under way is not given up for a pong
        }
        memmove(buffer_, payload, len);  // from the control area, after a stray message's call
        if (info_ != nullptr) {
          buffer_[len] = '\0';
          return delivered(NOSTR_WS_MESSAGE_PONG, len);
        }
        return deliver_pong(buffer_, capacity_, len);
    }
  }

  // A text, pong or close delivered: what `info_` is told.
  int delivered(int kind, size_t len, size_t data_at = 0, int close_code = 0) {
    if (info_ != nullptr) {
      info_->kind = kind;
      info_->close_code = close_code;
      info_->data = buffer_ + data_at;
      info_->data_length = len - data_at;
    }
    return static_cast<int>(len);
  }

  // What deliver_text_message and deliver_close give for text that is not
  // UTF-8; leave() makes it the call's failure.
  static constexpr int kNotUtf8 = INT_MIN;

  // Without check_utf8, text_check_ was never fed and passes.
  int deliver_text_message(size_t len) {
    if (!text_check_.finish()) [[unlikely]] {
      return kNotUtf8;
    }
    deliver_text(client_, buffer_, len);
    return delivered(NOSTR_WS_MESSAGE_TEXT, len);
  }

  // RFC 6455 section 5.5.1: a close payload is empty, or a big-endian status
  // code and a reason. A lone byte is no status code.
  int deliver_close(size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(buffer_);
    if (len < 2) {
      return delivered(NOSTR_WS_MESSAGE_CLOSE, len, len, kNoStatusCode);
    }
    if (client_->check_utf8 && !utf8_valid({p + 2, len - 2})) [[unlikely]] {
      return kNotUtf8;
    }
    return delivered(NOSTR_WS_MESSAGE_CLOSE, len, 2, p[0] << 8 | p[1]);
  }

  static constexpr int kNoStatusCode = 1005;  // RFC 6455 section 7.4.1

  nostr_ws_client *client_;
  char *buffer_;
  nostr_ws_message_t *info_;
  size_t capacity_;
  Assembly state_ = Assembly::kIdle;
  size_t held_ = 0;                // bytes of the message at the front of the buffer
  bool inflated_dropped_ = false;  // the compressed message under way will be refused
  Utf8Check text_check_;           // check_utf8: the text message's frames so far
  unsigned char control_[kMaxControlPayload];
};

}  // namespace

}  // namespace nostr_ws_detail

using namespace nostr_ws_detail;

namespace {

// The fields of nostr_ws_message_t written here, in bytes from its start.
constexpr size_t kMessageFieldsWritten = offsetof(nostr_ws_message_t, cause) + sizeof(int);

int receive(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms, nostr_ws_message_t *info) {
  if (client == nullptr) {
    return -1;
  }
  if (buffer == nullptr || capacity == 0) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_CALL, -1);
  }
  if (client->read_side == ReadSide::kLost) {
    ws_diag_at("frame", "stream_out_of_step", *client);
    return failed_call(client, NOSTR_WS_FAILURE_READ_OUT_OF_STEP, -1);
  }
  if (client->read_side == ReadSide::kFailedText) {
    return failed_call(client, NOSTR_WS_FAILURE_INVALID_UTF8, -1);
  }
  MessageCall call(client, buffer, capacity, info);
  return call.run(timeout_ms);
}

}  // namespace

extern "C" int nostr_ws_receive(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms) noexcept {
  return receive(client, buffer, capacity, timeout_ms, nullptr);
}

extern "C" int nostr_ws_receive_message(nostr_ws_client_t *client, char *buffer, size_t capacity, int timeout_ms,
                                        nostr_ws_message_t *message) noexcept {
  if (message == nullptr || message->size < kMessageFieldsWritten) {
    return -1;
  }
  message->kind = NOSTR_WS_MESSAGE_NONE;
  message->close_code = 0;
  message->data = nullptr;
  message->data_length = 0;
  message->cause = NOSTR_WS_FAILURE_NONE;
  const int result = receive(client, buffer, capacity, timeout_ms, message);
  if (result < 0) {
    message->cause = client != nullptr ? client->last_failure : NOSTR_WS_FAILURE_INVALID_CALL;
  }
  return result;
}
