// A loopback WebSocket server that plays a byte-exact script in its own
// thread, recording everything the client sends.
//
//   using namespace testsupport;
//   ScriptedServer server({accept_handshake(frame(kText, "hi")), read_frames(1)},
//                         {.split = Split::byte_by_byte()});
//   nostr_ws_client_t* c = nostr_ws_connect(server.url("/").c_str());  // receive "hi", send "x"
//   nostr_ws_close(c);  // the script ends once the client has closed
//   ASSERT_TRUE(server.wait_done()); EXPECT_TRUE(server.errors().empty());
//   EXPECT_TRUE(server.client_frames().at(0).masked);
//
// Rules of the script:
// - The server listens before the constructor returns; the script starts at
//   once in its own thread. Each step that needs a connection (all but
//   pause and accept_next) first accepts one if none is open; in TLS mode
//   accepting includes the TLS handshake.
// - Every accept, read, write and TLS handshake waits at most
//   ServerOptions::timeout_ms (or the step's own timeout). A step that fails
//   records a line in errors() and ends the script (the connection is
//   closed); nothing is thrown across threads.
// - Bytes the client sends are read only by the read_* steps (and by
//   close(), which first takes in what is already there, and by the end of
//   the script). received() holds every byte read, in order.
// - When the script ends with a connection still open, the server keeps
//   reading until the client closes (at most final_wait_ms), then closes it.
// - The destructor stops the script at once (every wait also watches a stop
//   signal) and joins the thread.
#ifndef NOSTR_WS_TESTS_SUPPORT_SCRIPTED_SERVER_H
#define NOSTR_WS_TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/frames.h"

namespace testsupport {

// How a writing step hands its bytes to the socket (or TLS session).
struct Split {
  enum class Kind { kWhole, kChunks };
  Kind kind = Kind::kWhole;
  std::size_t chunk = 0;  // bytes per write for kChunks
  int pause_ms = 0;       // pause between writes

  static Split whole() { return {}; }
  // One write per byte, pause_ms apart (TCP_NODELAY is on, so each byte
  // leaves as its own segment; in TLS mode each byte is its own record).
  static Split byte_by_byte(int pause_ms = 1) { return {Kind::kChunks, 1, pause_ms}; }
  static Split chunks(std::size_t size, int pause_ms = 1) { return {Kind::kChunks, size, pause_ms}; }
};

struct Step {
  enum class Kind {
    kReadRequest,
    kAcceptHandshake,
    kSendWithAccept,
    kSend,
    kSendRawTcp,
    kPause,
    kIdle,
    kHold,
    kReadBytes,
    kReadFrames,
    kReadUntilEof,
    kShutdownWrite,
    kClose,
    kReset,
    kTlsCloseNotify,
    kAcceptNext,
  };
  Kind kind = Kind::kPause;
  std::string data = {};
  std::size_t count = 0;
  int ms = -1;  // -1: ServerOptions::timeout_ms
  std::optional<Split> split = std::nullopt;

