// Events checked (id and BIP-340 signature) and signed: real events from the
// test relay, each field of a valid event altered, the NIP-01 serialization
// rule, malformed inputs, a corpus differential against nostr-tools,
// signing round trips with nostr-tools, and the cache of checked events.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "nostr_websocket/nostr_ws.hpp"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"

namespace {

const std::string kRelayDir = std::string(NOSTR_WS_SOURCE_DIR) + "/tests/relay";
const std::string kPubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kZeroSig(128, '0');

struct JsonDeleter {
  void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

std::string print(const cJSON *item) {
  char *text = cJSON_PrintUnformatted(item);
  std::string out = text != nullptr ? text : "";
  cJSON_free(text);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int verify(std::string_view text, unsigned flags = 0) {
  return nostr_event_verify(text.data(), text.size(), flags);
}
int check_id(std::string_view text) {
  return nostr_event_check_id(text.data(), text.size());
}

std::vector<unsigned char> secret_key(unsigned char fill) {
  return std::vector<unsigned char>(32, fill);
}

// A signed event, as text.
std::string signed_event(const std::string &unsigned_json, unsigned char key_fill = 7) {
  Json event(cJSON_Parse(unsigned_json.c_str()));
  EXPECT_NE(event, nullptr) << unsigned_json;
  EXPECT_EQ(nostr_event_sign(event.get(), secret_key(key_fill).data()), NOSTR_WS_OK) << unsigned_json;
  return print(event.get());
}

// The text with the first occurrence of from replaced.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from << " in " << text;
  if (at != std::string::npos) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value of a hex member, the digit at `index` changed.
std::string with_hex_digit_changed(const std::string &event, const std::string &member, size_t index) {
  const size_t at = event.find("\"" + member + "\":\"");
  EXPECT_NE(at, std::string::npos);
  std::string out = event;
  char &digit = out[at + member.size() + 4 + index];
  digit = digit == '0' ? '1' : '0';
  return out;
}

TEST(EventCheck, ResultNames) {
  EXPECT_STREQ(nostr_event_result_name(NOSTR_EVENT_VALID), "valid");
  EXPECT_STREQ(nostr_event_result_name(NOSTR_EVENT_BAD_ID), "bad_id");
  EXPECT_STREQ(nostr_event_result_name(NOSTR_EVENT_BAD_SIGNATURE), "bad_signature");
  EXPECT_STREQ(nostr_event_result_name(NOSTR_EVENT_MALFORMED), "malformed");
  EXPECT_STREQ(nostr_event_result_name(42), "unknown");
  EXPECT_EQ(nostr_event_verify(nullptr, 1, 0), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_verify("{}", 2, 2), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_check_id(nullptr, 3), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_verify(nullptr, 0, 0), NOSTR_EVENT_MALFORMED);
}

// Every event the real relay serves, the 100 KB follow list and the 20 KB
// article included, checked from the view of its EVENT message.
TEST(EventCheck, EventsFromTheTestRelayAreValid) {
  testsupport::RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  nostr_ws_client_t *ws = nostr_ws_connect(relay.url().c_str());
  ASSERT_NE(ws, nullptr);
  const std::string req =
      R"(["REQ","all",{"authors":[")" + relay.author_a() + R"(",")" + relay.author_b() + R"("],"limit":5000}])";
  ASSERT_EQ(nostr_ws_send_text(ws, req.c_str()), 0);
  std::vector<char> buffer(1 << 20);
  int events = 0;
  for (;;) {
    const int n = nostr_ws_receive(ws, buffer.data(), buffer.size(), 10000);
    ASSERT_GT(n, 0);
    nostr_relay_view_t view = {};
    view.size = sizeof view;
    ASSERT_EQ(nostr_parse_relay_view(buffer.data(), static_cast<size_t>(n), &view), NOSTR_WS_OK);
    if (view.type == NOSTR_RELAY_MSG_EOSE) {
      break;
    }
    ASSERT_EQ(view.type, NOSTR_RELAY_MSG_EVENT);
    EXPECT_EQ(nostr_event_verify(view.event.data, view.event.len, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID)
        << std::string_view(view.event.data, std::min<size_t>(view.event.len, 300));
    ++events;
  }
  nostr_ws_close(ws);
  EXPECT_GT(events, 150);
}

// Each field of a valid event altered in turn: the hash covers all but id
// and sig, so every other change is a bad id; a changed sig is a bad
// signature, and a pubkey that is on no curve point is one too.
TEST(EventCheck, EachAlteredFieldGivesItsResult) {
  const std::string valid = signed_event(
      R"({"kind":1,"created_at":1700000000,"tags":[["e","abc"],["t","nostr"]],"content":"hello \"world\"\n"})");
  ASSERT_EQ(verify(valid, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID) << valid;
  struct Row {
    const char *what;
    std::string event;
    int expected;
  };
  const Row rows[] = {
      {"id", with_hex_digit_changed(valid, "id", 5), NOSTR_EVENT_BAD_ID},
      {"pubkey", with_hex_digit_changed(valid, "pubkey", 63), NOSTR_EVENT_BAD_ID},
      {"sig (r)", with_hex_digit_changed(valid, "sig", 3), NOSTR_EVENT_BAD_SIGNATURE},
      {"sig (s)", with_hex_digit_changed(valid, "sig", 127), NOSTR_EVENT_BAD_SIGNATURE},
      {"content", replaced(valid, "hello", "hellO"), NOSTR_EVENT_BAD_ID},
      {"a tag", replaced(valid, "\"abc\"", "\"abd\""), NOSTR_EVENT_BAD_ID},
      {"a tag dropped", replaced(valid, ",[\"t\",\"nostr\"]", ""), NOSTR_EVENT_BAD_ID},
      {"created_at", replaced(valid, "1700000000", "1700000001"), NOSTR_EVENT_BAD_ID},
      {"kind", replaced(valid, "\"kind\":1", "\"kind\":7"), NOSTR_EVENT_BAD_ID},
      {"the same values written otherwise",
       replaced(replaced(valid, "hello", "h\\u0065llo"), "\"kind\":1", "\"kind\" : 1.0e0"), NOSTR_EVENT_VALID},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(verify(row.event, NOSTR_EVENT_VERIFY_NO_CACHE), row.expected) << row.what << ": " << row.event;
  }
  // A pubkey that is no x coordinate on the curve (x = 5 has no point), with
  // an id recomputed for it: the id is right, no signature can be.
  Json event(cJSON_Parse(valid.c_str()));
  const std::string no_point = "0000000000000000000000000000000000000000000000000000000000000005";
  const std::string serialized =
      "[0,\"" + no_point + R"(",1700000000,1,[["e","abc"],["t","nostr"]],"hello \"world\"\n"])";
  cJSON_ReplaceItemInObject(event.get(), "pubkey", cJSON_CreateString(no_point.c_str()));
  cJSON_ReplaceItemInObject(event.get(), "id", cJSON_CreateString(sha256_hex(serialized).c_str()));
  EXPECT_EQ(verify(print(event.get()), NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_BAD_SIGNATURE);
}

// The serialization the id is taken over: values as NIP-01 writes them,
// whatever form they came in.
TEST(EventCheck, SerializationRule) {
  struct Row {
    const char *created_at, *kind, *tags, *content;  // as the relay writes them
    std::string serialized_rest;                     // the serialization after the pubkey
  };
  const Row rows[] = {
      {"1", "1", "[]", R"("")", R"(,1,1,[],""])"},
      {"1700000000", "0", R"([["e","x","wss://r/"],[]])", R"("plain")",
       R"(,1700000000,0,[["e","x","wss://r/"],[]],"plain"])"},
      {"1", "1", " [ [ \"a\" , \"b\" ] ,\n[\"c\"] ] ", R"("x")", R"(,1,1,[["a","b"],["c"]],"x"])"},
      {"1", "1", "[]", R"("caf\u00e9 \u65E5 \/ \ud83d\ude00")",
       ",1,1,[],\"caf\xC3\xA9 \xE6\x97\xA5 / \xF0\x9F\x98\x80\"]"},
      {"1", "1", "[]", R"("\u000a\u000D\u0009\u0008\u000c\u0022\u005c")", R"(,1,1,[],"\n\r\t\b\f\"\\"])"},
      {"1", "1", "[]", R"("\n\r\t\b\f\"\\")", R"(,1,1,[],"\n\r\t\b\f\"\\"])"},
      {"1", "1", "[]", R"("\u007f \u2028 \u00a0")", ",1,1,[],\"\x7F \xE2\x80\xA8 \xC2\xA0\"]"},
      {"1", "1", R"([["\u0074","caf\u00e9"]])", R"("")", ",1,1,[[\"t\",\"caf\xC3\xA9\"]],\"\"]"},
      {"1.0e3", "1e0", "[]", R"("")", R"(,1000,1,[],""])"},
      {"1000.000", "10E-1", "[]", R"("")", R"(,1000,1,[],""])"},
      {"0", "0.0", "[]", R"("")", R"(,0,0,[],""])"},
      {"9007199254740991", "65535", "[]", R"("")", R"(,9007199254740991,65535,[],""])"},
      {"17e8", "2E+1", "[]", R"("")", R"(,1700000000,20,[],""])"},
  };
  for (const Row &row : rows) {
    const std::string serialized = "[0,\"" + kPubkey + "\"" + row.serialized_rest;
    const std::string event = std::string(R"({"id":")") + sha256_hex(serialized) + R"(","pubkey":")" + kPubkey +
                              R"(","created_at":)" + row.created_at + R"(,"kind":)" + row.kind + R"(,"tags":)" +
                              row.tags + R"(,"content":)" + row.content + R"(,"sig":")" + kZeroSig + "\"}";
    EXPECT_EQ(check_id(event), NOSTR_EVENT_VALID) << event << "\nserialized: " << serialized;
  }
}

