// WebSocket frame builders and parsers for tests.
//
// Bytes are carried in std::string (any byte value, embedded NULs included).
//
//   std::string f = testsupport::frame(testsupport::kText, "hello");
//   std::string m = testsupport::frame(testsupport::kPing, "x", {.masked = true});
//   std::string odd = testsupport::frame(testsupport::kText, "hi",
//                                        {.length_form = testsupport::LengthForm::k64});
#ifndef NOSTR_WS_TESTS_SUPPORT_FRAMES_H
#define NOSTR_WS_TESTS_SUPPORT_FRAMES_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// How the payload length is written in the header. kAuto picks the shortest
// form; the others force a form, so non-minimal encodings can be built
// (k16 for a 3-byte payload, k64 for anything). A forced form too small for
// the length throws std::invalid_argument.
enum class LengthForm { kAuto, k7, k16, k64 };

using MaskKey = std::array<std::uint8_t, 4>;

struct FrameOptions {
  bool fin = true;
  bool masked = false;
  MaskKey mask_key = {0x37, 0xfa, 0x21, 0x3d};
  LengthForm length_form = LengthForm::kAuto;
  // RSV bits as a 3-bit value: 4 = RSV1, 2 = RSV2, 1 = RSV3.
  std::uint8_t rsv = 0;
  // When set, the header states this length whatever the payload's size
  // (to build frames that lie about their length, e.g. 2^63).
  std::optional<std::uint64_t> declared_length = std::nullopt;
};

// One frame: header (with the length form and mask chosen by the options)
// followed by the payload (masked with mask_key when masked is set).
// Opcodes are not checked: any value 0..15 can be written.
std::string frame(std::uint8_t opcode, std::string_view payload, const FrameOptions &options = {});

// Close payload: status code in network order followed by the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = "");

// XORs data with the 4-byte key (masking and unmasking are the same thing).
std::string unmask(std::string_view data, const MaskKey &key);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string websocket_accept(std::string_view key);

std::string base64_encode(std::string_view data);

// A frame's header as it stands at the front of a stream, payload not
// looked at: what walking a stream frame by frame needs.
struct FrameHeader {
  bool fin = false;
  std::uint8_t rsv = 0;  // 3-bit value, as in FrameOptions
  std::uint8_t opcode = 0;
  bool masked = false;
  MaskKey mask_key = {0, 0, 0, 0};
  std::size_t header_length = 0;     // 2 .. 14
  std::uint64_t payload_length = 0;  // as stated
};

// Reads the header at the front of the len bytes at p into *out. False while
// fewer bytes than the whole header are there. Inline, so that a stream
// walker's loop (the benchmark's reader) pays no call per frame.
inline bool read_frame_header(const unsigned char *p, std::size_t len, FrameHeader *out) {
  if (len < 2)
    return false;
  const unsigned code = p[1] & 0x7fu;
  const std::size_t ext = code == 126 ? 2 : code == 127 ? 8 : 0;
  const bool masked = (p[1] & 0x80) != 0;
  const std::size_t header = 2 + ext + (masked ? 4 : 0);
  if (len < header)
    return false;
  std::uint64_t length = code;
  if (ext != 0) {
    length = 0;
    for (std::size_t i = 0; i < ext; ++i)
      length = (length << 8) | p[2 + i];
  }
  out->fin = (p[0] & 0x80) != 0;
  out->rsv = static_cast<std::uint8_t>((p[0] >> 4) & 0x7);
  out->opcode = static_cast<std::uint8_t>(p[0] & 0x0f);
  out->masked = masked;
  out->mask_key = {0, 0, 0, 0};
  if (masked) {
    for (std::size_t i = 0; i < 4; ++i)
      out->mask_key[i] = p[2 + ext + i];
  }
  out->header_length = header;
  out->payload_length = length;
  return true;
}

// The shortest header that can state this length (masked or not): what a
// writer that follows the rules puts in front of a payload.
constexpr std::size_t shortest_header_length(std::uint64_t payload_length, bool masked) {
  return 2 + (payload_length <= 125 ? 0 : payload_length <= 0xffff ? 2 : 8) + (masked ? 4 : 0);
}

// A whole frame: its header, and the payload behind it.
struct ParsedFrame : FrameHeader {
  std::string payload;  // unmasked
  std::string raw;      // the frame's bytes as received

  // Status code and reason of a close frame's payload (0 when absent).
  std::uint16_t close_code() const;
  std::string close_reason() const;
};

// Parses one frame from the start of data. Returns std::nullopt when data
// holds no complete frame yet (or states a length over 1 GiB); otherwise
// the frame, whose raw.size() is the number of bytes it took.
std::optional<ParsedFrame> parse_frame(std::string_view data);

// Parses consecutive complete frames; the bytes of a trailing incomplete
// frame are left in *rest when rest is not null.
std::vector<ParsedFrame> parse_frames(std::string_view data, std::string *rest = nullptr);

// Printable form of bytes for failure messages: printable ASCII as is,
// everything else as \xNN (and \r, \n as such).
std::string escape_bytes(std::string_view data);

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_FRAMES_H
