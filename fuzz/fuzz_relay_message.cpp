// Fuzz target: relay message text, split by nostr_parse_relay_message and
// sent back with the three senders.
//
// The input (up to its first NUL) is parsed. It must be accepted exactly
// when its first JSON value is an array led by a string; then the type is
// that string and the tree the array, and on failure both outputs are
// NULL. A parsed message is then sent as EVENT, REQ and CLOSE through the
// fuzz transport, and each frame the client wrote must unmask to the array
// the sender promises, with the caller's items unchanged.
#include <string>

#include "fuzz/fuzz_support.h"
#include "tests/support/json.h"

namespace {

using fuzzsupport::check;
using testsupport::Json;

struct Printed {
  char *text;
  explicit Printed(const cJSON *item) : text(cJSON_PrintUnformatted(item)) {}
  ~Printed() { free(text); }
  Printed(const Printed &) = delete;
  Printed &operator=(const Printed &) = delete;
  std::string str() const { return text != nullptr ? text : "<unprintable>"; }
};

// The one text frame the client wrote, parsed back; null when the sender
// reported that it wrote nothing.
Json sent_array(int result, const fuzzsupport::Feed &feed) {
  const auto frames = fuzzsupport::parse_client_frames(feed.client_bytes);
  if (result != 0) {
    check(result == -1 && frames.empty(), "a failed send writes nothing", result);
    return nullptr;
  }
  check(frames.size() == 1 && frames[0].opcode == 0x1 && !frames[0].deflated, "one plain text frame",
        static_cast<long>(frames.size()));
  Json array(cJSON_Parse(frames[0].payload.c_str()));
  check(cJSON_IsArray(array.get()), "the frame is a JSON array");
  return array;
}

template <typename Send>
Json send_to_feed(Send send) {
  fuzzsupport::Feed feed;
  nostr_ws_client *client = fuzzsupport::make_client(feed, NOSTR_WS_CONNECTED);
  const int result = send(client);
  client->state = NOSTR_WS_CLOSING;
  nostr_ws_close(client);
  fuzzsupport::end_feed(feed);
  return sent_array(result, feed);
}

void expect_element(const Json &array, int index, const std::string &printed, const char *what) {
  check(Printed(cJSON_GetArrayItem(array.get(), index)).str() == printed, what, index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  char *type = reinterpret_cast<char *>(1);
  cJSON *json = reinterpret_cast<cJSON *>(1);
  const int result = nostr_parse_relay_message(text.c_str(), &type, &json);
  const Json reference(cJSON_Parse(text.c_str()));
  const bool relay_message = cJSON_IsArray(reference.get()) && cJSON_IsString(cJSON_GetArrayItem(reference.get(), 0));
  check(relay_message == (result == 0), "accepted exactly when the text starts with an array led by a string", result);
  if (result != 0) {
    check(result == NOSTR_WS_ERR_PROTOCOL && type == nullptr && json == nullptr, "refused: outputs NULL", result);
    return 0;
  }
  check(type != nullptr && cJSON_IsArray(json), "type and array");
  const cJSON *first = cJSON_GetArrayItem(json, 0);
  check(cJSON_IsString(first) && strcmp(first->valuestring, type) == 0, "type is the first element");

  const std::string before = Printed(json).str();
  const int count = cJSON_GetArraySize(json);

  if (const Json sent = send_to_feed([&](nostr_ws_client *c) { return nostr_relay_send_event(c, json); })) {
    check(cJSON_GetArraySize(sent.get()) == 2, "EVENT has two elements");
    expect_element(sent, 0, "\"EVENT\"", "EVENT type");
    expect_element(sent, 1, before, "EVENT carries the item");
  }
  if (const Json sent = send_to_feed([&](nostr_ws_client *c) { return nostr_relay_send_req(c, type, json); })) {
    check(cJSON_GetArraySize(sent.get()) == count + 2, "REQ: type, id, one element per filter");
    expect_element(sent, 0, "\"REQ\"", "REQ type");
    expect_element(sent, 1, Printed(first).str(), "REQ subscription id");
    for (int i = 0; i < count; ++i) {
      expect_element(sent, i + 2, Printed(cJSON_GetArrayItem(json, i)).str(), "REQ filter");
    }
  }
  if (const Json sent = send_to_feed([&](nostr_ws_client *c) { return nostr_relay_send_close(c, type); })) {
    check(cJSON_GetArraySize(sent.get()) == 2, "CLOSE has two elements");
    expect_element(sent, 0, "\"CLOSE\"", "CLOSE type");
    expect_element(sent, 1, Printed(first).str(), "CLOSE subscription id");
  }
  check(Printed(json).str() == before, "the caller's tree is unchanged");
  free(type);
  cJSON_Delete(json);
  return 0;
}
