// The probe's --verify: every EVENT checked (id and signature), against the
// real relay (all valid) and a scripted relay serving altered events.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace testsupport;

constexpr const char *kPubkey = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
constexpr const char *kInvalidLine = "  >>> invalid events: ";

// Puts the probe's binary path in front of `args` and hands back exit code and output unjudged, so
// each test decides what counts as success.
ProcessResult run_probe(const std::vector<std::string> &args) {
  std::vector<std::string> argv{NOSTR_WS_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, {{"NOSTR_WS_CONNECT_DEBUG", std::nullopt}}, 30000);
}

// Returns an empty string on a match and a full diagnosis otherwise, so callers compare with ""
// and gtest prints the reason. Exit code 0 is not enough: anything the script prints also counts
// as a mismatch.
std::string check_record(const std::string &record, const std::string &expected) {
  const ProcessResult r =
      run_command({"python3", NOSTR_WS_SOURCE_DIR "/tests/probe_record_check.py", record, expected}, {}, 30000);
  return r.exit_code == 0 && r.out.empty() ? "" : r.describe() + "\nrecord: " + record;
}

// Key and timestamp are fixed, so only `content` tells one event from another. A failed signing
// marks the test as failed but does not stop it here.
std::string signed_event(const std::string &content) {
  cJSON *event = cJSON_CreateObject();
  cJSON_AddNumberToObject(event, "kind", 1);
  cJSON_AddNumberToObject(event, "created_at", 1700000000);
  cJSON_AddItemToObject(event, "tags", cJSON_CreateArray());
  cJSON_AddStringToObject(event, "content", content.c_str());
  const unsigned char key[32] = {42};
  EXPECT_EQ(nostr_event_sign(event, key), NOSTR_WS_OK);
  char *text = cJSON_PrintUnformatted(event);
  std::string out = text;
  cJSON_free(text);
  cJSON_Delete(event);
  return out;
}

// Needs the unformatted JSON of `signed_event`: the searched text `"id":"` is 6 characters long
// and allows no space after the colon.
std::string id_of(const std::string &event) {
  return event.substr(event.find("\"id\":\"") + 6, 64);
}

// The event's id as a JSON string.
std::string quoted_id(const std::string &event) {
  std::string out = "\"";
  out += id_of(event);
  out += '"';
  return out;
}

// Splices the event in as text, without parsing it, so an altered event goes out exactly as it was
// altered.
std::string event_message(const std::string &event) {
  return R"(["EVENT","test_raw",)" + event + "]";
}

// Valid events between altered ones: content changed (bad id), sig changed
// (bad signature), and forms the checks refuse (malformed).
struct AlteredStream {
  std::vector<std::string> messages;
  std::string expected_invalid;  // the record's "invalid" list
  // Counts every altered event, including those past the end of the list above.
  int invalid = 0;
};

