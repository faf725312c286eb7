// permessage-deflate (RFC 7692): the offer, the check of the server's
// answer, and the per-connection compressor and bounded decompressor.
//
// The state exists only on a connection that negotiated the extension; the
// zlib streams inside it are made at their first use, so a connection that
// never sends a long text holds no compressor.
#ifndef NOSTR_WS_PERMESSAGE_DEFLATE_H
#define NOSTR_WS_PERMESSAGE_DEFLATE_H

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

struct nostr_ws_client;

namespace nostr_ws_detail {
struct ConnectParams;

// The request header line of the offer: the server may pick the client's
// window (client_max_window_bits without a value).
inline constexpr std::string_view kDeflateOfferLine =
    "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";

// What the server's answer settled. Window bits are 8..15.
struct DeflateParams {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  int server_max_window_bits = 15;
  int client_max_window_bits = 15;
};

enum class ExtensionAnswer {
  kNone,      // no extension accepted: an uncompressed connection
  kAccepted,  // permessage-deflate with the parameters stored
  kRefused,   // the answer breaks the rules: the connect must fail
};

// Checks every Sec-WebSocket-Extensions header in `headers` (the answer's
// header lines, "\r\n"-separated, status line excluded) against our offer.
ExtensionAnswer parse_extension_answer(std::string_view headers, DeflateParams &out);

// Texts shorter than this go out uncompressed: the few bytes deflate could
// save do not pay for its work, and RSV1 clear is always allowed.
inline constexpr size_t kMinCompressedText = 64;

enum class InflateStatus {
  kOk,          // the message fitted (feed: so far sound)
  kOverflow,    // it inflated beyond the room: dropped, context still in step
  kCorrupt,     // not valid deflate data, or not ended where a message must end: the context is lost
  kOverBudget,  // a dropped message inflated beyond its budget: given up, the context is lost
};

// A dropped message is still inflated to its end while the server's window
// carries over, and a few bytes can inflate to gigabytes: the work spent on
// it is bounded by the larger of these.
inline constexpr size_t kDropBudgetFloor = size_t{16} << 20;
inline constexpr size_t kDropBudgetPerRoomByte = 64;

class PerMessageDeflate {
 public:
  explicit PerMessageDeflate(const DeflateParams &params) : params_(params) {}
  ~PerMessageDeflate();
  PerMessageDeflate(const PerMessageDeflate &) = delete;
  PerMessageDeflate &operator=(const PerMessageDeflate &) = delete;

  const DeflateParams &params() const { return params_; }

  // ---- sending
  // True when a text of this length goes out compressed (RSV1 set). Never
  // with a client window of 8: zlib cannot deflate with a 256-byte window.
  bool compresses(size_t text_len) const;
  // Deflates one whole message into `out` (at least the text's length and
  // the four tail bytes) and strips the trailing 00 00 ff ff. Returns the
  // compressed length, always shorter than the text, or -1 when the text
  // goes out uncompressed: deflating would not make it shorter (the
  // compressor starts afresh), or zlib failed (the compressor is gone and
  // later texts go out uncompressed too). Nothing is sent either way.
  long deflate_message(std::span<const unsigned char> text, std::span<unsigned char> out);
  // The message last deflated never reached the server: the compressor
  // starts afresh, so that nothing later refers back into it.
  void forget_last_message();

  // ---- receiving: begin, feed every payload byte of the message (all
  // fragments, in order), finish.
  // `out` has room for `room` bytes of text plus one more (the NUL's
  // place, used here to notice a message one byte too long).
  bool begin_message(unsigned char *out, size_t room);
  // ok while the data is sound; output beyond the room is counted and
  // discarded, never stored.
  InflateStatus feed(std::span<const unsigned char> compressed);
  // The rest of the message is inflated into scratch only: the room given
  // to begin_message is no longer there (the message outlives its call).
  void stop_storing();
  // Appends the four tail bytes, which must close an empty stored block at a
  // block boundary (RFC 7692 section 7.2.2), and ends the message. On ok,
  // `len` is the inflated length (at most room).
  InflateStatus finish(size_t &len);
  static constexpr unsigned char kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
  bool in_message() const { return in_message_; }

  // Bytes of heap the zlib streams hold now (the record itself excluded).
  size_t zlib_bytes() const { return zlib_bytes_; }

 private:
  static voidpf counted_alloc(voidpf opaque, uInt items, uInt size);
  static void counted_free(voidpf opaque, voidpf address);
  void prepare_stream(z_stream &zs);
  bool ensure_deflater();
  bool set_deflate_level(int level, std::span<unsigned char> out);
  // zlib failed: later texts go out uncompressed.
  void give_up_deflating();
  bool ensure_inflater();
  InflateStatus inflate_input(const unsigned char *data, size_t len);
  bool tail_closes_message();
  bool restart_after_final_block();

  DeflateParams params_;
  z_stream deflater_{};
  z_stream inflater_{};
  bool deflater_ready_ = false;
  int deflater_level_ = 0;
  bool deflater_broken_ = false;
  bool inflater_ready_ = false;

  // The message being inflated.
  bool in_message_ = false;
  bool overflowed_ = false;
  bool stream_ended_ = false;  // a final block came: the rest is ignored
  unsigned char *out_ = nullptr;
  size_t room_ = 0;
  size_t produced_ = 0;
  uLong total_out_at_begin_ = 0;
  uLong budget_ = 0;  // inflated bytes a dropped message may reach

  size_t zlib_bytes_ = 0;
};

// Makes the state for a negotiated connection; null when memory is short.
PerMessageDeflate *pmd_create(const DeflateParams &params);
void pmd_destroy(PerMessageDeflate *pmd);

// Handshake: checks the answer's extension headers against the offer (or
// its absence: without one, any extension named fails the connect) and,
// when the server accepted, gives the connection its state. 0 when the connect
// may go on (compressed or not), -1 when it must fail.
int ws_accept_extensions(nostr_ws_client *client, std::string_view headers, const ConnectParams &connect);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_PERMESSAGE_DEFLATE_H
