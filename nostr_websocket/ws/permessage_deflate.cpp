// permessage-deflate (RFC 7692): negotiation and the zlib streams.
#include "nostr_websocket/ws/permessage_deflate.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "nostr_websocket/client.h"
#include "nostr_websocket/diagnostics.h"
#include "nostr_websocket/http/http_text.h"
#include "nostr_websocket/ws/frame.h"

namespace nostr_ws_detail {

namespace {

constexpr std::string_view kExtensionsHeader = "sec-websocket-extensions";
constexpr std::string_view kExtensionName = "permessage-deflate";

// The client's own texts are short REQ, EVENT and CLOSE arrays. Measured
// on relay events sent with context takeover (bench/run_deflate.py): an
// 8 KiB window at memory level 6 holds 71 KB where zlib's defaults (32 KiB,
// 8) hold 268 KB; on 360-byte events it compresses as well, on 2 KB events
// 2^15 would save a quarter of the bytes for 3.7 times the memory. Memory
// levels 7 and 8 gain nothing on these texts. The peer's inflater accepts
// any window up to the negotiated one.
constexpr int kDeflateWindowCap = 13;
constexpr int kDeflateMemLevel = 6;
// Texts of 1 KB and more: level 4 costs 0.5-0.7% more bytes than 6 and 15%
// fewer instructions per 2 KB event. Shorter ones spend most of their
// deflate time searching the window for matches: level 2's shorter search
// takes a quarter less time on 360-byte events for 2.6% more bytes (on 2 KB
// events it would cost 7% more). zlib switches levels between two messages
// without writing anything, since each message ends on a flush.
constexpr int kDeflateLevel = 4;
constexpr int kShortTextLevel = 2;
constexpr size_t kShortTextBytes = 1024;

int deflate_level_for(size_t text_len) {
  return text_len < kShortTextBytes ? kShortTextLevel : kDeflateLevel;
}

// zlib deflates with a window of at least 2^9; a peer told 8 by its
// extension may still send data made with 9, which a 2^9 inflater takes.
constexpr int kInflateWindowFloor = 9;
constexpr size_t kDiscardChunk = 8192;

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over one header value: RFC 7230 tokens, quoted strings and
// optional white space.
class ValueReader {
 public:
  explicit ValueReader(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= text_.size(); }
  bool take(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    skip_space();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  // An empty view when no token starts here.
  std::string_view token() {
    skip_space();
    const size_t start = pos_;
    while (pos_ < text_.size() && is_tchar(text_[pos_])) {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }
  // A token or a quoted string; for the latter the unescaped content goes
  // to `scratch`. False when neither is well formed.
  bool value(std::string_view &out, char (&scratch)[32]) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      out = token();
      return !out.empty();
    }
    ++pos_;
    size_t n = 0;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) {
          return false;
        }
      }
      if (n == sizeof scratch) {
        return false;
      }
      scratch[n++] = text_[pos_++];
    }
    if (pos_ >= text_.size()) {
      return false;  // unterminated
    }
    ++pos_;
    out = std::string_view(scratch, n);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// 8..15 written plainly: no sign, no leading zero.
bool parse_window_bits(std::string_view text, int &bits) {
  int v = 0;
  if (text.starts_with('0') || !http_digits(text, 2, v) || v < 8 || v > 15) {
    return false;
  }
  bits = v;
  return true;
}

enum class Param { kServerNoTakeover, kClientNoTakeover, kServerBits, kClientBits };

struct ParamRule {
  std::string_view name;
  Param param;
  bool needs_value;
};
constexpr ParamRule kParamRules[] = {
    {"server_no_context_takeover", Param::kServerNoTakeover, false},
    {"client_no_context_takeover", Param::kClientNoTakeover, false},
    {"server_max_window_bits", Param::kServerBits, true},
    // Allowed because the offer carries it; the answer must give the value.
    {"client_max_window_bits", Param::kClientBits, true},
};

// The parameters of one accepted extension, up to the "," or the end.
bool parse_parameters(ValueReader &in, DeflateParams &out) {
  bool seen[std::size(kParamRules)] = {};
  while (in.take(';')) {
    const std::string_view name = in.token();
    const ParamRule *rule = nullptr;
    size_t index = 0;
    for (; index < std::size(kParamRules); ++index) {
      if (http_iequals(name, kParamRules[index].name)) {
        rule = &kParamRules[index];
        break;
      }
    }
    if (rule == nullptr || seen[index]) {
      return false;  // unknown or repeated
    }
    seen[index] = true;
    std::string_view value;
    char scratch[32];
    const bool has_value = in.take('=');
    if (has_value && !in.value(value, scratch)) {
      return false;
    }
    if (has_value != rule->needs_value) {
      return false;
    }
    switch (rule->param) {
      case Param::kServerNoTakeover:
        out.server_no_context_takeover = true;
        break;
      case Param::kClientNoTakeover:
        out.client_no_context_takeover = true;
        break;
      case Param::kServerBits:
        if (!parse_window_bits(value, out.server_max_window_bits)) {
          return false;
        }
        break;
      case Param::kClientBits:
        if (!parse_window_bits(value, out.client_max_window_bits)) {
          return false;
        }
        break;
    }
  }
  return true;
}

// One header's value: a comma-separated list of extensions. `accepted`
// counts across headers, since several headers form one list.
bool parse_extension_list(std::string_view value, int &accepted, DeflateParams &out) {
  ValueReader in(value);
  for (;;) {
    if (in.take(',')) {
      continue;  // empty list elements are allowed
    }
    in.skip_space();
    if (in.at_end()) {
      return true;
    }
    const std::string_view name = in.token();
    if (!http_iequals(name, kExtensionName) || ++accepted > 1) {
      return false;  // not offered, or a second acceptance
    }
    if (!parse_parameters(in, out)) {
      return false;
    }
    if (!in.take(',')) {
      in.skip_space();
      return in.at_end();
    }
  }
}

}  // namespace

