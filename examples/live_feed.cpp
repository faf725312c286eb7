// Follows a relay's text notes live until Ctrl-C, with the C++ interface:
// the latest stored notes first, then each new one as it arrives. On
// Ctrl-C it ends the subscription and closes the connection cleanly.
//
//   live_feed <relay_url> [stored_count]
//   live_feed wss://relay.example.com 5
//
// Exit status 0 after Ctrl-C; 1 when the connection could not be opened,
// the relay refused the subscription or the connection was lost.
#include <nostr_websocket/nostr_ws.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) {
  g_interrupted = 1;
}

// Receives wait a second each, so Ctrl-C is noticed within about a second.
constexpr std::chrono::milliseconds kReceiveWait{1000};
// Quiet seconds before a ping, and before the connection counts as lost.
constexpr int kPingAfter = 15;
constexpr int kLostAfter = 60;

std::string one_line(std::string_view text, std::size_t limit = 100) {
  std::string out;
  for (char c : text.substr(0, limit)) {
    out += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
  }
  if (text.size() > limit) {
    out += "...";
  }
  return out;
}

void print_event(const nostr_ws::relay_message &msg) {
  const cJSON *event = msg[2];
  const cJSON *author = cJSON_GetObjectItem(event, "pubkey");
  const cJSON *content = cJSON_GetObjectItem(event, "content");
  const std::string_view who = cJSON_IsString(author) ? std::string_view(author->valuestring) : "?";
  const std::string_view what = cJSON_IsString(content) ? std::string_view(content->valuestring) : "";
  std::printf("%.8s: %s\n", std::string(who).c_str(), one_line(what).c_str());
}

// What the relay said; false when the feed is over.
bool handle(const nostr_ws::relay_message &msg) {
  const std::string_view type = msg.type();
  if (type == "EVENT") {
    print_event(msg);
  } else if (type == "EOSE") {
    std::printf("--- stored notes done, following live (Ctrl-C to stop) ---\n");
  } else if (type == "NOTICE") {
    std::printf("notice: %s\n", one_line(msg.string_at(1)).c_str());
  } else if (type == "CLOSED") {
    std::printf("the relay ended the subscription: %s\n", one_line(msg.string_at(2)).c_str());
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <relay_url> [stored_count]\n", argv[0]);
    return 1;
  }
  const int stored = argc == 3 ? std::atoi(argv[2]) : 10;
  std::signal(SIGINT, on_interrupt);

  std::optional<nostr_ws::connection> conn = nostr_ws::connect(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "could not connect to %s\n", argv[1]);
    return 1;
  }
  const std::string filter = R"({"kinds":[1],"limit":)" + std::to_string(stored < 0 ? 0 : stored) + "}";
  if (conn->send_req("live", filter) != NOSTR_WS_OK) {
    std::fprintf(stderr, "could not send the subscription\n");
    return 1;
  }

  std::vector<char> buffer(262144);
  int quiet = 0;
  bool lost = false;
  while (!g_interrupted && !lost) {
    const nostr_ws::message m = conn->receive(buffer, kReceiveWait);
    switch (m.kind) {
      case nostr_ws::message_kind::text: {
        quiet = 0;
        auto [rc, msg] = nostr_ws::parse_relay_message(m);
        lost = rc == NOSTR_WS_OK && !handle(msg);
        break;
      }
      case nostr_ws::message_kind::pong:
        quiet = 0;
        break;
      case nostr_ws::message_kind::close:
        std::printf("the relay closed the connection (%u %s)\n", m.close_code, std::string(m.data).c_str());
        lost = true;
        break;
      case nostr_ws::message_kind::unsupported:
        break;
      case nostr_ws::message_kind::timeout_or_error:
        // A timeout and a dead stream look alike here; a ping that cannot
        // be sent, or a minute without even a pong, tells them apart.
        ++quiet;
        if ((quiet % kPingAfter == 0 && conn->ping() != NOSTR_WS_OK) || quiet >= kLostAfter) {
          std::printf("connection lost\n");
          lost = true;
        }
        break;
    }
  }
  if (g_interrupted) {
    std::printf("\nstopping\n");
    (void)conn->send_close("live");
  }
  conn->close();  // the close frame, when the connection is still open
  return lost ? 1 : 0;
}
