// Peer: Boost.Beast's synchronous websocket stream, with its defaults; for
// recvz and sendz with its permessage-deflate turned on. For sendz it
// compresses as nostr_ws does where the extension lets the two agree: a
// 2^13 window (offered as client_max_window_bits=13, which the server
// echoes) and context takeover both ways; level and memory level stay
// Beast's defaults (8 and 4; nostr_ws uses 6 and 7).
//
// client_beast <recv|recvz|send|sendz|connect> <ws|wss> <host> <port> <count> <size>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/alloc_count.h"
#include "bench/bench_common.h"
#include "bench/relay_events.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// What the send modes send: one text of 'x' bytes, or for sendz the relay
// events the server checks the messages against.
std::vector<std::string> texts_to_send(const bench::Args &a) {
  if (a.mode == "sendz") {
    // Events of about the asked size; run_messages cycles through them by index, so the pool may
    // hold fewer texts than the message count.
    return bench::relay_event_pool(bench::kEventPoolSize, static_cast<size_t>(a.size));
  }
  return {std::string(static_cast<size_t>(a.size), 'x')};
}

// Receives or sends the messages on an upgraded stream; returns seconds.
template <class Ws>
double run_messages(Ws &ws, const bench::Args &a, long long &bytes, long long &allocations) {
  // One buffer serves every read, so memory it has grown to is reused by the later messages.
  beast::flat_buffer buffer;
  // Built before the baselines below, so that making the texts counts neither as allocations nor
  // as elapsed time.
  const std::vector<std::string> texts = texts_to_send(a);
  bench::settle();
  const long long before = bench_allocations();
  const double start = bench::now_seconds();
  if (a.mode == "recv" || a.mode == "recvz") {
    ws.text(true);
    ws.write(net::buffer(std::string_view("go")));
    for (long i = 0; i < a.n; ++i) {
      // Blocks until one whole message has arrived and appends it to the buffer, so the size
      // checked next is the message's only if the buffer was empty before.
      ws.read(buffer);
      if (static_cast<long>(buffer.size()) != a.size) {
        bench::die("wrong message size");
      }
      bytes += static_cast<long long>(buffer.size());
      // Empties the buffer for the next read. Without this a second message of 300 bytes would
      // leave 600 in the buffer and fail the size check.
      buffer.consume(buffer.size());
    }
    allocations = bench_allocations() - before;
  } else {
    ws.text(true);
    for (long i = 0; i < a.n; ++i) {
      // With a single text the index stays 0; with a pool of three it would run 0, 1, 2, 0 and so
      // on.
      ws.write(net::buffer(texts[static_cast<size_t>(i) % texts.size()]));
      // Counts payload before compression, so the sendz figure is text sent and not bytes on the
      // wire.
      bytes += a.size;
    }
    // Taken before the answer is awaited: the read below adds to the time but not to the
    // allocations.
    allocations = bench_allocations() - before;
    // A finished write may only have reached the socket's buffers. Waiting for the server's "done"
    // keeps the clock running until it has taken the messages.
    ws.read(buffer);
    if (beast::buffers_to_string(buffer.data()) != "done") {
      bench::die("the server did not take the messages");
    }
  }
  return bench::now_seconds() - start;
}

// Must run before the WebSocket handshake, because the extension is negotiated there; in the other
// modes the stream keeps its defaults.
template <class Ws>
void offer_deflate(Ws &ws, const bench::Args &a) {
  if (a.mode == "recvz" || a.mode == "sendz") {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    if (a.mode == "sendz") {
      pmd.client_max_window_bits = 13;
    }
    ws.set_option(pmd);
  }
}

// Performs the closing handshake. The error code overload keeps a failed close from throwing, and
// the result is ignored because the measurement no longer depends on it.
template <class Ws>
void finish(Ws &ws) {
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
}

// Connect mode times whole connection lifetimes, a new stream each round; the other modes set up
// one stream untimed and measure only the messages on it.
int run_plain(const bench::Args &a) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  // Resolved once, ahead of the loop, so name lookup is not part of the connect time.
  const auto endpoints = resolver.resolve(a.host, std::to_string(a.port));
  const std::string host = a.host + ":" + std::to_string(a.port);
  const std::string target = bench::target_for(a.mode, a.n, a.size);
  if (a.mode == "connect") {
    const double start = bench::now_seconds();
    for (long i = 0; i < a.n; ++i) {
      // Scoped to the loop body, so the destructor releases the socket before the next round opens
      // another.
      websocket::stream<tcp::socket> ws(ioc);
      net::connect(ws.next_layer(), endpoints);
      ws.handshake(host, target);
      finish(ws);
    }
    // The -1 stands in for the allocation count, which this mode does not take.
    bench::print_result(bench::now_seconds() - start, a.n, 0, -1);
    return 0;
  }
  websocket::stream<tcp::socket> ws(ioc);
  net::connect(ws.next_layer(), endpoints);
  offer_deflate(ws, a);
  ws.handshake(host, target);
  long long bytes = 0;
  long long allocations = 0;
  // The CPU window is wider than the returned seconds: it opens before the texts are built and
  // before settle, while the wall clock starts after both.
  const double cpu_before = bench::cpu_seconds();
  const double seconds = run_messages(ws, a, bytes, allocations);
  const double cpu = bench::cpu_seconds() - cpu_before;
  finish(ws);
  bench::print_result(seconds, a.n, bytes, allocations, cpu);
  return 0;
}

// The same flow as run_plain with a TLS layer between; one context, and so one loaded set of trust
// roots, serves every connection.
int run_tls(const bench::Args &a) {
  net::io_context ioc;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(a.host, std::to_string(a.port));
  const std::string host = a.host + ":" + std::to_string(a.port);
  const std::string target = bench::target_for(a.mode, a.n, a.size);
  using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;
  // The layers come up from the bottom: TCP, then TLS, then the WebSocket upgrade, each needing
  // the one below it.
  auto open = [&](Ws &ws) {
    net::connect(beast::get_lowest_layer(ws), endpoints);
    // Has to be set before the TLS handshake, which is when the certificate is checked;
    // verify_peer alone would accept a valid certificate issued for another host.
    ws.next_layer().set_verify_callback(ssl::host_name_verification(a.host));
    ws.next_layer().handshake(ssl::stream_base::client);
    ws.handshake(host, target);
  };
  if (a.mode == "connect") {
    const double start = bench::now_seconds();
    for (long i = 0; i < a.n; ++i) {
      Ws ws(ioc, ctx);
      open(ws);
      finish(ws);
    }
    bench::print_result(bench::now_seconds() - start, a.n, 0, -1);
    return 0;
  }
  Ws ws(ioc, ctx);
  // Comes before open, which already performs the WebSocket handshake.
  offer_deflate(ws, a);
  open(ws);
  long long bytes = 0;
  long long allocations = 0;
  const double cpu_before = bench::cpu_seconds();
  const double seconds = run_messages(ws, a, bytes, allocations);
  const double cpu = bench::cpu_seconds() - cpu_before;
  finish(ws);
  bench::print_result(seconds, a.n, bytes, allocations, cpu);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const bench::Args a = bench::parse_args(argc, argv, "client_beast");
  try {
    // Calls made without an error code throw on failure, so connect, handshake, read and write
    // errors from either path end in the handler below.
    return a.tls ? run_tls(a) : run_plain(a);
  } catch (const std::exception &e) {
    fprintf(stderr, "client_beast: %s\n", e.what());
    return 1;
  }
}