  // The same step with its own write splitting.
  Step with_split(Split s) const {
    Step copy = *this;
    copy.split = s;
    return copy;
  }
  std::string describe() const;
};

// Reads until "\r\n\r\n" and records the request and its Sec-WebSocket-Key.
Step read_request(int timeout_ms = -1);
// Sends a correct 101 answer with extra_bytes appended in the same write
// (reads the request first if no step did yet).
Step accept_handshake(std::string extra_bytes = "");
// Sends text after replacing every "{accept}" with the Accept value computed
// from the received key and every "{key}" with the key itself (reads the
// request first if no step did yet).
Step send_with_accept(std::string text);
Step send(std::string bytes);
// TLS mode: writes bytes on the TCP socket itself, outside the TLS session.
Step send_raw_tcp(std::string bytes);
// Sleeps (needs no connection).
Step pause(int ms);
// Accepts if needed, then keeps the connection open without reading.
Step idle(int ms);
// As idle, but until the test calls ScriptedServer::release() (the step
// fails when that has not happened within timeout_ms).
Step hold(int timeout_ms = -1);
// Waits until n more bytes past those already taken by earlier steps.
Step read_bytes(std::size_t n, int timeout_ms = -1);
// Waits until n more complete client frames past those already taken.
Step read_frames(std::size_t n, int timeout_ms = -1);
// Reads until the client closes; failing to see the end in time is an error.
Step read_until_eof(int timeout_ms = -1);
Step shutdown_write();
// Takes in what the client already sent (so no RST for unread data), then
// closes the socket. In TLS mode no close_notify is sent (see
// tls_close_notify).
Step close();
// SO_LINGER 0, then close: the client sees a connection reset.
Step reset();
// TLS mode: sends the close_notify alert; the TCP connection stays open.
Step tls_close_notify();
// TLS mode: closes the TCP connection without close_notify (same as close()).
Step tls_raw_close();
// Closes the open connection (as close()) if any, then accepts the next one.
Step accept_next(int timeout_ms = -1);

struct ServerOptions {
  bool ipv6 = false;             // listen on ::1 only; url() gives ws://[::1]:PORT
  bool tls = false;              // url() gives wss://localhost:PORT (wss://[::1]:PORT with ipv6)
  std::string cert_file = {};    // PEM, leaf first (TLS mode)
  std::string key_file = {};     // PEM private key (TLS mode)
  int tls_max_version = 0;       // e.g. TLS1_2_VERSION; 0: OpenSSL's default
  Split split = Split::whole();  // default for every writing step
  bool nodelay = true;           // TCP_NODELAY on accepted sockets
  int timeout_ms = 5000;         // bounds each accept, read, write, TLS handshake
  int final_wait_ms = 5000;      // see the rules above
  int receive_buffer = 0;        // SO_RCVBUF of every connection (the kernel's minimum for 1); 0: the default
};

// How the client's side of a connection was seen to end.
enum class PeerEnd {
  kOpen,                      // not seen (yet)
  kEof,                       // TCP FIN (plain mode)
  kReset,                     // ECONNRESET
  kTlsCloseNotify,            // TLS close_notify alert
  kTlsEofWithoutCloseNotify,  // TLS: TCP ended without close_notify
  kError,                     // another read error (TLS alert, bad record, ...)
};
const char *to_string(PeerEnd end);

struct ConnectionRecord {
  std::string received;         // every byte read (decrypted in TLS mode)
  std::string request;          // the upgrade request, "\r\n\r\n" included
  std::string key;              // its Sec-WebSocket-Key value
  std::size_t request_end = 0;  // offset in received where frames start
  PeerEnd peer_end = PeerEnd::kOpen;
  bool tls_handshake_done = false;
  std::string sni;  // server name the client indicated (TLS mode); empty when none
};

class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Step> script, ServerOptions options = {});
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer &) = delete;
  ScriptedServer &operator=(const ScriptedServer &) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:PORT" + path (see ServerOptions for the other forms).
  std::string url(std::string_view path = "") const;

  // Waits for the script to end; true when it did within the time.
  bool wait_done(int timeout_ms = 10000);
  bool done() const;
  // Ends a hold step, now or when the script reaches it.
  void release();

  // Per connection, in accept order; index 0 is the first connection.
  // Out-of-range indexes give empty values.
  std::size_t connection_count() const;
  ConnectionRecord record(std::size_t connection = 0) const;
  std::string received(std::size_t connection = 0) const;
  std::string request(std::size_t connection = 0) const;
  std::string key(std::size_t connection = 0) const;
  PeerEnd peer_end(std::size_t connection = 0) const;
  // The complete frames the client sent after its request.
  std::vector<ParsedFrame> client_frames(std::size_t connection = 0) const;

  std::vector<std::string> errors() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_SUPPORT_SCRIPTED_SERVER_H
