// Small helpers shared by the client tests.
#ifndef NOSTR_WS_TESTS_CLIENT_HELPERS_H
#define NOSTR_WS_TESTS_CLIENT_HELPERS_H

#include <memory>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/scripted_server.h"

namespace testsupport {

struct ClientCloser {
  void operator()(nostr_ws_client_t *c) const { nostr_ws_close(c); }
};
using Client = std::unique_ptr<nostr_ws_client_t, ClientCloser>;

inline Client connect_to(const ScriptedServer &server, const std::string &path = "/") {
  return Client(nostr_ws_connect(server.url(path).c_str()));
}

// A correct 101 answer with the given extension header lines.
inline Step answer_with(const std::string &extension_lines) {
  return send_with_accept(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n" +
      extension_lines + "\r\n");
}

// Log lines seen by a recording callback, as "level|tag|message".
inline std::vector<std::string> &recorded_log() {
  static std::vector<std::string> lines;
  return lines;
}
inline void record_log(int level, const char *tag, const char *message, void *) {
  recorded_log().push_back(std::to_string(level) + "|" + tag + "|" + message);
}
inline void start_log_recording() {
  recorded_log().clear();
  nostr_set_log_level(1);
  nostr_set_log_callback(record_log, nullptr);
}

}  // namespace testsupport

#endif  // NOSTR_WS_TESTS_CLIENT_HELPERS_H