// Control characters other than the seven: NIP-01 writes them as
// themselves, JSON.stringify as \u00xx in lowercase hex; an id over either
// form is accepted, an id over any other form is not.
TEST(EventCheck, BothFormsOfOtherControlCharacters) {
  const std::string content = R"("a\u0001b\u001F")";
  const std::string tags = R"([["x","\u0000"]])";
  const std::string nip01 = "[0,\"" + kPubkey + "\",1,1,[[\"x\",\"" + std::string(1, '\0') +
                            "\"]],\"a\x01"
                            "b\x1F\"]";
  const std::string stringify = "[0,\"" + kPubkey + R"(",1,1,[["x","\u0000"]],"a\u0001b\u001f"])";
  const std::string upper = "[0,\"" + kPubkey + R"(",1,1,[["x","\u0000"]],"a\u0001b\u001F"])";
  ASSERT_EQ(nip01.find('\x1F'), nip01.size() - 3);
  const auto event_with_id = [&](const std::string &serialized) {
    return R"({"id":")" + sha256_hex(serialized) + R"(","pubkey":")" + kPubkey +
           R"(","created_at":1,"kind":1,"tags":)" + tags + R"(,"content":)" + content + R"(,"sig":")" + kZeroSig +
           "\"}";
  };
  EXPECT_EQ(check_id(event_with_id(nip01)), NOSTR_EVENT_VALID);
  EXPECT_EQ(check_id(event_with_id(stringify)), NOSTR_EVENT_VALID);
  EXPECT_EQ(check_id(event_with_id(upper)), NOSTR_EVENT_BAD_ID);
}