ExtensionAnswer parse_extension_answer(std::string_view headers, DeflateParams &out) {
  DeflateParams params;
  int accepted = 0;
  while (!headers.empty()) {
    const std::optional<std::string_view> value = http_header_value(http_next_line(headers), kExtensionsHeader);
    if (value && !parse_extension_list(*value, accepted, params)) {
      return ExtensionAnswer::kRefused;
    }
  }
  if (accepted == 0) {
    return ExtensionAnswer::kNone;
  }
  out = params;
  return ExtensionAnswer::kAccepted;
}

// ---------------------------------------------------------------- zlib streams

namespace {

// Each block carries its size in front, so that the count can be kept.
constexpr size_t kAllocHeader = alignof(std::max_align_t);

}  // namespace

voidpf PerMessageDeflate::counted_alloc(voidpf opaque, uInt items, uInt size) {
  const size_t bytes = static_cast<size_t>(items) * size;
  auto *block = static_cast<unsigned char *>(malloc(bytes + kAllocHeader));
  if (block == nullptr) {
    return Z_NULL;
  }
  memcpy(block, &bytes, sizeof bytes);
  static_cast<PerMessageDeflate *>(opaque)->zlib_bytes_ += bytes;
  return block + kAllocHeader;
}

void PerMessageDeflate::counted_free(voidpf opaque, voidpf address) {
  if (address == Z_NULL) {
    return;
  }
  unsigned char *block = static_cast<unsigned char *>(address) - kAllocHeader;
  size_t bytes;
  memcpy(&bytes, block, sizeof bytes);
  static_cast<PerMessageDeflate *>(opaque)->zlib_bytes_ -= bytes;
  free(block);
}

void PerMessageDeflate::prepare_stream(z_stream &zs) {
  zs = z_stream{};
  zs.zalloc = counted_alloc;
  zs.zfree = counted_free;
  zs.opaque = this;
}

PerMessageDeflate::~PerMessageDeflate() {
  if (deflater_ready_) {
    (void)deflateEnd(&deflater_);
  }
  if (inflater_ready_) {
    (void)inflateEnd(&inflater_);
  }
}

bool PerMessageDeflate::compresses(size_t text_len) const {
  return params_.client_max_window_bits > 8 && !deflater_broken_ && text_len >= kMinCompressedText;
}

