// Peer: websocketpp's Asio client, with its defaults and logging off.
// Sending keeps at most 64 KiB queued in the library, so that the messages
// are not all held in memory at once.
//
// client_wspp <recv|send|connect> <ws|wss> <host> <port> <count> <size>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include <boost/asio/ssl/host_name_verification.hpp>

#include "bench/alloc_count.h"
#include "bench/bench_common.h"

namespace {

constexpr size_t kMaxQueued = 65536;

// Everything runs on one thread: handlers fire only inside run_one or run, so the flags and
// counters they set need no locking. The handlers capture this, so a Runner must stay where it was
// constructed.
template <class Config>
class Runner {
 public:
  using Client = websocketpp::client<Config>;

  explicit Runner(const bench::Args &a) : args_(a) {
    client_.clear_access_channels(websocketpp::log::alevel::all);
    client_.clear_error_channels(websocketpp::log::elevel::all);
    // Sets up the io_service, which has to exist before open asks for a connection.
    client_.init_asio();
    client_.set_open_handler([this](websocketpp::connection_hdl) { opened_ = true; });
    client_.set_close_handler([this](websocketpp::connection_hdl) { closed_ = true; });
    client_.set_fail_handler([](websocketpp::connection_hdl) { bench::die("websocketpp: connection failed"); });
    client_.set_message_handler(
        [this](websocketpp::connection_hdl, typename Client::message_ptr msg) { on_message(msg->get_payload()); });
  }

  Client &client() { return client_; }

  int run() {
    if (args_.mode == "connect") {
      const double start = bench::now_seconds();
      for (long i = 0; i < args_.n; ++i) {
        open();
        close();
        // The run at the end of close leaves the io_service stopped. Without a restart run_one
        // would return at once and the next open would spin forever.
        client_.get_io_service().restart();
      }
      bench::print_result(bench::now_seconds() - start, args_.n, 0, -1);
      return 0;
    }
    open();
    bench::settle();
    const long long before = bench_allocations();
    start_ = bench::now_seconds();
    long long allocations;
    if (args_.mode == "recv") {
      con_->send(std::string("go"), websocketpp::frame::opcode::text);
      // Messages are counted in on_message, which runs from within run_one.
      while (received_ < args_.n) {
        client_.run_one();
      }
      allocations = bench_allocations() - before;
    } else {
      const std::string text(static_cast<size_t>(args_.size), 'x');
      for (long i = 0; i < args_.n; ++i) {
        con_->send(text, websocketpp::frame::opcode::text);
        bytes_ += args_.size;
        // Sending only queues; the data moves when run_one is called. With 40000-byte messages the
        // first leaves 40000 queued and passes, the second makes 80000 and runs the loop until the
        // queue is back at 65536 or less.
        while (con_->get_buffered_amount() > kMaxQueued) {
          client_.run_one();
        }
      }
      allocations = bench_allocations() - before;
      // Any one message from the server ends the wait. These turns of the loop also write out what
      // is still queued, which counts as time but not as allocations.
      while (received_ < 1) {
        client_.run_one();
      }
    }
    const double seconds = bench::now_seconds() - start_;
    close();
    bench::print_result(seconds, args_.n, bytes_, allocations);
    return 0;
  }

 private:
  void open() {
    websocketpp::lib::error_code ec;
    // Reset on each call, since connect mode reuses the Runner and old flags would end the waits
    // early.
    opened_ = closed_ = false;
    con_ = client_.get_connection(args_.url(), ec);
    if (ec) {
      bench::die("websocketpp: bad URL");
    }
    client_.connect(con_);
    // Needs no exit for failure, because the fail handler ends the program.
    while (!opened_) {
      client_.run_one();
    }
  }

  void close() {
    websocketpp::lib::error_code ec;
    con_->close(websocketpp::close::status::normal, "", ec);
    // A return of 0 means that no work is left, which ends the wait even if the close handler
    // never ran.
    while (!closed_ && client_.run_one() > 0) {
    }
    // Runs the remaining handlers, so nothing of this connection carries over into the next.
    client_.run();
  }

  // The size is checked only when receiving; in send mode the message is the server's answer and
  // is just counted.
  void on_message(const std::string &payload) {
    if (args_.mode == "recv") {
      if (static_cast<long>(payload.size()) != args_.size) {
        bench::die("wrong message size");
      }
      bytes_ += static_cast<long long>(payload.size());
    }
    ++received_;
  }

  // Held by reference, so the arguments must outlive the Runner.
  const bench::Args &args_;
  Client client_;
  typename Client::connection_ptr con_;
  bool opened_ = false;
  bool closed_ = false;
  long received_ = 0;
  long long bytes_ = 0;
  double start_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const bench::Args a = bench::parse_args(argc, argv, "client_wspp");
  try {
    if (!a.tls) {
      // Despite its plain name, asio_client is the configuration without TLS.
      Runner<websocketpp::config::asio_client> runner(a);
      return runner.run();
    }
    Runner<websocketpp::config::asio_tls_client> runner(a);
    const std::string host = a.host;
    // Set before run, since the library calls it while setting up a connection. It is called for
    // each one, so in connect mode every round builds its own context and loads the trust roots
    // again.
    runner.client().set_tls_init_handler([host](websocketpp::connection_hdl) {
      namespace ssl = boost::asio::ssl;
      auto ctx = websocketpp::lib::make_shared<ssl::context>(ssl::context::tls_client);
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(ssl::verify_peer);
      ctx->set_verify_callback(ssl::host_name_verification(host));
      return ctx;
    });
    return runner.run();
  } catch (const std::exception &e) {
    fprintf(stderr, "client_wspp: %s\n", e.what());
    return 1;
  }
}