TEST(EventCheck, MalformedInputs) {
  const std::string id(64, 'a');
  const auto event = [&](const std::string &members) { return "{" + members + "}"; };
  const std::string base_members =
      R"("id":")" + id + R"(","pubkey":")" + kPubkey + R"(","created_at":1,"kind":1,"tags":[],"content":"")";
  const std::string sig = R"(,"sig":")" + kZeroSig + "\"";
  // Sanity: the base is well-formed (its id is wrong).
  ASSERT_EQ(check_id(event(base_members + sig)), NOSTR_EVENT_BAD_ID);
  const std::string cases[] = {
      "",
      "[]",
      "{}",
      "null",
      event(base_members),                                                   // no sig
      event(base_members + sig + sig),                                       // sig twice
      event(base_members + sig + R"(,"kind":1)"),                            // kind twice
      event(base_members + sig + R"(,"\u006bind":1)"),                       // kind twice, once escaped
      event(base_members + sig) + "x",                                       // text after the object
      event(base_members + sig) + "{}",                                      // two values
      event(base_members + sig + ","),                                       // trailing comma
      replaced(event(base_members + sig), id, std::string(64, 'A')),         // uppercase id
      replaced(event(base_members + sig), id, std::string(63, 'a')),         // short id
      replaced(event(base_members + sig), id, std::string(63, 'a') + "g"),   // not hex
      replaced(event(base_members + sig), kPubkey, kPubkey + "00"),          // long pubkey
      replaced(event(base_members + sig), kZeroSig, std::string(126, '0')),  // short sig
      replaced(event(base_members + sig), "\"id\":\"" + id + "\"", "\"id\":null"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":-1"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":-0"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":1.5"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":1e-1"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":\"1\""),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":9007199254740992"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":1e16"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":1e999999999999"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":01"),
      replaced(event(base_members + sig), "\"created_at\":1", "\"created_at\":1."),
      replaced(event(base_members + sig), "\"kind\":1", "\"kind\":true"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":{}"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":[\"e\"]"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":[[1]]"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":[[\"e\",null]]"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":[[[\"e\"]]]"),
      replaced(event(base_members + sig), "\"tags\":[]", "\"tags\":[[],]"),
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":1"),
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"a\nb\""),          // raw control
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\\ud800\""),       // lone surrogate
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\\udc00x\""),      // lone low surrogate
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\\x\""),           // bad escape
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\\u12\""),         // short \u
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\xC0\xAF\""),      // overlong
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\xED\xA0\x80\""),  // surrogate in UTF-8
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\xE6\x97\""),      // cut sequence
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"\xF4\x90\x80\x80\""),  // > U+10FFFF
      replaced(event(base_members + sig), "\"content\":\"\"", "\"content\":\"x"),                   // unterminated
      event(base_members + sig + R"(,"extra":)" + std::string(64, '[') + std::string(64, ']')),     // too deep
      event(base_members + sig + R"(,"extra":tru)"),
      event(base_members + sig + R"(,"extra":[1,])"),
      std::string(event(base_members + sig)).insert(5, 1, '\0'),
  };
  for (const std::string &text : cases) {
    EXPECT_EQ(check_id(text), NOSTR_EVENT_MALFORMED) << text;
    EXPECT_EQ(verify(text), NOSTR_EVENT_MALFORMED) << text;
  }
  // Nesting up to the bound, unknown members and a member named like one
  // in another case are fine.
  const std::string fine = event(base_members + sig + R"(,"extra":)" + std::string(63, '[') + std::string(63, ']') +
                                 R"(,"Kind":"x","seen":{"a":[null,true,false,-1.5e3,"s"]})");
  EXPECT_EQ(check_id(fine), NOSTR_EVENT_BAD_ID) << fine;
}

