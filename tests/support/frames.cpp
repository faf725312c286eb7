/*
 * Builds WebSocket frames byte by byte from a payload and options, and parses such bytes back into
 * header fields, unmasked payload and raw bytes. Building masks with the same XOR that parsing
 * uses to unmask, so a frame whose stated length is its real one, up to the parser's limit, reads
 * back to its payload. The stream parser repeats the single-frame parser and moves on by the raw
 * size of each result. No function keeps state between calls.
 */
#include "tests/support/frames.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

std::string frame(std::uint8_t opcode, std::string_view payload, const FrameOptions &options) {
  const std::uint64_t length = options.declared_length ? *options.declared_length : payload.size();
  LengthForm form = options.length_form;
  if (form == LengthForm::kAuto) {
    // The stated length decides, not the payload: 200 gives k16, 70000 gives k64, and a declared
    // 2^63 gives k64 even over an empty payload.
    form = length <= 125 ? LengthForm::k7 : length <= 0xffff ? LengthForm::k16 : LengthForm::k64;
  }
  if ((form == LengthForm::k7 && length > 125) || (form == LengthForm::k16 && length > 0xffff)) {
    throw std::invalid_argument("frame: length does not fit the forced length form");
  }

  std::string out;
  // 14 is the longest header: 2 fixed bytes, 8 of extended length and 4 of mask key.
  out.reserve(payload.size() + 14);
  // With fin set, rsv 4 and opcode 1 this is 0x80 | 0x40 | 0x01 = 0xc1.
  out.push_back(static_cast<char>((options.fin ? 0x80 : 0x00) | ((options.rsv & 0x7) << 4) | (opcode & 0x0f)));
  const std::uint8_t mask_bit = options.masked ? 0x80 : 0x00;
  if (form == LengthForm::k7) {
    out.push_back(static_cast<char>(mask_bit | length));
  } else if (form == LengthForm::k16) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>((length >> 8) & 0xff));
    out.push_back(static_cast<char>(length & 0xff));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
  }
  if (options.masked) {
    for (std::uint8_t b : options.mask_key)
      out.push_back(static_cast<char>(b));
    out += unmask(payload, options.mask_key);
  } else {
    out.append(payload);
  }
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xff));
  out.append(reason);
  return out;
}

std::string unmask(std::string_view data, const MaskKey &key) {
  std::string out(data);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(static_cast<std::uint8_t>(out[i]) ^ key[i % 4]);
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  // EVP_EncodeBlock ends its text with a NUL, hence the extra byte, which the resize cuts off
  // again. A 20-byte digest needs 4 * 7 = 28 characters, so 29 bytes here.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
  return base64_encode(std::string_view(reinterpret_cast<const char *>(digest), sizeof digest));
}

std::uint16_t ParsedFrame::close_code() const {
  if (payload.size() < 2)
    return 0;
  // The casts keep bytes from 0x80 up from being sign-extended: 03 e8 gives 1000.
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                    static_cast<std::uint8_t>(payload[1]));
}

std::string ParsedFrame::close_reason() const {
  return payload.size() <= 2 ? std::string() : payload.substr(2);
}

std::optional<ParsedFrame> parse_frame(std::string_view data) {
  FrameHeader h;
  if (!read_frame_header(reinterpret_cast<const unsigned char *>(data.data()), data.size(), &h))
    return std::nullopt;
  constexpr std::uint64_t kMaxLength = 1ull << 30;
  // The subtraction cannot wrap, since a header that was read lies wholly within data. The limit
  // keeps the later cast to size_t lossless.
  if (h.payload_length > kMaxLength || data.size() - h.header_length < h.payload_length)
    return std::nullopt;
  const auto length = static_cast<std::size_t>(h.payload_length);
  ParsedFrame f;
  static_cast<FrameHeader &>(f) = h;
  const std::string_view body = data.substr(h.header_length, length);
  f.payload = f.masked ? unmask(body, f.mask_key) : std::string(body);
  f.raw = std::string(data.substr(0, h.header_length + length));
  return f;
}

std::vector<ParsedFrame> parse_frames(std::string_view data, std::string *rest) {
  std::vector<ParsedFrame> frames;
  // A stated length over the parser's limit ends the loop just as a partial frame does; that frame
  // and all bytes behind it then go to *rest.
  while (auto f = parse_frame(data)) {
    data.remove_prefix(f->raw.size());
    frames.push_back(std::move(*f));
  }
  if (rest != nullptr)
    *rest = std::string(data);
  return frames;
}

std::string escape_bytes(std::string_view data) {
  std::string out;
  for (char c : data) {
    // As unsigned, bytes from 0x80 up compare above 0x7f and are written in hex.
    const auto b = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (b >= 0x20 && b < 0x7f) {
      out.push_back(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out;
}

}  // namespace testsupport
