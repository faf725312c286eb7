// The other end of a compressed connection, made with plain zlib: what a
// server's permessage-deflate sends and what it makes of the client's
// messages. Header-only; the user links zlib.
//
//   testsupport::DeflatePeer server(15, /*takeover=*/true);
//   std::string payload = server.compress("hello");  // RSV1 frame payload
#ifndef NOSTR_WS_TESTS_SUPPORT_DEFLATE_PEER_H
#define NOSTR_WS_TESTS_SUPPORT_DEFLATE_PEER_H

#include <zlib.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

class DeflatePeer {
 public:
  // zlib cannot deflate with a 256-byte window: 8 bits are made 9, as its
  // own zlib-format wrapper does.
  DeflatePeer(int window_bits, bool takeover, int level = 6)
      : bits_(window_bits < 9 ? 9 : window_bits), takeover_(takeover) {
    // The hash table follows the window: zlib walks all of it each time the
    // window slides, which a small window with the default table makes
    // happen every few hundred bytes.
    const int mem_level = bits_ - 7 < 1 ? 1 : bits_ - 7;
    if (deflateInit2(&zs_, level, Z_DEFLATED, -bits_, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2");
    }
  }
  ~DeflatePeer() { deflateEnd(&zs_); }
  DeflatePeer(const DeflatePeer &) = delete;
  DeflatePeer &operator=(const DeflatePeer &) = delete;

  // As newly made (a fuzz target reuses one peer across runs).
  void reset() {
    deflateReset(&zs_);
    history_.clear();
  }

  // One message's payload: raw deflate, sync flush, tail stripped. With
  // final_block the message ends in a final block instead (allowed, and
  // rare), after which the stream goes on with the window as dictionary.
  std::string compress(std::string_view text, bool final_block = false) {
    std::string out = run(text, final_block ? Z_FINISH : Z_SYNC_FLUSH);
    if (out.empty()) {
      // zlib writes nothing for an empty text right after a flush; the
      // message is then the single byte 00 (an empty stored block once the
      // tail is added).
      end_message();
      return std::string(1, '\0');
    }
    if (final_block) {
      deflateReset(&zs_);
      if (takeover_ && !history_.empty()) {
        deflateSetDictionary(&zs_, reinterpret_cast<const Bytef *>(history_.data()),
                             static_cast<uInt>(history_.size()));
      }
    } else {
      strip_tail(out);
    }
    end_message();
    return out;
  }

  // A message of `total` zero bytes (a multiple of 1 MiB), built without
  // deflating all of it: once the window holds only zeros, each further
  // mebibyte compresses to the same bytes.
  std::string compress_zeros(size_t total) {
    const std::string mib(size_t{1} << 20, '\0');
    std::string first = run(mib, Z_SYNC_FLUSH);
    const std::string unit = run(mib, Z_SYNC_FLUSH);
    if (run(mib, Z_SYNC_FLUSH) != unit) {
      throw std::runtime_error("zero chunks differ");
    }
    std::string out = first;
    for (size_t done = 3 << 20; done <= total; done += size_t{1} << 20) {
      out += unit;
    }
    out += unit;  // the three deflated above stand for the first three
    out += unit;
    strip_tail(out);
    end_message();
    return out;
  }

 private:
  std::string run(std::string_view text, int flush) {
    remember(text);
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    zs_.avail_in = static_cast<uInt>(text.size());
    char chunk[16384];
    int rc;
    do {
      zs_.next_out = reinterpret_cast<Bytef *>(chunk);
      zs_.avail_out = sizeof chunk;
      rc = deflate(&zs_, flush);
      out.append(chunk, sizeof chunk - zs_.avail_out);
    } while (zs_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return out;
  }
  static void strip_tail(std::string &out) {
    if (out.size() < 4 || out.compare(out.size() - 4, 4, std::string("\0\0\xff\xff", 4)) != 0) {
      throw std::runtime_error("no sync flush tail");
    }
    out.resize(out.size() - 4);
  }
  void remember(std::string_view text) {
    history_ += text.size() > kWindow ? text.substr(text.size() - kWindow) : text;
    if (history_.size() > kWindow) {
      history_.erase(0, history_.size() - kWindow);
    }
  }
  void end_message() {
    if (!takeover_) {
      deflateReset(&zs_);
      history_.clear();
    }
  }

  static constexpr size_t kWindow = 32768;
  int bits_;
  bool takeover_;
  z_stream zs_{};
  std::string history_;
};

class InflatePeer {
 public:
  InflatePeer(int window_bits, bool takeover) : takeover_(takeover) {
    if (inflateInit2(&zs_, -window_bits) != Z_OK) {
      throw std::runtime_error("inflateInit2");
    }
  }
  ~InflatePeer() { inflateEnd(&zs_); }
  InflatePeer(const InflatePeer &) = delete;
  InflatePeer &operator=(const InflatePeer &) = delete;

  // The text of one message's payload (the tail is added here); throws on
  // corrupt data.
  std::string inflate(std::string payload) {
    payload.append("\0\0\xff\xff", 4);
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef *>(payload.data());
    zs_.avail_in = static_cast<uInt>(payload.size());
    char chunk[16384];
    do {
      zs_.next_out = reinterpret_cast<Bytef *>(chunk);
      zs_.avail_out = sizeof chunk;
      const int rc = ::inflate(&zs_, Z_SYNC_FLUSH);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        throw std::runtime_error("corrupt deflate data");
      }
      out.append(chunk, sizeof chunk - zs_.avail_out);
    } while (zs_.avail_out == 0);
    if (!takeover_) {
      inflateReset(&zs_);
    }
    return out;
  }

 private:
  bool takeover_;
  z_stream zs_{};
};

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_DEFLATE_PEER_H