// Thousands of generated events with ids from nostr-tools (its
// JSON.stringify form), written as relays might write them: every id
// agrees, and every event nostr-tools signed verifies.
TEST(EventCheck, AgreesWithNostrToolsOnAGeneratedCorpus) {
  const testsupport::ProcessResult corpus =
      testsupport::run_command({"node", kRelayDir + "/event_corpus.mjs", "20240607", "4000", "150"}, {}, 60000);
  ASSERT_EQ(corpus.exit_code, 0) << corpus.describe();
  size_t events = 0, signed_events = 0;
  for (size_t at = 0; at < corpus.out.size(); ++events) {
    const size_t header_end = corpus.out.find('\n', at);
    ASSERT_NE(header_end, std::string::npos);
    const char mark = corpus.out[at];
    const size_t length = std::stoul(corpus.out.substr(at + 2, header_end - at - 2));
    const std::string_view text = std::string_view(corpus.out).substr(header_end + 1, length);
    at = header_end + 1 + length + 1;
    if (mark == 'S') {
      ++signed_events;
      EXPECT_EQ(verify(text, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID) << text;
    } else {
      EXPECT_EQ(check_id(text), NOSTR_EVENT_VALID) << text;
    }
  }
  EXPECT_EQ(events, 4000u);
  EXPECT_EQ(signed_events, 150u);
}

std::string write_temp(const std::string &contents) {
  char path[] = "/tmp/nostr_ws_events_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "w");
  fwrite(contents.data(), 1, contents.size(), f);
  fclose(f);
  return path;
}

// Signed here, verified by nostr-tools: plain, with escapes and non-ASCII,
// with many tags, and the AUTH event.
TEST(EventSign, NostrToolsVerifiesWhatIsSignedHere) {
  std::vector<std::string> events = {
      signed_event(R"({"kind":1,"created_at":1700000000,"tags":[],"content":"hello"})"),
      signed_event(R"({"kind":30023,"created_at":1,"tags":[["d","a/b"],["t","caf\u00e9"]],)"
                   R"("content":"line\nquote\" back\\ tab\t \ud83d\ude00 \u2028"})",
                   9),
  };
  std::string many_tags = R"({"kind":3,"created_at":1700000000,"content":"","tags":[)";
  for (int i = 0; i < 300; ++i) {
    if (i != 0) {
      many_tags += ',';
    }
    many_tags += R"(["p",")";
    many_tags.append(64, "0123456789abcdef"[i % 16]);
    many_tags += "\"]";
  }
  events.push_back(signed_event(many_tags + "]}"));
  Json auth(nostr_event_new_auth("wss://relay.example.com/", "chal-\u00e9\"1", secret_key(3).data()));
  ASSERT_NE(auth, nullptr);
  events.push_back(print(auth.get()));
  std::string file_text;
  for (const std::string &e : events) {
    EXPECT_EQ(verify(e, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID) << e;
    file_text += e + "\n";
  }
  const std::string path = write_temp(file_text);
  const testsupport::ProcessResult result = testsupport::run_command({"node", kRelayDir + "/verify_events.mjs", path});
  std::remove(path.c_str());
  ASSERT_EQ(result.exit_code, 0) << result.describe();
  EXPECT_EQ(result.out, "true\ntrue\ntrue\ntrue\n");
}

