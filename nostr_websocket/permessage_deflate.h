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
class ConnectReport;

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
  none,      // no extension accepted: an uncompressed connection
  accepted,  // permessage-deflate with the parameters stored
  refused,   // the answer breaks the rules: the connect must fail
};

// Checks every Sec-WebSocket-Extensions header in `headers` (the answer's
// header lines, "\r\n"-separated, status line excluded) against our offer.
ExtensionAnswer parse_extension_answer(std::string_view headers, DeflateParams &out);

// Texts shorter than this go out uncompressed: the few bytes deflate could
// save do not pay for its work, and RSV1 clear is always allowed.
inline constexpr size_t kMinCompressedText = 64;

enum class InflateStatus {
  ok,        // the message fitted
  overflow,  // it inflated beyond the room: dropped, context still in step
  corrupt,   // not valid deflate data: the context is lost
};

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

  // ---- receiving: begin, feed every payload byte of the message (all
  // fragments, in order), finish.
  // `out` has room for `room` bytes of text plus one more (the NUL's
  // place, used here to notice a message one byte too long).
  bool begin_message(unsigned char *out, size_t room);
  // False when the data is corrupt. Output beyond the room is counted and
  // discarded, never stored.
  bool feed(std::span<const unsigned char> compressed);
  // The message's last bytes with the four tail bytes already behind them,
  // so that zlib sees them in one call.
  bool feed_last_with_tail(std::span<const unsigned char> compressed_and_tail);
  // Appends the four tail bytes (unless fed already) and ends the message.
  // On ok, `len` is the inflated length (at most room).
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
  bool ensure_inflater();
  bool inflate_input(const unsigned char *data, size_t len);
  bool restart_after_final_block();

  DeflateParams params_;
  z_stream deflater_{};
  z_stream inflater_{};
  bool deflater_ready_ = false;
  bool deflater_broken_ = false;
  bool inflater_ready_ = false;

  // The message being inflated.
  bool in_message_ = false;
  bool overflowed_ = false;
  bool stream_ended_ = false;  // a final block came: the rest is ignored
  bool tail_fed_ = false;
  unsigned char *out_ = nullptr;
  size_t room_ = 0;
  size_t produced_ = 0;

  size_t zlib_bytes_ = 0;
};

// Makes the state for a negotiated connection; null when memory is short.
PerMessageDeflate *pmd_create(const DeflateParams &params);
void pmd_destroy(PerMessageDeflate *pmd);

// Handshake: checks the answer's extension headers after an offer and, when
// the server accepted, gives the connection its state. 0 when the connect
// may go on (compressed or not), -1 when it must fail.
int ws_accept_extensions(nostr_ws_client *client, std::string_view headers, ConnectReport &report);

}  // namespace nostr_ws_detail

#endif  // NOSTR_WS_PERMESSAGE_DEFLATE_H
