// Idle connections of Boost.Beast's synchronous websocket stream, with its
// defaults; one TLS context for all, as a Beast program has (see
// idle_common.h).
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "bench/idle_common.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Used by all worker threads at once. The streams refer to the io_context, so it must outlive
// every connection.
struct Shared {
  net::io_context ioc;
  ssl::context tls{ssl::context::tls_client};
};

// Built on first use; the language makes that initialisation safe across threads.
Shared &shared() {
  static Shared s;
  return s;
}

// Exchanges the one message and returns the stream as an untyped handle, which still destroys it
// as a Ws. On a wrong size the null return lets the last reference go, closing the connection.
template <class Ws>
bench::IdleHandle talk(std::shared_ptr<Ws> ws) {
  static const std::string request = bench::idle_request_text();
  ws->text(true);
  ws->write(net::buffer(request));
  // Local, so its memory is released on return and is not held by the idle connection.
  beast::flat_buffer buffer;
  ws->read(buffer);
  if (static_cast<long>(buffer.size()) != bench::kIdleMessageBytes) {
    return nullptr;
  }
  return ws;
}

// Runs on worker threads, where an escaping exception would terminate the process; failures
// therefore become a null handle, which run_idle reports.
bench::IdleHandle open_idle(const bench::IdleArgs &a) {
  try {
    tcp::resolver resolver(shared().ioc);
    const auto endpoints = resolver.resolve(a.host, std::to_string(a.port));
    const std::string host = a.host + ":" + std::to_string(a.port);
    if (a.tls()) {
      using Ws = websocket::stream<beast::ssl_stream<tcp::socket>>;
      auto ws = std::make_shared<Ws>(shared().ioc, shared().tls);
      net::connect(beast::get_lowest_layer(*ws), endpoints);
      ws->next_layer().set_verify_callback(ssl::host_name_verification(a.host));
      ws->next_layer().handshake(ssl::stream_base::client);
      ws->handshake(host, a.target());
      return talk(ws);
    }
    using Ws = websocket::stream<tcp::socket>;
    auto ws = std::make_shared<Ws>(shared().ioc);
    // Only the plain path needs this, as wsz is never TLS. It precedes the handshake that
    // negotiates the extension.
    if (a.deflate()) {
      websocket::permessage_deflate pmd;
      pmd.client_enable = true;
      ws->set_option(pmd);
    }
    net::connect(ws->next_layer(), endpoints);
    ws->handshake(host, a.target());
    return talk(ws);
  } catch (const std::exception &e) {
    fprintf(stderr, "idle_beast: %s\n", e.what());
    return nullptr;
  }
}

}  // namespace

int main(int argc, char **argv) {
  const bench::IdleArgs a = bench::parse_idle_args(argc, argv, "idle_beast");
  // Done before run_idle starts its threads: each TLS stream takes its verify settings from the
  // context when created, and the context is not changed while workers use it.
  shared().tls.set_default_verify_paths();
  shared().tls.set_verify_mode(ssl::verify_peer);
  return bench::run_idle(a, open_idle);
}
