// REQ, EVENT and CLOSE built from JSON trees, and relay messages split
// into type and array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/client_helpers.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"

namespace {

using namespace testsupport;

// Checks the client's messages in both directions. For sending, a scripted server records the
// frames and each payload is compared with cJSON's formatted print of the expected array; for
// receiving, fixed texts go to nostr_parse_relay_message. One test swaps cJSON's process-wide
// allocator and puts it back at its end. The last two tests need node, which signs an event and
// runs a live relay that the event is published to and read back from. This helper yields an empty
// Json for malformed text, so callers assert on its result before they use it.
Json parse(const std::string &text) {
  return Json(cJSON_Parse(text.c_str()));
}

// cJSON's print returns memory from its allocator, and free matches it because these tests keep
// free as the release function even when they replace malloc. A print that fails gives an empty
// string, which then shows up as a mismatch.
std::string print(const cJSON *item, bool formatted) {
  char *text = formatted ? cJSON_Print(item) : cJSON_PrintUnformatted(item);
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// The formatted print of the array that the compact text describes: what
// must be on the wire, whitespace included.
std::string formatted(const std::string &compact) {
  return print(parse(compact).get(), true);
}

TEST(RelaySend, WireTextIsTheFormattedArray) {
  struct Row {
    const char *name;
    std::string input;  // filters or event, as JSON
    // Selects the send function in the loop below. The id is null for the kinds whose call takes
    // none.
    int kind;           // 0 REQ, 1 EVENT, 2 CLOSE, 3 AUTH, 4 COUNT
    const char *id;
    std::string expected;  // compact form of the array sent
  };
  // The outer array of a REQ or COUNT is opened and its items become separate elements, while an
  // array inside it stays one element, and an empty array adds nothing. A lone object counts as
  // one filter. EVENT wraps whatever it is given, even 42. CLOSE uses no input, so its "null" is
  // there only to parse into a tree.
  const Row rows[] = {
      {"REQ, two filters", R"([{"kinds":[1]},{"authors":["ab"],"limit":2}])", 0, "s1",
       R"(["REQ","s1",{"kinds":[1]},{"authors":["ab"],"limit":2}])"},
      {"REQ, one object", R"({"kinds":[0,1]})", 0, "s2", R"(["REQ","s2",{"kinds":[0,1]}])"},
      {"REQ, empty array", "[]", 0, "s3", R"(["REQ","s3"])"},
      {"REQ, array holding an array", R"([[{"a":1}],{"b":2}])", 0, "s4", R"(["REQ","s4",[{"a":1}],{"b":2}])"},
      {"EVENT, object", R"({"id":"x","kind":1,"content":"hi\nthere"})", 1, nullptr,
       R"(["EVENT",{"id":"x","kind":1,"content":"hi\nthere"}])"},
      {"EVENT, not an object", "42", 1, nullptr, R"(["EVENT",42])"},
      {"CLOSE, empty id", "null", 2, "", R"(["CLOSE",""])"},
      {"AUTH, signed event", R"({"kind":22242,"tags":[["relay","ws://r"],["challenge","c1"]]})", 3, nullptr,
       R"(["AUTH",{"kind":22242,"tags":[["relay","ws://r"],["challenge","c1"]]}])"},
      {"COUNT, two filters", R"([{"kinds":[1]},{"#t":["a"]}])", 4, "n1",
       R"(["COUNT","n1",{"kinds":[1]},{"#t":["a"]}])"},
      {"COUNT, one object", R"({"kinds":[7]})", 4, "n2", R"(["COUNT","n2",{"kinds":[7]}])"},
  };
  // One frame is read for each row, so the script grows with the table.
  std::vector<Step> script{accept_handshake(), read_frames(std::size(rows))};
  ScriptedServer server(script);
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  for (const Row &row : rows) {
    Json input = parse(row.input);
    ASSERT_TRUE(input) << row.name;
    // Printed before the call and compared after it: the tree belongs to the caller, and wrapping
    // it in an array must not move or change its items.
    const std::string before = print(input.get(), false);
    int rc = row.kind == 0   ? nostr_relay_send_req(c.get(), row.id, input.get())
             : row.kind == 1 ? nostr_relay_send_event(c.get(), input.get())
             : row.kind == 2 ? nostr_relay_send_close(c.get(), row.id)
             : row.kind == 3 ? nostr_relay_send_auth(c.get(), input.get())
                             : nostr_relay_send_count(c.get(), row.id, input.get());
    EXPECT_EQ(rc, 0) << row.name;
    EXPECT_EQ(print(input.get(), false), before) << row.name << ": the caller's tree changed";
  }
  // Dropping the client sends the close frame and ends the connection. It has to happen before
  // wait_done, and it is the extra frame counted below.
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), std::size(rows) + 1);  // and the close frame
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(frames[i].payload, formatted(rows[i].expected)) << rows[i].name;
    // Guards the comparison above, which would prove nothing if both prints were alike. Formatted,
    // ["REQ","s3"] becomes ["REQ", "s3"] with a space after the comma, so the two differ for every
    // row.
    EXPECT_NE(frames[i].payload, rows[i].expected) << rows[i].name << ": the compact print, not the formatted one";
  }
}

TEST(RelaySend, RefusalsWriteNothing) {
  // The 300 ms of idling keep the connection open while the null arguments are tried. The close
  // frame that follows then moves the client into the state for the second group of calls.
  ScriptedServer server({accept_handshake(), idle(300), send(frame(kClose, "")), read_until_eof()});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  Json filter = parse(R"({"kinds":[1]})");
  EXPECT_EQ(nostr_relay_send_req(nullptr, "s", filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_req(c.get(), nullptr, filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_req(c.get(), "s", nullptr), -1);
  EXPECT_EQ(nostr_relay_send_event(nullptr, filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_event(c.get(), nullptr), -1);
  EXPECT_EQ(nostr_relay_send_close(nullptr, "s"), -1);
  EXPECT_EQ(nostr_relay_send_close(c.get(), nullptr), -1);
  EXPECT_EQ(nostr_relay_send_auth(nullptr, filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_auth(c.get(), nullptr), -1);
  EXPECT_EQ(nostr_relay_send_count(nullptr, "s", filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_count(c.get(), nullptr, filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_count(c.get(), "s", nullptr), -1);
  char buf[8];
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), 0);  // the peer's close: state 2
  // The same calls with valid arguments: now the closed state alone is the reason for -1.
  EXPECT_EQ(nostr_relay_send_req(c.get(), "s", filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_event(c.get(), filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_close(c.get(), "s"), -1);
  EXPECT_EQ(nostr_relay_send_auth(c.get(), filter.get()), -1);
  EXPECT_EQ(nostr_relay_send_count(c.get(), "s", filter.get()), -1);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  // Nothing may have reached the server, neither a piece of a refused message nor a frame from
  // dropping a client whose peer has already closed.
  EXPECT_TRUE(server.client_frames().empty());
}

// cJSON's allocator made to fail at the Nth allocation, N rising until the
// call succeeds: every failure is -4 with nothing sent and nothing leaked.
int g_allocations_left = -1;
// Below 0 the counter is off and all requests pass. Above 0 it counts down, and at 0 it stays
// there, so after the first failure the later ones fail too. With 2, two allocations succeed and
// the third returns null.
void *failing_malloc(size_t size) {
  if (g_allocations_left == 0) {
    return nullptr;
  }
  if (g_allocations_left > 0) {
    --g_allocations_left;
  }
  return malloc(size);
}

TEST(RelaySend, AllocationFailuresGiveMemoryError) {
  // Five frames, one for each entry of sends. The two numbers have to change together.
  ScriptedServer server({accept_handshake(), read_frames(5)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  Json filters = parse(R"([{"kinds":[1],"authors":["aa","bb"]},{"limit":3}])");
  Json event = parse(R"({"id":"x","tags":[["p","y"]]})");
  // With a malloc of its own cJSON does not use realloc, so growing a print buffer passes through
  // failing_malloc as well and is counted.
  cJSON_Hooks hooks{failing_malloc, free};
  cJSON_InitHooks(&hooks);
  using Send = int (*)(nostr_ws_client_t *, const cJSON *, const cJSON *);
  // Captureless lambdas bring the five calls to one signature, and each ignores the tree it does
  // not need.
  const Send sends[] = {
      [](nostr_ws_client_t *client, const cJSON *f, const cJSON *) { return nostr_relay_send_req(client, "sub", f); },
      [](nostr_ws_client_t *client, const cJSON *, const cJSON *e) { return nostr_relay_send_event(client, e); },
      [](nostr_ws_client_t *client, const cJSON *, const cJSON *) { return nostr_relay_send_close(client, "sub"); },
      [](nostr_ws_client_t *client, const cJSON *, const cJSON *e) { return nostr_relay_send_auth(client, e); },
      [](nostr_ws_client_t *client, const cJSON *f, const cJSON *) { return nostr_relay_send_count(client, "n", f); },
  };
  for (Send send_one : sends) {
    int failures = 0;
    // n is the number of allocations allowed in this attempt. A call that needs three fails for 0,
    // 1 and 2 and succeeds at 3, which leaves the loop with failures at 3.
    for (int n = 0;; ++n) {
      g_allocations_left = n;
      int rc = send_one(c.get(), filters.get(), event.get());
      // Switched off before any check, so that cJSON works normally outside the call under test.
      g_allocations_left = -1;
      if (rc == 0) {
        break;
      }
      ASSERT_EQ(rc, NOSTR_WS_ERR_MEMORY) << "allocation " << n;
      ++failures;
      // Ends the test if a call never succeeds, since the loop has no other limit.
      ASSERT_LT(n, 200);
    }
    // At least one failure shows that the hook was really reached. Without it a call that made no
    // cJSON allocation would pass unnoticed.
    EXPECT_GT(failures, 0);
  }
  // The hooks are global to the process, and null restores the standard allocator for the tests
  // that follow.
  cJSON_InitHooks(nullptr);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  EXPECT_EQ(server.client_frames().size(), 5u + 1);  // one frame per call that succeeded, and the close
}

TEST(RelayParse, Table) {
  struct Row {
    const char *text;
    int result;
    const char *type;  // when result is 0
    int elements;
  };
  // An empty type word is accepted, and so is text after the closing bracket. What gives -3 is a
  // text that is not an array, an empty array, or a first element that is not a string.
  const Row rows[] = {
      {R"(["EVENT","sub",{"id":"x","kind":1}])", 0, "EVENT", 3},
      {R"(["",1])", 0, "", 2},
      {R"(["EOSE","sub"] trailing {garbage)", 0, "EOSE", 2},
      {"[]", -3, nullptr, 0},
      {"[1,\"EVENT\"]", -3, nullptr, 0},
      {R"({"type":"EVENT"})", -3, nullptr, 0},
      {"not json", -3, nullptr, 0},
      {"", -3, nullptr, 0},
      {"\"EVENT\"", -3, nullptr, 0},
  };
  for (const Row &row : rows) {
    // Markers that are neither null nor valid, so a failed parse is seen to clear both outputs and
    // not merely to leave them.
    char *type = reinterpret_cast<char *>(1);
    cJSON *tree = reinterpret_cast<cJSON *>(1);
    EXPECT_EQ(nostr_parse_relay_message(row.text, &type, &tree), row.result) << row.text;
    if (row.result == 0) {
      ASSERT_NE(type, nullptr);
      EXPECT_STREQ(type, row.type);
      EXPECT_EQ(cJSON_GetArraySize(tree), row.elements);
      EXPECT_STREQ(cJSON_GetArrayItem(tree, 0)->valuestring, row.type);  // the type stays in the tree
      // On success both results belong to the caller and are released in different ways: the word
      // is a plain allocation, the tree goes through cJSON_Delete.
      free(type);
      cJSON_Delete(tree);
    } else {
      EXPECT_EQ(type, nullptr) << row.text;
      EXPECT_EQ(tree, nullptr) << row.text;
    }
  }
}

TEST(RelayParse, NullArgumentsLeaveOutputsAlone) {
  // Two different markers, to show that neither output was written. This is the contrast to -3,
  // where both are set to null.
  char *type = reinterpret_cast<char *>(1);
  cJSON *tree = reinterpret_cast<cJSON *>(2);
  EXPECT_EQ(nostr_parse_relay_message(nullptr, &type, &tree), -1);
  EXPECT_EQ(nostr_parse_relay_message("[\"A\"]", nullptr, &tree), -1);
  EXPECT_EQ(nostr_parse_relay_message("[\"A\"]", &type, nullptr), -1);
  EXPECT_EQ(type, reinterpret_cast<char *>(1));
  EXPECT_EQ(tree, reinterpret_cast<cJSON *>(2));
}

// Publish a signed event, see the relay's OK, subscribe and get it back.
TEST(RelayEndToEnd, PublishSubscribeClose) {
  RelayOptions options;
  options.seed = false;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  // The script prints the signed event as JSON on its standard output, and describe() gives the
  // details if node fails.
  ProcessResult signed_event = run_command(
      {"node", std::string(NOSTR_WS_SOURCE_DIR) + "/tests/relay/sign_event.mjs", "1", "published by nostr_ws"});
  ASSERT_EQ(signed_event.exit_code, 0) << signed_event.describe();
  Json event = parse(signed_event.out);
  ASSERT_TRUE(event);
  const std::string id = cJSON_GetObjectItem(event.get(), "id")->valuestring;
  const std::string author = cJSON_GetObjectItem(event.get(), "pubkey")->valuestring;

  Client c(nostr_ws_connect(relay.url().c_str()));
  ASSERT_TRUE(c);
  std::vector<char> buf(262144);
  // The view of each message, beside the tree.
  nostr_relay_view_t view{};
  auto span = [](nostr_relay_span_t part) { return std::string(part.data, part.len); };
  // Waits up to five times 3 s and passes over timeouts and texts that do not parse. The spans in
  // view point into buf, so they hold only until the next receive overwrites it, while type and
  // tree are copies that stay.
  auto next_message = [&](std::string &type, Json &tree) {
    for (int tries = 0; tries < 5; ++tries) {
      int n = nostr_ws_receive(c.get(), buf.data(), buf.size(), 3000);
      if (n <= 0) {
        continue;
      }
      char *t = nullptr;
      cJSON *j = nullptr;
      // Set again for each message, because the parser judges by size whether it may write the
      // struct.
      view.size = sizeof view;
      if (nostr_parse_relay_message(buf.data(), &t, &j) == 0) {
        EXPECT_EQ(nostr_parse_relay_view(buf.data(), static_cast<size_t>(n), &view), 0) << buf.data();
        type = t;
        free(t);
        tree.reset(j);
        return true;
      }
    }
    return false;
  };

  // The OK is awaited before subscribing, so the event is already stored when the filter is run
  // and comes as a stored event ahead of EOSE.
  ASSERT_EQ(nostr_relay_send_event(c.get(), event.get()), 0);
  std::string type;
  Json tree;
  ASSERT_TRUE(next_message(type, tree));
  ASSERT_EQ(type, "OK");
  EXPECT_EQ(std::string(cJSON_GetArrayItem(tree.get(), 1)->valuestring), id);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetArrayItem(tree.get(), 2))) << print(tree.get(), false);
  EXPECT_EQ(view.type, NOSTR_RELAY_MSG_OK);
  EXPECT_EQ(span(view.event_id), id);
  EXPECT_EQ(view.accepted, 1);

  Json filter = parse(R"({"authors":[")" + author + R"("],"limit":5})");
  ASSERT_EQ(nostr_relay_send_req(c.get(), "e2e", filter.get()), 0);
  ASSERT_TRUE(next_message(type, tree));
  ASSERT_EQ(type, "EVENT");
  EXPECT_STREQ(cJSON_GetArrayItem(tree.get(), 1)->valuestring, "e2e");
  EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetArrayItem(tree.get(), 2), "id")->valuestring), id);
  EXPECT_EQ(view.type, NOSTR_RELAY_MSG_EVENT);
  EXPECT_EQ(span(view.subscription_id), "e2e");
  // The span is raw text, so it is parsed and printed again. That leaves out differences in
  // whitespace before it is compared with the tree's event.
  EXPECT_EQ(print(parse(span(view.event)).get(), false), print(cJSON_GetArrayItem(tree.get(), 2), false));
  ASSERT_TRUE(next_message(type, tree));
  EXPECT_EQ(type, "EOSE");
  EXPECT_EQ(view.type, NOSTR_RELAY_MSG_EOSE);
  EXPECT_EQ(span(view.subscription_id), "e2e");
  EXPECT_EQ(nostr_relay_send_close(c.get(), "e2e"), 0);
}

// A follow list of 2,000 follows with relay hints and names and a 100 KB
// content (about 330 KB, five times what nostr_ws_send_text may send; the
// relay's own limits are 2,000 tags, 100 KB of content and 1 MB a message)
// is published and comes back whole.
TEST(RelayEndToEnd, LargeFollowListIsPublished) {
  RelayOptions options;
  options.seed = false;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  // The arguments are the kind, the content and the number of tags.
  ProcessResult signed_event = run_command({"node", std::string(NOSTR_WS_SOURCE_DIR) + "/tests/relay/sign_event.mjs",
                                            "3", std::string(100 * 1024, 'c'), "2000"});
  ASSERT_EQ(signed_event.exit_code, 0) << signed_event.describe();
  Json event = parse(signed_event.out);
  ASSERT_TRUE(event);
  const std::string id = cJSON_GetObjectItem(event.get(), "id")->valuestring;
  const std::string author = cJSON_GetObjectItem(event.get(), "pubkey")->valuestring;

  Client c(nostr_ws_connect(relay.url().c_str()));
  ASSERT_TRUE(c);
  EXPECT_EQ(nostr_relay_send_event(c.get(), event.get()), -1) << "the formatted sender keeps its 64 KB limit";
  // Sent on the same connection as the refused call above, which therefore must not have written
  // anything or closed it.
  ASSERT_EQ(nostr_relay_send_large_event(c.get(), event.get()), 0);
  std::vector<char> buf(1 << 20);
  int n = nostr_ws_receive(c.get(), buf.data(), buf.size(), 10000);
  // Checked before n is used as a length, since a negative result would turn into a huge size.
  ASSERT_GT(n, 0);
  Json ok = parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_TRUE(ok);
  EXPECT_STREQ(cJSON_GetArrayItem(ok.get(), 0)->valuestring, "OK");
  EXPECT_EQ(std::string(cJSON_GetArrayItem(ok.get(), 1)->valuestring), id);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetArrayItem(ok.get(), 2))) << print(ok.get(), false);

  Json filter = parse(R"({"authors":[")" + author + R"("],"kinds":[3]})");
  ASSERT_EQ(nostr_relay_send_req(c.get(), "follows", filter.get()), 0);
  n = nostr_ws_receive(c.get(), buf.data(), buf.size(), 10000);
  // Over 300,000 bytes means that the big event came and not a short notice. The max keeps an
  // error code out of the string length when the failure text is built.
  ASSERT_GT(n, 300000) << std::string(buf.data(), static_cast<size_t>(std::max(n, 0)));
  Json stored = parse(std::string(buf.data(), static_cast<size_t>(n)));
  ASSERT_TRUE(stored);
  // Trees are compared, not texts, so the relay may write the event with other spacing or key
  // order, but not with other values.
  EXPECT_TRUE(cJSON_Compare(cJSON_GetArrayItem(stored.get(), 2), event.get(), 1)) << "the event came back changed";
}

}  // namespace