// Signed by nostr-tools, verified here.
TEST(EventSign, EventsSignedByNostrToolsVerifyHere) {
  for (const char *args : {"1|hello from node", "3|x|40"}) {
    std::vector<std::string> argv = {"node", kRelayDir + "/sign_event.mjs"};
    std::string rest = args;
    for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest.erase(0, bar + 1)) {
      argv.push_back(rest.substr(0, bar));
    }
    argv.push_back(rest);
    const testsupport::ProcessResult result = testsupport::run_command(argv);
    ASSERT_EQ(result.exit_code, 0) << result.describe();
    std::string event = result.out;
    while (!event.empty() && event.back() == '\n') {
      event.pop_back();
    }
    EXPECT_EQ(verify(event, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID) << event;
    EXPECT_EQ(verify(with_hex_digit_changed(event, "sig", 70), NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_BAD_SIGNATURE);
  }
}

TEST(EventSign, AuthEvent) {
  const auto before = static_cast<double>(time(nullptr));
  Json auth(nostr_event_new_auth("wss://relay.example.com", "abc", secret_key(5).data()));
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(auth.get(), "kind")->valuedouble, 22242);
  const double created_at = cJSON_GetObjectItem(auth.get(), "created_at")->valuedouble;
  EXPECT_GE(created_at, before);
  EXPECT_LE(created_at, before + 5);
  EXPECT_STREQ(cJSON_GetObjectItem(auth.get(), "content")->valuestring, "");
  Json tags(cJSON_Parse(R"([["relay","wss://relay.example.com"],["challenge","abc"]])"));
  EXPECT_TRUE(cJSON_Compare(cJSON_GetObjectItem(auth.get(), "tags"), tags.get(), 1));
  EXPECT_EQ(verify(print(auth.get())), NOSTR_EVENT_VALID);

  // Without a key: the same event, unsigned, for a signer elsewhere.
  Json bare(nostr_event_new_auth("wss://r", "c", nullptr));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(bare.get(), "id"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(bare.get(), "sig"), nullptr);
  EXPECT_EQ(nostr_event_new_auth(nullptr, "c", nullptr), nullptr);
  EXPECT_EQ(nostr_event_new_auth("wss://r", "\xff", nullptr), nullptr);
}

TEST(EventSign, RefusesBadKeysAndEvents) {
  const std::string text = R"({"kind":1,"created_at":1,"tags":[],"content":""})";
  Json event(cJSON_Parse(text.c_str()));
  const std::vector<unsigned char> zero(32, 0),
      order = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
               0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  EXPECT_EQ(nostr_event_sign(event.get(), zero.data()), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_sign(event.get(), order.data()), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_sign(nullptr, secret_key(1).data()), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(nostr_event_sign(event.get(), nullptr), NOSTR_WS_ERR_INVALID);
  EXPECT_EQ(print(event.get()), text) << "a refused key leaves the event as it was";
  const char *bad_events[] = {
      R"({"created_at":1,"tags":[],"content":""})",
      R"({"kind":-1,"created_at":1,"tags":[],"content":""})",
      R"({"kind":1.5,"created_at":1,"tags":[],"content":""})",
      R"({"kind":1,"created_at":1,"tags":[["e",1]],"content":""})",
      R"({"kind":1,"created_at":1,"tags":{},"content":""})",
      R"({"kind":1,"created_at":1,"tags":[],"content":null})",
      R"({"kind":1,"kind":2,"created_at":1,"tags":[],"content":""})",
      R"([1])",
  };
  for (const char *bad : bad_events) {
    Json e(cJSON_Parse(bad));
    ASSERT_NE(e, nullptr) << bad;
    EXPECT_EQ(nostr_event_sign(e.get(), secret_key(1).data()), NOSTR_WS_ERR_PROTOCOL) << bad;
  }
  // Signing again replaces id, pubkey and sig: one of each.
  ASSERT_EQ(nostr_event_sign(event.get(), secret_key(1).data()), NOSTR_WS_OK);
  ASSERT_EQ(nostr_event_sign(event.get(), secret_key(2).data()), NOSTR_WS_OK);
  EXPECT_EQ(cJSON_GetArraySize(event.get()), 7);
  EXPECT_EQ(verify(print(event.get())), NOSTR_EVENT_VALID);
}

nostr_event_cache_stats_t cache_stats() {
  nostr_event_cache_stats_t stats = {};
  stats.size = sizeof stats;
  EXPECT_EQ(nostr_event_cache_get_stats(&stats), NOSTR_WS_OK);
  return stats;
}

// A repeat skips only the signature: a forged copy of a cached event, with
// its id and signature but other content, another signature or another
// key, is never valid because of the entry.
TEST(EventCache, NeverTurnsAForgeryValid) {
  ASSERT_EQ(nostr_event_cache_set_capacity(1024), NOSTR_WS_OK);
  const std::string genuine = signed_event(R"({"kind":1,"created_at":1700000000,"tags":[],"content":"genuine"})");
  EXPECT_EQ(verify(genuine), NOSTR_EVENT_VALID);
  EXPECT_EQ(verify(genuine), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, 1u);
  EXPECT_EQ(cache_stats().misses, 1u);

  EXPECT_EQ(verify(replaced(genuine, "genuine", "forged!")), NOSTR_EVENT_BAD_ID);
  EXPECT_EQ(verify(with_hex_digit_changed(genuine, "sig", 100)), NOSTR_EVENT_BAD_SIGNATURE);
  // The same event signed again (new randomness: another valid signature)
  // is a miss, and verified.
  const std::string resigned = signed_event(R"({"kind":1,"created_at":1700000000,"tags":[],"content":"genuine"})");
  ASSERT_NE(resigned, genuine);
  EXPECT_EQ(verify(resigned), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, 1u);
  // The genuine id and signature with another author's pubkey: the id no
  // longer matches.
  const std::string other_key = signed_event(R"({"kind":1,"created_at":1,"tags":[],"content":""})", 8);
  Json copy(cJSON_Parse(genuine.c_str()));
  Json other(cJSON_Parse(other_key.c_str()));
  cJSON_ReplaceItemInObject(copy.get(), "pubkey",
                            cJSON_CreateString(cJSON_GetObjectItem(other.get(), "pubkey")->valuestring));
  EXPECT_EQ(verify(print(copy.get())), NOSTR_EVENT_BAD_ID);
  // Unchecked uses leave the cache alone.
  const nostr_event_cache_stats_t before = cache_stats();
  EXPECT_EQ(verify(genuine, NOSTR_EVENT_VERIFY_NO_CACHE), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, before.hits);
  EXPECT_EQ(cache_stats().misses, before.misses);
}

// A repeat of the very bytes found valid is answered from the kept text;
// every other copy, however close, is checked again: a kept text never
// turns a forgery of the same length, a cut or a lengthened copy valid.
TEST(EventCache, AKeptTextAnswersOnlyItsOwnBytes) {
  ASSERT_EQ(nostr_event_cache_set_capacity(1024), NOSTR_WS_OK);
  const std::string genuine =
      signed_event(R"({"kind":1,"created_at":1700000000,"tags":[["t","x"]],"content":"kept text"})");
  EXPECT_EQ(verify(genuine), NOSTR_EVENT_VALID);
  EXPECT_EQ(verify(genuine), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, 1u);

  const std::string other = signed_event(R"({"kind":1,"created_at":1700000000,"tags":[],"content":"other"})");
  const std::string other_with_genuine_id =
      replaced(other, other.substr(other.find("\"id\":\""), 71), genuine.substr(genuine.find("\"id\":\""), 71));
  const struct {
    const char *what;
    std::string text;
    int result;
  } copies[] = {
      {"a content byte changed", replaced(genuine, "kept text", "kept test"), NOSTR_EVENT_BAD_ID},
      {"a tag byte changed", replaced(genuine, R"(["t","x"])", R"(["t","y"])"), NOSTR_EVENT_BAD_ID},
      {"a signature digit changed", with_hex_digit_changed(genuine, "sig", 3), NOSTR_EVENT_BAD_SIGNATURE},
      {"another event claiming its id", other_with_genuine_id, NOSTR_EVENT_BAD_ID},
      {"cut by one byte", genuine.substr(0, genuine.size() - 1), NOSTR_EVENT_MALFORMED},
      {"one byte more", genuine + "}", NOSTR_EVENT_MALFORMED},
      {"white space around", " " + genuine + "\n", NOSTR_EVENT_VALID},
      {"re-serialized", replaced(replaced(genuine, "kept text", R"(kept\u0020text)"), "\"kind\":", "\"kind\" : "),
       NOSTR_EVENT_VALID},
  };
  for (const auto &copy : copies) {
    EXPECT_EQ(verify(copy.text), copy.result) << copy.what;
    EXPECT_EQ(verify(genuine), NOSTR_EVENT_VALID) << "after " << copy.what;
  }
}

// Texts beyond the budget are not kept: their repeats still pass through
// the entry's signature, and forgeries of them still fail.
TEST(EventCache, TextsBeyondTheBudgetAreCheckedAgain) {
  ASSERT_EQ(nostr_event_cache_set_capacity(8), NOSTR_WS_OK);  // 8 KB of texts
  const std::string large =
      signed_event(R"({"kind":1,"created_at":1,"tags":[],"content":")" + std::string(20000, 'a') + "\"}");
  EXPECT_EQ(verify(large), NOSTR_EVENT_VALID);
  EXPECT_EQ(verify(large), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, 1u);
  EXPECT_EQ(verify(replaced(large, "aaaa", "aaab")), NOSTR_EVENT_BAD_ID);
  // Smaller ones fill the budget and are evicted with their entries.
  for (int i = 0; i < 64; ++i) {
    const std::string e = signed_event(R"({"kind":1,"created_at":1,"tags":[],"content":")" + std::string(900, 'b') +
                                       std::to_string(i) + "\"}");
    EXPECT_EQ(verify(e), NOSTR_EVENT_VALID);
    EXPECT_EQ(verify(e), NOSTR_EVENT_VALID);
    EXPECT_EQ(verify(replaced(e, "bbbb", "bbbc")), NOSTR_EVENT_BAD_ID);
  }
  EXPECT_EQ(cache_stats().entries, 8u);
}

TEST(EventCache, StaysWithinItsCapacity) {
  ASSERT_EQ(nostr_event_cache_set_capacity(50), NOSTR_WS_OK);
  EXPECT_EQ(cache_stats().capacity, 64u);  // rounded up to a power of two
  std::vector<std::string> events;
  for (int i = 0; i < 400; ++i) {
    events.push_back(signed_event(R"({"kind":1,"created_at":1,"tags":[],"content":"n)" + std::to_string(i) + "\"}"));
    EXPECT_EQ(verify(events.back()), NOSTR_EVENT_VALID);
  }
  nostr_event_cache_stats_t stats = cache_stats();
  EXPECT_EQ(stats.entries, 64u);
  EXPECT_EQ(stats.misses, 400u);
  // The one verified last is held; all 400 cannot be.
  EXPECT_EQ(verify(events.back()), NOSTR_EVENT_VALID);
  EXPECT_EQ(cache_stats().hits, 1u);
  for (const std::string &e : events) {
    EXPECT_EQ(verify(e), NOSTR_EVENT_VALID);
  }
  stats = cache_stats();
  EXPECT_LE(stats.hits, 1u + 64u);
  EXPECT_EQ(stats.entries, 64u);

  ASSERT_EQ(nostr_event_cache_set_capacity(0), NOSTR_WS_OK);
  EXPECT_EQ(verify(events[0]), NOSTR_EVENT_VALID);
  EXPECT_EQ(verify(events[0]), NOSTR_EVENT_VALID);
  stats = cache_stats();
  EXPECT_EQ(stats.capacity, 0u);
  EXPECT_EQ(stats.entries, 0u);
  EXPECT_EQ(stats.hits, 0u);
  EXPECT_EQ(nostr_event_cache_set_capacity((size_t{1} << 24) + 1), NOSTR_WS_ERR_INVALID);
  nostr_event_cache_stats_t small = {};
  small.size = sizeof small - 1;
  EXPECT_EQ(nostr_event_cache_get_stats(&small), NOSTR_WS_ERR_INVALID);
}

