// Idle handles of the library under test, through its public C API only
// (see idle_common.h).
#include <memory>
#include <string>

#include "bench/idle_common.h"
#include "nostr_websocket/nostr_websocket_tls.h"

namespace {

bench::IdleHandle open_idle(const bench::IdleArgs &a) {
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.compression = a.deflate() ? 1 : 0;
  nostr_ws_client_t *c = nostr_ws_connect_with_options(a.url().c_str(), &options);
  if (c == nullptr) {
    return nullptr;
  }
  bench::IdleHandle handle(c, [](void *p) { nostr_ws_close(static_cast<nostr_ws_client_t *>(p)); });
  static const std::string request = bench::idle_request_text();
  char buffer[bench::kIdleMessageBytes + 1];
  if ((a.deflate() && nostr_ws_is_compressed(c) != 1) || nostr_ws_send_text(c, request.c_str()) != 0 ||
      nostr_ws_receive(c, buffer, sizeof buffer, 5000) != bench::kIdleMessageBytes) {
    return nullptr;
  }
  // A program then waits for the next message; none comes before the
  // timeout, and the handle is idle.
  if (nostr_ws_receive(c, buffer, sizeof buffer, 50) != -1 || nostr_ws_get_state(c) != NOSTR_WS_CONNECTED) {
    return nullptr;
  }
  return handle;
}

}  // namespace

int main(int argc, char **argv) {
  return bench::run_idle(bench::parse_idle_args(argc, argv, "idle_ours"), open_idle);
}