AlteredStream altered_stream() {
  AlteredStream s;
  const auto invalid = [&](const std::string &message, const std::string &id_json, const char *result) {
    s.messages.push_back(message);
    // The list stops at five while the count goes on: the sixth call finds 5 here, adds nothing to
    // the list and leaves `invalid` at 6.
    if (s.invalid++ < 5) {
      if (!s.expected_invalid.empty()) {
        s.expected_invalid += ',';
      }
      s.expected_invalid += R"({"id":)";
      s.expected_invalid += id_json;
      s.expected_invalid += R"(,"result":")";
      s.expected_invalid += result;
      s.expected_invalid += "\"}";
    }
  };
  s.messages.push_back(event_message(signed_event("valid one")));
  std::string e = signed_event("original");
  // `replace` edits `e` in place but leaves the id alone, so `quoted_id(e)` gives the same id
  // whichever argument is evaluated first.
  invalid(event_message(e.replace(e.find("original"), 8, "altered!")), quoted_id(e), "bad_id");
  e = signed_event("resigned");
  // Skips the 7 characters of `"sig":"` and ten digits more. The swap below always changes the
  // digit and keeps it hexadecimal, so the event stays well formed and its id still matches the
  // content.
  const size_t sig_at = e.find("\"sig\":\"") + 7 + 10;
  e[sig_at] = e[sig_at] == 'a' ? 'b' : 'a';
  invalid(event_message(e), quoted_id(e), "bad_signature");
  // With no id to report, the record is expected to hold a JSON null.
  invalid(R"(["EVENT","test_raw",{"kind":1,"content":"hi"}])", "null", "malformed");
  s.messages.push_back(event_message(signed_event("valid two")));
  e = signed_event("no sig");
  // Cuts the text from the sig member on and closes the object again; the id is still expected in
  // the record.
  invalid(event_message(e.substr(0, e.find(",\"sig\"")) + "}"), quoted_id(e), "malformed");
  invalid(R"(["EVENT","test_raw",{"id":"ABC"},"extra"])", R"("ABC")", "malformed");
  e = signed_event("sixth");
  // The sixth altered event, there to take the count past the five listed.
  invalid(event_message(e.replace(e.find("sixth"), 5, "sixtH")), quoted_id(e), "bad_id");
  s.messages.push_back(R"(["EOSE","test_raw"])");
  return s;
}

std::vector<Step> serve(const std::vector<std::string> &messages) {
  // One client frame is awaited before the first event goes out.
  std::vector<Step> steps{accept_handshake(), read_frames(1)};
  for (const std::string &m : messages) {
    steps.push_back(send(frame(kText, m)));
  }
  // Keeps the connection open after the last message, leaving it to the probe to hang up.
  steps.push_back(read_until_eof(15000));
  return steps;
}

TEST(ProbeVerify, CountsAlteredEventsFromAScriptedRelay) {
  const AlteredStream stream = altered_stream();
  {
    ScriptedServer server(serve(stream.messages));
    const ProcessResult r = run_probe({"--json", "--verify", server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // Two valid and six altered events make 8; EOSE is not counted. Altered events do not change
    // the exit code or the outcome.
    EXPECT_EQ(check_record(r.out, R"({"outcome":"eose","events":8,"invalid_events":)" + std::to_string(stream.invalid) +
                                      R"(,"invalid":[)" + stream.expected_invalid + "]}"),
              "");
  }
  {
    ScriptedServer server(serve(stream.messages));
    const ProcessResult r = run_probe({"--verify", server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_TRUE(r.out.ends_with("Events: 8\nEOSE:   YES\nElapsed: 0s\n" + std::string(kInvalidLine) +
                                std::to_string(stream.invalid) + "\n"))
        << r.out;
  }
  // Without the switch nothing is checked and nothing is said about it.
  for (const bool json : {false, true}) {
    ScriptedServer server(serve(stream.messages));
    std::vector<std::string> args = {server.url("/"), kPubkey};
    if (json) {
      args.insert(args.begin(), "--json");
    }
    const ProcessResult r = run_probe(args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    // One search covers both formats: the text line and the record's two keys all contain this
    // word.
    EXPECT_EQ(r.out.find("invalid"), std::string::npos) << r.out;
  }
}

TEST(ProbeVerify, EventsOfTheRealRelayAreValid) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  const ProcessResult text = run_probe({"--verify", relay.url(), relay.author_a(), "500"});
  EXPECT_EQ(text.exit_code, 0) << text.describe();
  // The leading newline pins the match to a whole line, so the count must be exactly 0.
  EXPECT_TRUE(text.out.ends_with(std::string("\n") + kInvalidLine + "0\n")) << text.out.substr(text.out.size() - 300);
  const ProcessResult json = run_probe({"--json", "--verify", relay.url(), relay.author_a(), "500"});
  EXPECT_EQ(json.exit_code, 0) << json.describe();
  EXPECT_EQ(check_record(json.out, R"({"outcome":"eose","events":)" + std::to_string(relay.count_for_limit(500)) +
                                       R"(,"invalid_events":0,"invalid":[]})"),
            "");
}

}  // namespace