bool PerMessageDeflate::ensure_deflater() {
  if (deflater_ready_) {
    return true;
  }
  if (deflater_broken_) {
    return false;
  }
  prepare_stream(deflater_);
  const int bits =
      params_.client_max_window_bits < kDeflateWindowCap ? params_.client_max_window_bits : kDeflateWindowCap;
  if (deflateInit2(&deflater_, kDeflateLevel, Z_DEFLATED, -bits, kDeflateMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    deflater_broken_ = true;
    return false;
  }
  deflater_level_ = kDeflateLevel;
  deflater_ready_ = true;
  return true;
}

// Called between messages only: the last one ended on a sync flush, so zlib
// has nothing pending and the change writes no byte.
bool PerMessageDeflate::set_deflate_level(int level, std::span<unsigned char> out) {
  if (level == deflater_level_) {
    return true;
  }
  deflater_.next_in = nullptr;
  deflater_.avail_in = 0;
  deflater_.next_out = out.data();
  deflater_.avail_out = static_cast<uInt>(out.size());
  if (deflateParams(&deflater_, level, Z_DEFAULT_STRATEGY) != Z_OK || deflater_.avail_out != out.size()) {
    return false;
  }
  deflater_level_ = level;
  return true;
}

long PerMessageDeflate::deflate_message(std::span<const unsigned char> text, std::span<unsigned char> out) {
  if (!ensure_deflater() || out.size() < text.size() + sizeof kTail || out.size() > UINT32_MAX) {
    return -1;
  }
  if (!set_deflate_level(deflate_level_for(text.size()), out)) {
    give_up_deflating();
    return -1;
  }
  deflater_.next_in = const_cast<unsigned char *>(text.data());
  deflater_.avail_in = static_cast<uInt>(text.size());
  deflater_.next_out = out.data();
  // Room for a compressed form shorter than the text, the tail and one byte
  // more: a call that ends with room to spare has taken the whole text and
  // ended on the sync flush's empty stored block.
  deflater_.avail_out = static_cast<uInt>(text.size() + sizeof kTail);
  const int rc = deflate(&deflater_, Z_SYNC_FLUSH);
  const size_t produced = text.size() + sizeof kTail - deflater_.avail_out;
  if (rc == Z_OK && (deflater_.avail_in != 0 || deflater_.avail_out == 0)) {
    // No gain: the text goes out plainly. The compressor starts afresh, which
    // the server's window allows (what we compress from here on refers only
    // to what it inflates from here on).
    (void)deflateReset(&deflater_);
    return -1;
  }
  if (rc != Z_OK || produced < sizeof kTail || memcmp(out.data() + produced - sizeof kTail, kTail, sizeof kTail) != 0) {
    give_up_deflating();
    return -1;
  }
  if (params_.client_no_context_takeover) {
    (void)deflateReset(&deflater_);
  }
  return static_cast<long>(produced - sizeof kTail);
}

bool PerMessageDeflate::ensure_inflater() {
  if (inflater_ready_) {
    return true;
  }
  prepare_stream(inflater_);
  const int bits =
      params_.server_max_window_bits < kInflateWindowFloor ? kInflateWindowFloor : params_.server_max_window_bits;
  if (inflateInit2(&inflater_, -bits) != Z_OK) {
    return false;
  }
  inflater_ready_ = true;
  return true;
}

void PerMessageDeflate::give_up_deflating() {
  (void)deflateEnd(&deflater_);
  deflater_ready_ = false;
  deflater_broken_ = true;
}

void PerMessageDeflate::forget_last_message() {
  if (deflater_ready_) {
    (void)deflateReset(&deflater_);
  }
}

bool PerMessageDeflate::begin_message(unsigned char *out, size_t room) {
  if (!ensure_inflater()) {
    return false;
  }
  in_message_ = true;
  overflowed_ = false;
  stream_ended_ = false;
  out_ = out;
  room_ = room;
  produced_ = 0;
  total_out_at_begin_ = inflater_.total_out;
  budget_ = room < kDropBudgetFloor / kDropBudgetPerRoomByte ? kDropBudgetFloor : room * kDropBudgetPerRoomByte;
  return true;
}

void PerMessageDeflate::stop_storing() {
  overflowed_ = true;
  out_ = nullptr;
}

// Inflates into the caller's room (plus the NUL's byte, to notice one byte
// too many); once the message has outgrown it, into a scratch area that is
// thrown away. With context takeover the whole message must still pass
// through the inflater so that its window matches the server's, up to the
// budget. Without takeover the rest is simply skipped.
InflateStatus PerMessageDeflate::inflate_input(const unsigned char *data, size_t len) {
  if (stream_ended_ || (overflowed_ && params_.server_no_context_takeover)) {
    return InflateStatus::kOk;
  }
  unsigned char discard[kDiscardChunk];
  inflater_.next_in = const_cast<unsigned char *>(data);
  inflater_.avail_in = static_cast<uInt>(len);
  for (;;) {
    if (overflowed_) {
      inflater_.next_out = discard;
      inflater_.avail_out = sizeof discard;
    } else {
      inflater_.next_out = out_ + produced_;
      inflater_.avail_out = static_cast<uInt>(room_ + 1 - produced_);
    }
    const uInt before = inflater_.avail_out;
    const int rc = inflate(&inflater_, Z_SYNC_FLUSH);
    if (!overflowed_) {
      produced_ += before - inflater_.avail_out;
      if (produced_ > room_) {
        overflowed_ = true;
        if (params_.server_no_context_takeover) {
          return InflateStatus::kOk;
        }
      }
    } else if (inflater_.total_out - total_out_at_begin_ > budget_) {
      return InflateStatus::kOverBudget;
    }
    if (rc == Z_STREAM_END) {
      stream_ended_ = true;
      return InflateStatus::kOk;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return InflateStatus::kCorrupt;
    }
    // Done when all input is taken and the output was not the limit (else
    // zlib may still hold some of a long match).
    if (inflater_.avail_in == 0 && inflater_.avail_out != 0) {
      return InflateStatus::kOk;
    }
  }
}

InflateStatus PerMessageDeflate::feed(std::span<const unsigned char> compressed) {
  // Fed in pieces that fit zlib's 32-bit counts.
  while (!compressed.empty()) {
    const size_t n = compressed.size() < (1u << 30) ? compressed.size() : (1u << 30);
    if (const InflateStatus status = inflate_input(compressed.data(), n); status != InflateStatus::kOk) {
      return status;
    }
    compressed = compressed.subspan(n);
  }
  return InflateStatus::kOk;
}

// A final block ended the deflate stream inside the message. The next
// message continues a fresh stream; with context takeover it still sees the
// window, carried over as a dictionary.
bool PerMessageDeflate::restart_after_final_block() {
  unsigned char window[1u << 15];
  uInt window_len = 0;
  const bool keep = !params_.server_no_context_takeover;
  if (keep && inflateGetDictionary(&inflater_, window, &window_len) != Z_OK) {
    return false;
  }
  if (inflateReset(&inflater_) != Z_OK) {
    return false;
  }
  return !keep || window_len == 0 || inflateSetDictionary(&inflater_, window, window_len) == Z_OK;
}

// The tail is the length and its complement of an empty stored block whose
// header the message's last byte carries. zlib takes any bytes for the rest
// of a cut-short block and says nothing, so the tail must be seen to give
// no output and to leave the inflater waiting for a new block header, with
// no bits held (zlib's data_type: the bit count, 128 when at a block
// boundary).
//
// Without takeover, a message whose data outgrew the room was skipped from
// there on, and the context is reset anyway: nothing is left to check. That
// is asked before the tail goes in, since a tail that overflows the room
// has given output, which only data cut short lets it do.
bool PerMessageDeflate::tail_closes_message() {
  if (overflowed_ && params_.server_no_context_takeover) {
    return true;
  }
  const uLong out_before = inflater_.total_out;
  if (inflate_input(kTail, sizeof kTail) != InflateStatus::kOk) {
    return false;
  }
  constexpr int kAtBlockBoundary = 128;
  constexpr int kStateBits = kAtBlockBoundary | 64 | 63;
  return !stream_ended_ && inflater_.avail_in == 0 && inflater_.total_out == out_before &&
         (inflater_.data_type & kStateBits) == kAtBlockBoundary;
}

InflateStatus PerMessageDeflate::finish(size_t &len) {
  in_message_ = false;
  bool sound;
  if (stream_ended_) {
    sound = restart_after_final_block();
  } else {
    sound = tail_closes_message() && (!params_.server_no_context_takeover || inflateReset(&inflater_) == Z_OK);
  }
  out_ = nullptr;
  if (!sound) {
    return InflateStatus::kCorrupt;
  }
  if (overflowed_) {
    return InflateStatus::kOverflow;
  }
  len = produced_;
  return InflateStatus::kOk;
}

int ws_accept_extensions(nostr_ws_client *client, std::string_view headers, const ConnectParams &connect) {
  DeflateParams params;
  ExtensionAnswer answer = parse_extension_answer(headers, params);
  const bool unoffered = answer != ExtensionAnswer::kNone && !connect.offer_deflate;
  if (unoffered) {
    answer = ExtensionAnswer::kRefused;
  }
  switch (answer) {
    case ExtensionAnswer::kNone:
      return 0;
    case ExtensionAnswer::kRefused:
      ws_diag_at("connect", "extension_refused", *client);
      connect.report->fail({.stage = NOSTR_WS_STAGE_EXTENSION},
                           unoffered ? "the server's answer names an extension that was not offered"
                                     : "the server's Sec-WebSocket-Extensions answer does not match the "
                                       "permessage-deflate offer");
      return -1;
    case ExtensionAnswer::kAccepted:
      break;
  }
  client->pmd = pmd_create(params);
  if (client->pmd == nullptr) {
    connect.report->fail({.stage = NOSTR_WS_STAGE_RESOURCES}, "out of memory for the compression state");
    return -1;
  }
  client->read_extended = true;
  return 0;
}

PerMessageDeflate *pmd_create(const DeflateParams &params) {
  return new (std::nothrow) PerMessageDeflate(params);
}

void pmd_destroy(PerMessageDeflate *pmd) {
  delete pmd;
}

}  // namespace nostr_ws_detail