// The C++ forms: a signed tree, its text verified, an altered copy, AUTH.
TEST(EventCpp, SignAndVerify) {
  const std::array<unsigned char, 32> key = {1, 2, 3};
  nostr_ws::json_ptr event =
      nostr_ws::signed_event(R"({"kind":1,"created_at":1700000000,"tags":[],"content":"from C++"})", key);
  ASSERT_NE(event, nullptr);
  const std::string text = print(event.get());
  EXPECT_EQ(nostr_ws::verify_event(text, nostr_ws::event_cache_use::no), nostr_ws::event_result::valid);
  EXPECT_EQ(nostr_ws::check_event_id(replaced(text, "from", "frum")), nostr_ws::event_result::bad_id);
  EXPECT_EQ(nostr_ws::event_result_name(nostr_ws::verify_event("{")), "malformed");
  EXPECT_EQ(nostr_ws::signed_event("not json", key), nullptr);
  nostr_ws::json_ptr auth = nostr_ws::auth_event("wss://relay.example.com", "challenge", key);
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(nostr_ws::verify_event(print(auth.get())), nostr_ws::event_result::valid);
  EXPECT_EQ(nostr_ws::auth_event(std::string_view("a\0b", 3), "c", key), nullptr);
  ASSERT_EQ(nostr_ws::set_event_cache_capacity(8), NOSTR_WS_OK);
  EXPECT_EQ(nostr_ws::event_cache().capacity, 8u);
}

}  // namespace
