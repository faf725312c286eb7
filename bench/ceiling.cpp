// The ceiling: what reading the receive stream costs with no WebSocket
// client at all. It completes the upgrade, then reads the byte stream with
// large reads and only walks the frame headers (no copy, no unmasking, no
// per-message call). No client can receive faster over the same socket.
//
// ceiling recv <ws|wss> <host> <port> <count> <size>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "bench/bench_common.h"
#include "tests/support/frames.h"

namespace {

constexpr size_t kReadBytes = 1 << 18;

bench::Stream open_stream(const bench::Args &a) {
  bench::Stream s;
  s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(a.port));
  if (inet_pton(AF_INET, a.host.c_str(), &addr.sin_addr) != 1 ||
      connect(s.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    bench::die("connect failed");
  }
  if (a.tls) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    s.ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl), a.host.c_str());
    SSL_set_fd(s.ssl, s.fd);
    if (SSL_connect(s.ssl) != 1) {
      bench::die("TLS handshake failed");
    }
  }
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  const bench::Args a = bench::parse_args(argc, argv, "ceiling");
  if (a.mode != "recv") {
    bench::die("the ceiling only receives");
  }
  bench::Stream s = open_stream(a);
  const std::string request = "GET " + bench::target_for(a.mode, a.n, a.size) + " HTTP/1.1\r\nHost: " + a.host + ":" +
                              std::to_string(a.port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!s.write_all(request.data(), request.size())) {
    bench::die("request not sent");
  }
  std::vector<unsigned char> buf(kReadBytes);
  size_t len = 0;
  std::string_view answer;
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    long r = s.read_some(buf.data() + len, buf.size() - len);
    if (r <= 0) {
      bench::die("no upgrade answer");
    }
    len += static_cast<size_t>(r);
    answer = std::string_view(reinterpret_cast<char *>(buf.data()), len);
    end = answer.find("\r\n\r\n");
  }
  if (!answer.starts_with("HTTP/1.1 101")) {
    bench::die("upgrade refused");
  }

  // The request for the stream: "go", masked as a client must.
  const unsigned char go[] = {0x81, 0x82, 0x01, 0x02, 0x03, 0x04, 'g' ^ 0x01, 'o' ^ 0x02};
  bench::settle();
  const double start = bench::now_seconds();
  if (!s.write_all(go, sizeof go)) {
    bench::die("request for the stream not sent");
  }
  size_t pos = end + 4;
  long frames = 0;
  long long bytes = 0;
  uint64_t skip = 0;  // payload bytes of the current frame not yet passed
  while (frames < a.n) {
    if (skip > 0) {
      const uint64_t n = std::min<uint64_t>(skip, len - pos);
      pos += n;
      skip -= n;
    }
    // Walk every complete header held, then read more.
    testsupport::FrameHeader h;
    while (skip == 0 && frames < a.n && testsupport::read_frame_header(buf.data() + pos, len - pos, &h)) {
      pos += h.header_length;
      bytes += static_cast<long long>(h.payload_length);
      ++frames;
      const uint64_t n = std::min<uint64_t>(h.payload_length, len - pos);
      pos += n;
      skip = h.payload_length - n;
    }
    if (frames == a.n) {
      break;
    }
    const size_t keep = len - pos;
    memmove(buf.data(), buf.data() + pos, keep);
    len = keep;
    pos = 0;
    long r = s.read_some(buf.data() + len, buf.size() - len);
    if (r <= 0) {
      bench::die("stream ended early");
    }
    len += static_cast<size_t>(r);
  }
  const double seconds = bench::now_seconds() - start;
  s.close_all();
  bench::print_result(seconds, frames, bytes, -1);
  return 0;
}
