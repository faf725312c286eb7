// Message assembly: nostr_ws_receive composes frames from the frame reader
// into messages (fragments joined, control frames answered or reported,
// compressed messages inflated). What it keeps from one call to the next is
// the read side's state below.
#ifndef NOSTR_WS_MESSAGE_RECEIVE_H
#define NOSTR_WS_MESSAGE_RECEIVE_H

namespace nostr_ws_detail {

// Where the read side stands between receive calls. Zero is in step, so a
// zeroed handle starts there.
enum class ReadSide : unsigned char {
  // At a frame boundary, the inflater (if any) at a message boundary.
  kInStep = 0,
  // At a frame boundary inside a compressed message that an earlier call
  // left (a timeout or a close frame between its fragments). Its remaining
  // fragments are still inflated, into scratch, to keep the inflater's
  // window in step with the server's; the message is then refused as a
  // stray continuation is.
  kInCompressedMessage,
  // The stream's place, or the inflater's window, is lost: every later
  // receive fails at once. Nothing leaves this state.
  kLost,
  // The client failed the connection over a text that is not UTF-8 and
  // wrote its close frame: every later receive and send fails at once with
  // that cause. Nothing leaves this state.
  kFailedText,
};

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_MESSAGE_RECEIVE_H
