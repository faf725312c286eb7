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
std::string frame(std::uint8_t opcode, std::string_view payload, const FrameOptions& options = {});

// Close payload: status code in network order followed by the reason.
std::string close_payload(std::uint16_t code, std::string_view reason = "");

// XORs data with the 4-byte key (masking and unmasking are the same thing).
std::string unmask(std::string_view data, const MaskKey& key);

// base64(SHA-1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")).
std::string websocket_accept(std::string_view key);

std::string base64_encode(std::string_view data);

struct ParsedFrame {
  bool fin = false;
  std::uint8_t rsv = 0;  // 3-bit value, as in FrameOptions
  std::uint8_t opcode = 0;
  bool masked = false;
  MaskKey mask_key = {0, 0, 0, 0};
  std::size_t header_length = 0;    // 2 .. 14
  std::uint64_t payload_length = 0;  // as stated in the header
  std::string payload;               // unmasked
  std::string raw;                   // the frame's bytes as received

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
std::vector<ParsedFrame> parse_frames(std::string_view data, std::string* rest = nullptr);

// Printable form of bytes for failure messages: printable ASCII as is,
// everything else as \xNN (and \r, \n as such).
std::string escape_bytes(std::string_view data);

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_FRAMES_H
