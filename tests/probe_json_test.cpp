// The probe's options and its --json record, run as a program against the
// scripted server and the real relay. Each record is read by Python's json
// module (tests/probe_record_check.py), which checks its shape and the
// order of its phase times, and compares every field the case names with
// what the server did.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/json.h"
#include "tests/support/process.h"
#include "tests/support/proxy_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

constexpr const char *kPubkey = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
const std::string kEose = R"(["EOSE","test_raw"])";
const std::string kEvent = R"(["EVENT","test_raw",{"kind":1,"content":"hi"}])";

ProcessResult run_probe(const std::vector<std::string> &args, const EnvChanges &env = {}, int timeout_ms = 30000) {
  std::vector<std::string> argv{NOSTR_WS_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  EnvChanges all{{"NOSTR_WS_CONNECT_DEBUG", std::nullopt}};
  all.insert(all.end(), env.begin(), env.end());
  return run_command(argv, all, timeout_ms);
}

// `expected` with the url added, as the checker takes it.
std::string with_url(const std::string &expected, const std::string &url) {
  Json tree(cJSON_Parse(expected.c_str()));
  if (!cJSON_IsObject(tree.get())) {
    ADD_FAILURE() << "bad expectation " << expected;
    return expected;
  }
  cJSON_AddItemToObject(tree.get(), "url", cJSON_CreateString(url.c_str()));
  char *text = cJSON_PrintUnformatted(tree.get());
  std::string out = text;
  free(text);
  return out;
}

// Runs the Python checker on a record; empty when it found nothing wrong.
std::string check_record(const std::string &record, const std::string &expected) {
  const ProcessResult r =
      run_command({"python3", NOSTR_WS_SOURCE_DIR "/tests/probe_record_check.py", record, expected}, {}, 30000);
  if (r.exit_code == 0 && r.out.empty()) {
    return "";
  }
  return r.describe() + "\nrecord: " + record;
}

// The field of the record, parsed here only to pick values the checker
// cannot know in advance.
Json parse_record(const ProcessResult &r) {
  return Json(cJSON_Parse(r.out.c_str()));
}

struct JsonCase {
  const char *name;
  std::string stream;  // relay messages after the REQ
  std::vector<std::string> options;
  int exit_status;
  std::string expected;
  bool drop = false;  // the relay then ends the TCP connection without a close frame
};

std::vector<JsonCase> json_cases() {
  const std::string notices =
      frame(kText, R"(["NOTICE","rate-limited: slow down"])") + frame(kText, R"(["NOTICE","auth-required: sign in"])") +
      frame(kText, R"(["NOTICE","restricted: members only"])") + frame(kText, R"(["NOTICE","blocked: go away"])") +
      frame(kText, R"(["NOTICE","invalid: bad filter"])") + frame(kText, R"(["NOTICE","error: internal"])") +
      frame(kText, R"(["NOTICE","duplicate: seen"])") + frame(kText, R"(["NOTICE","pow: 28 bits"])") +
      frame(kText, R"(["NOTICE","mute: muted"])") + frame(kText, R"(["NOTICE","hello: no prefix of ours"])") +
      frame(kText, R"(["NOTICE","error:"])") + frame(kText, R"(["NOTICE","Error: case matters"])") +
      frame(kText, R"(["NOTICE"])") + frame(kText, R"(["NOTICE",{"code":1}])");
  const auto notice = [](const char *message, const char *prefix) {
    return std::string(R"({"message":")") + message + R"(","prefix":)" +
           (prefix ? std::string("\"") + prefix + "\"" : "null") + "}";
  };
  return {
      {"EOSE after two events",
       frame(kText, kEvent) + frame(kText, R"(["OK","x",true,""])") + frame(kText, kEvent) + frame(kText, kEose),
       {"--json"},
       0,
       R"({"outcome":"eose","eose":true,"events":2,"messages":4,"request_sent":true,"compressed":false,
           "receive_errors":0,"notices":[],"closed":null,"auth_challenge":null,"close_frame":null,
           "timing_set":["resolve_ms","tcp_ms","upgrade_ms","connect_ms","first_message_ms","eose_ms","total_ms"]})"},
      {"every NOTICE with its prefix",
       notices + frame(kText, kEose),
       {"--json"},
       0,
       R"({"outcome":"eose","events":0,"messages":15,"notices":[)" + notice("rate-limited: slow down", "rate-limited") +
           "," + notice("auth-required: sign in", "auth-required") + "," +
           notice("restricted: members only", "restricted") + "," + notice("blocked: go away", "blocked") + "," +
           notice("invalid: bad filter", "invalid") + "," + notice("error: internal", "error") + "," +
           notice("duplicate: seen", "duplicate") + "," + notice("pow: 28 bits", "pow") + "," +
           notice("mute: muted", "mute") + "," + notice("hello: no prefix of ours", nullptr) + "," +
           notice("error:", "error") + "," + notice("Error: case matters", nullptr) + "," + notice("", nullptr) + "," +
           R"({"message":"{\"code\":1}","prefix":null})" + "]}"},
      // AUTH is recorded (the first challenge only) and never answered.
      {"AUTH, then CLOSED with a reason",
       frame(kText, R"(["AUTH","challenge-1"])") + frame(kText, R"(["AUTH","challenge-2"])") + frame(kText, kEvent) +
           frame(kText, R"(["CLOSED","test_raw","auth-required: we only serve members"])") + frame(kText, kEose),
       {"--json"},
       1,
       R"({"outcome":"closed","eose":false,"events":1,"messages":4,"auth_challenge":"challenge-1",
           "closed":{"message":"auth-required: we only serve members","prefix":"auth-required","subscription":"test_raw"},
           "timing_set":["resolve_ms","tcp_ms","upgrade_ms","connect_ms","first_message_ms","total_ms"]})"},
      {"empty text message",
       frame(kText, kEvent) + frame(kText, "") + frame(kText, kEose),
       {"--json"},
       1,
       R"({"outcome":"empty_message","events":1,"messages":2,"close_frame":null})"},
      {"close frame without payload",
       frame(kClose, "") + frame(kText, kEose),
       {"--json"},
       1,
       R"({"outcome":"empty_message","messages":0,"close_frame":{"code":null,"reason":""},
           "timing_set":["resolve_ms","tcp_ms","upgrade_ms","connect_ms","total_ms"]})"},
      {"close frame with a status code",
       frame(kText, kEvent) + frame(kClose, close_payload(1001, "going away")) + frame(kText, kEose),
       {"--json"},
       2,
       R"({"outcome":"connection_lost","events":1,"messages":1,"close_frame":{"code":1001,"reason":"going away"}})"},
      // A ping is answered inside the receive call; a refused frame counts
      // as a receive error; neither ends the run.
      {"ping and a refused frame",
       frame(kPing, "p") + frame(kBinary, "bin") + frame(kText, kEose),
       {"--json"},
       0,
       R"({"outcome":"eose","messages":1,"receive_errors":1})"},
      // The relay's bytes reach the record as UTF-8 whatever they were.
      {"NOTICE that is not UTF-8",
       frame(kText, "[\"NOTICE\",\"error: caf\xC3\xA9 \xFF\xC0\x80 end\"]") + frame(kText, kEose),
       {"--json"},
       0,
       R"({"notices":[{"message":"error: café ��� end","prefix":"error"}]})"},
      // U+D800 encoded as if it were a character: three bytes, none of
      // which starts a sequence of UTF-8.
      {"NOTICE with an encoded surrogate",
       frame(kText, "[\"NOTICE\",\"a\xED\xA0\x80z \xED\x9F\xBF\"]") + frame(kText, kEose),
       {"--json"},
       0,
       R"({"notices":[{"message":"a���z \ud7ff","prefix":null}]})"},
      {"a dropped connection",
       frame(kText, kEvent),
       {"--json"},
       2,
       R"({"outcome":"connection_lost","events":1,"messages":1,"receive_errors":1,"close_frame":null})",
       true},
      {"--limit and --timeout reach the request and the loop",
       frame(kText, kEose),
       {"--json", "--limit", "3", "--timeout", "20"},
       0,
       R"({"outcome":"eose"})"},
  };
}

TEST(ProbeJson, RecordForEachKindOfRelayAnswer) {
  for (const JsonCase &c : json_cases()) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(
        {accept_handshake(), read_frames(1), send(c.stream), c.drop ? close() : read_until_eof(15000)});
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {server.url("/"), kPubkey});
    const ProcessResult r = run_probe(args);
    EXPECT_EQ(r.exit_code, c.exit_status) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(check_record(r.out, with_url(c.expected, server.url("/"))), "");
    ASSERT_TRUE(server.wait_done(15000));
    EXPECT_EQ(server.errors(), std::vector<std::string>{});
  }
}

TEST(ProbeJson, LimitOptionIsTheFiltersLimit) {
  for (const auto &[args, limit] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--limit", "3"}, "3"}, {{"--limit", "-2"}, "-2"}, {{"--json", "--limit", "0"}, "0"}}) {
    ScriptedServer server({accept_handshake(), read_frames(1), send(frame(kText, kEose)), read_until_eof(15000)});
    std::vector<std::string> all = args;
    all.insert(all.end(), {server.url("/"), kPubkey});
    const ProcessResult r = run_probe(all);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    ASSERT_TRUE(server.wait_done(15000));
    const std::vector<ParsedFrame> frames = server.client_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(frames[0].payload.find(R"("limit":)" + limit + R"(,"until")"), std::string::npos) << frames[0].payload;
  }
}

// A relay that never answers: --timeout sets the deadline, the receive
// waits are cut to it, and the text mode names it in its timeout line.
TEST(ProbeJson, TimeoutOptionSetsTheDeadline) {
  {
    ScriptedServer server({accept_handshake(), read_frames(1), read_until_eof(20000)});
    const ProcessResult r = run_probe({"--json", "--timeout", "1.5", server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"deadline","messages":0,
                                   "timing_set":["resolve_ms","tcp_ms","upgrade_ms","connect_ms","total_ms"]})",
                                           server.url("/"))),
              "");
    const Json record = parse_record(r);
    const cJSON *total = cJSON_GetObjectItem(cJSON_GetObjectItem(record.get(), "timing"), "total_ms");
    ASSERT_TRUE(cJSON_IsNumber(total));
    EXPECT_GE(total->valuedouble, 1500);
    EXPECT_GE(cJSON_GetObjectItem(record.get(), "receive_errors")->valueint, 1);
  }
  {
    ScriptedServer server({accept_handshake(), read_frames(1), read_until_eof(20000)});
    const ProcessResult r = run_probe({"--timeout", "3.5", server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 1) << r.describe();
    // Passes of 2000 ms, then what is left of the deadline.
    EXPECT_NE(r.out.find("] calling nostr_ws_receive (timeout=2000ms)...\n"), std::string::npos) << r.out;
    const size_t last_wait = r.out.rfind("] calling nostr_ws_receive (timeout=");
    ASSERT_NE(last_wait, std::string::npos) << r.out;
    const int last_timeout_ms = std::stoi(r.out.substr(last_wait + 36));
    EXPECT_GT(last_timeout_ms, 0);
    EXPECT_LE(last_timeout_ms, 1500);
    EXPECT_NE(r.out.find("s] *** 3.5s total timeout reached ***\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nEOSE:   NO\nElapsed: "), std::string::npos) << r.out;
  }
}

// The record carries the connect's failure report; with an option the
// text lines add the cause after "FAILED to connect". A failure of the
// relay exits 2; a configuration mistake, which stops the connect before
// the relay is asked anything, exits 3.
TEST(ProbeJson, ConnectFailures) {
  // A server that is not a relay answers the upgrade with 404, once.
  const auto not_a_relay = [] {
    return std::make_unique<ScriptedServer>(
        std::vector<Step>{read_request(), send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), close()});
  };
  const std::string refused = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
  const std::string missing = ::testing::TempDir() + "no_such_ca_bundle.pem";
  enum Kind { kRefusedPort, kNotARelay, kOtherScheme, kUnreadableCaFile, kUnreadableCaFileRefusedPort };
  struct Row {
    Kind kind;
    int exit_status;
    std::string failure;
    std::string cause;
  };
  const Row rows[] = {
      {kRefusedPort, 2,
       R"("connect_error.stage":"tcp_connect","connect_error.system_error":111,"connect_error.http_status":0)",
       "tcp_connect: Connection refused"},
      {kNotARelay, 2,
       R"("connect_error.stage":"upgrade","connect_error.http_status":404,"connect_error.system_error":0)",
       "upgrade: the server refused the upgrade: HTTP/1.1 404 Not Found"},
      {kOtherScheme, 3, R"("connect_error.stage":"url")", "url: "},
      // The server listens, so only the bundle stops the connect.
      {kUnreadableCaFile, 3, R"("connect_error.stage":"options","connect_error.system_error":2)",
       "options: cannot read ca_file: No such file or directory"},
      // Nothing listens, yet the bundle is found out first.
      {kUnreadableCaFileRefusedPort, 3, R"("connect_error.stage":"options","connect_error.system_error":2)",
       "options: cannot read ca_file: No such file or directory"},
  };
  for (const Row &row : rows) {
    const std::unique_ptr<ScriptedServer> json_server = not_a_relay();
    const std::unique_ptr<ScriptedServer> text_server = not_a_relay();
    const auto url_of = [&](const ScriptedServer &server) {
      switch (row.kind) {
        case kRefusedPort:
          return refused;
        case kNotARelay:
          return server.url("/");
        case kOtherScheme:
          return std::string("http://127.0.0.1/");
        case kUnreadableCaFile:
          return "wss://127.0.0.1:" + std::to_string(server.port()) + "/";
        case kUnreadableCaFileRefusedPort:
          return "wss" + refused.substr(2);
      }
      return std::string();
    };
    const std::string json_url = url_of(*json_server);
    const std::string text_url = url_of(*text_server);
    const std::vector<std::string> options = row.kind == kUnreadableCaFile || row.kind == kUnreadableCaFileRefusedPort
                                                 ? std::vector<std::string>{"--ca-file", missing}
                                                 : std::vector<std::string>{};
    SCOPED_TRACE(json_url);
    std::vector<std::string> json_args{"--json"};
    json_args.insert(json_args.end(), options.begin(), options.end());
    json_args.insert(json_args.end(), {json_url, kPubkey});
    const ProcessResult r = run_probe(json_args);
    EXPECT_EQ(r.exit_code, row.exit_status) << r.describe();
    EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"connect_failed","request_sent":false,"events":0,
                                               "messages":0,"connection":null,)" +
                                               row.failure + R"(,"timing_set":["connect_ms","total_ms"]})",
                                           json_url)),
              "");
    std::vector<std::string> text_args{"--timeout", "5"};
    text_args.insert(text_args.end(), options.begin(), options.end());
    text_args.insert(text_args.end(), {text_url, kPubkey});
    const ProcessResult text = run_probe(text_args);
    EXPECT_EQ(text.exit_code, 1) << text.describe();
    EXPECT_TRUE(text.out.starts_with("Connecting to " + text_url + " ...\nFAILED to connect\nCause: " + row.cause))
        << text.out;
  }
}

TEST(ProbeJson, UsageErrorsAndHelp) {
  const std::string usage = std::string("Usage: ") + NOSTR_WS_PROBE_PATH + " <relay_url> <pubkey_hex> [limit]\n";
  const std::string prog = std::string(NOSTR_WS_PROBE_PATH) + ": ";
  struct Row {
    std::vector<std::string> args;
    int exit_status;
    std::string err;
  };
  const Row rows[] = {
      {{"--bogus", "ws://h/", "k"}, 1, prog + "unknown option --bogus\n" + usage},
      {{"--json", "--bogus", "ws://h/", "k"}, 3, prog + "unknown option --bogus\n" + usage},
      {{"--bogus", "--json", "ws://h/", "k"}, 1, prog + "unknown option --bogus\n" + usage},
      {{"--json", "ws://h/"}, 3, usage},
      {{"--json"}, 3, usage},
      {{"--timeout"}, 1, prog + "--timeout needs a value\n" + usage},
      {{"--json", "--timeout", "abc", "ws://h/", "k"}, 3, prog + "bad value for --timeout: abc\n" + usage},
      {{"--timeout", "0", "ws://h/", "k"}, 1, prog + "bad value for --timeout: 0\n" + usage},
      {{"--timeout", "-3", "ws://h/", "k"}, 1, prog + "bad value for --timeout: -3\n" + usage},
      {{"--timeout", "nan", "ws://h/", "k"}, 1, prog + "bad value for --timeout: nan\n" + usage},
      {{"--limit", "7x", "ws://h/", "k"}, 1, prog + "bad value for --limit: 7x\n" + usage},
      {{"--limit", "99999999999", "ws://h/", "k"}, 1, prog + "bad value for --limit: 99999999999\n" + usage},
      {{"--ca-file", "", "wss://h/", "k"}, 1, prog + "bad value for --ca-file: \n" + usage},
      {{"--proxy", "", "wss://h/", "k"}, 1, prog + "bad value for --proxy\n" + usage},
      {{"--json", "--limit", "5", "ws://h/", "k", "6"},
       3,
       prog + "--limit and a third argument both give the limit\n" + usage},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
    const ProcessResult r = run_probe(row.args);
    EXPECT_EQ(r.exit_code, row.exit_status) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"--json", "--help", "ws://h/", "k"}}) {
    const ProcessResult r = run_probe(args);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(std::string("Usage: ") + NOSTR_WS_PROBE_PATH +
                                  " [options] <relay_url> <pubkey_hex> [limit]\n"))
        << r.out;
    for (const char *option : {"--json", "--nip11", "--timeout SECONDS", "--limit N", "--ca-file FILE", "--proxy URL",
                               "--compress", "--verify"}) {
      EXPECT_NE(r.out.find(std::string("  ") + option), std::string::npos) << option;
    }
  }
}

TEST(ProbeJson, OnTheRelay) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  const ProcessResult r = run_probe({"--json", relay.url(), relay.author_a(), "10"});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"eose","events":)" + std::to_string(relay.count_for_limit(10)) +
                                             R"(,"messages":)" + std::to_string(relay.count_for_limit(10) + 1) +
                                             R"(,"notices":[],"closed":null,"compressed":false,
                                  "timing_set":["resolve_ms","tcp_ms","upgrade_ms","connect_ms","first_message_ms","eose_ms","total_ms"]})",
                                         relay.url())),
            "");
}

TEST(ProbeJson, CompressedOnTheRelay) {
  RelayOptions options;
  options.deflate = true;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  const ProcessResult r = run_probe({"--json", "--compress", "--limit", "500", relay.url(), relay.author_a()});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"eose","compressed":true,"events":)" +
                                             std::to_string(relay.count_for_limit(500)) + "}",
                                         relay.url())),
            "");
}

class ProbeJsonTls : public ::testing::Test {
 protected:
  TestPki pki_;
};

TEST_F(ProbeJsonTls, CaFileOnTheRelayOverWss) {
  RelayOptions options;
  options.tls_cert = pki_.localhost().cert_file;
  options.tls_key = pki_.localhost().key_file;
  RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
  // The system store does not know the test CA: only --ca-file makes it
  // trusted, for the subscription and for the information document alike.
  const ProcessResult r =
      run_probe({"--json", "--nip11", "--ca-file", pki_.ca_file(), relay.url(), relay.author_a()}, {}, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"eose","events":)" + std::to_string(relay.count_for_limit(10)) +
                                             R"(,"connect_error":null,"connection.http_status":101,
             "connection.extension":null,"connection.tls.version":"TLSv1.3",
             "connection.tls.peer_subject":"CN=localhost,O=nostr_ws tests",
             "connection.tls.peer_issuer":"CN=nostr_ws test CA,O=nostr_ws tests","connection.tls.verify_result":0,
             "nip11.name":"nostr_ws test relay","nip11_error":null,
             "timing_set":["resolve_ms","tcp_ms","tls_ms","upgrade_ms","connect_ms","first_message_ms","eose_ms",
                           "total_ms"]})",
                                         relay.url())),
            "");
  const Json record = parse_record(r);
  const cJSON *tls = cJSON_GetObjectItem(cJSON_GetObjectItem(record.get(), "connection"), "tls");
  const cJSON *cipher = cJSON_GetObjectItem(tls, "cipher");
  ASSERT_TRUE(cJSON_IsString(cipher));
  EXPECT_TRUE(std::string(cipher->valuestring).starts_with("TLS_")) << cipher->valuestring;
  const cJSON *epoch = cJSON_GetObjectItem(tls, "peer_not_after_epoch");
  ASSERT_TRUE(cJSON_IsNumber(epoch));
  EXPECT_GT(epoch->valuedouble, static_cast<double>(time(nullptr)) + 29 * 86400.0);

  const ProcessResult untrusted = run_probe({"--json", "--nip11", relay.url(), relay.author_a()}, {}, 60000);
  EXPECT_EQ(untrusted.exit_code, 2) << untrusted.describe();
  EXPECT_EQ(check_record(untrusted.out, with_url(R"({"outcome":"connect_failed","connect_error.stage":"certificate",
                                                     "connect_error.verify_result":20,"nip11":null,
                                                     "nip11_error.stage":"certificate"})",
                                                 relay.url())),
            "");
}

TEST_F(ProbeJsonTls, ExpiredAndUntrustedCertificates) {
  struct Row {
    const CertFiles *cert;
    int verify_result;
  };
  for (const Row &row : {Row{&pki_.expired(), 10}, Row{&pki_.untrusted(), 20}}) {
    ScriptedServer server({accept_handshake(), read_frames(1), send(frame(kText, kEose)), read_until_eof(5000)},
                          TestPki::server_options(*row.cert));
    const ProcessResult r = run_probe({"--json", "--ca-file", pki_.ca_file(), server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 2) << r.describe();
    EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"connect_failed","connect_error.stage":"certificate",
                                               "connect_error.verify_result":)" +
                                               std::to_string(row.verify_result) + "}",
                                           server.url("/"))),
              "");
  }
}

// The information document comes over a connection of its own, after the
// subscription; its failure is reported and leaves the exit status alone.
TEST(ProbeJson, Nip11FromTheScriptedServer) {
  struct Row {
    const char *name;
    std::string answer;
    std::string expected;
  };
  const std::string bad_utf8 = "{\"name\":\"caf\xff\",\"\xfe\x41\":1}";
  const Row rows[] = {
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       R"({"nip11":null,"nip11_error.stage":"http_answer","nip11_error.http_status":404,
           "nip11_error.text":"the server answered HTTP/1.1 404 Not Found"})"},
      {"not UTF-8", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bad_utf8.size()) + "\r\n\r\n" + bad_utf8,
       R"({"nip11":{"name":"caf\ufffd","\ufffdA":1},"nip11_error":null})"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({accept_handshake(), read_frames(1), send(frame(kText, kEose)), read_until_eof(15000),
                           accept_next(), read_request(), send(row.answer), close()});
    const ProcessResult r = run_probe({"--json", "--nip11", server.url("/"), kPubkey});
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"eose",)" + row.expected.substr(1), server.url("/"))), "");
    ASSERT_TRUE(server.wait_done(15000));
    EXPECT_TRUE(server.request(1).starts_with("GET / HTTP/1.1\r\n")) << server.request(1);
  }
}

TEST(ProbeJson, Nip11FromTheRelay) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  const ProcessResult r = run_probe({"--json", "--nip11", relay.url(), relay.author_a()});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"eose","nip11_error":null,
      "nip11":{"name":"nostr_ws test relay","description":"Local relay for the nostr_ws tests: café 日本",
               "supported_nips":[1,11],"software":"nostr_ws/tests/relay","version":"1",
               "limitation":{"max_message_length":1048576,"max_content_length":102400,"max_event_tags":2000,
                             "max_subid_length":128,"auth_required":false,"payment_required":false}}})",
                                         relay.url())),
            "");
  // Text mode prints the document after the summary.
  const ProcessResult text = run_probe({"--nip11", relay.url(), relay.author_a()});
  EXPECT_EQ(text.exit_code, 0) << text.describe();
  const size_t summary = text.out.find("\nEOSE:   YES\nElapsed: ");
  const size_t nip11 = text.out.find("s\n\n=== NIP-11 ===\n{\n\t\"name\":\t\"nostr_ws test relay\",\n");
  EXPECT_NE(summary, std::string::npos) << text.out;
  EXPECT_NE(nip11, std::string::npos) << text.out;
  EXPECT_LT(summary, nip11);
  EXPECT_TRUE(text.out.ends_with("}\n")) << text.out;
}

}  // namespace

namespace {

// Through real proxies: the subscription and the information document both
// take the tunnel, the record times it, and the credentials appear nowhere.
TEST(ProbeJsonProxy, ThroughSocksAndHttpProxies) {
  TestPki pki;
  RelayOptions tls;
  tls.tls_cert = pki.localhost().cert_file;
  tls.tls_key = pki.localhost().key_file;
  RelayProcess plain_relay(NOSTR_WS_SOURCE_DIR);
  RelayProcess tls_relay(NOSTR_WS_SOURCE_DIR, tls);
  const std::unique_ptr<ProxyProcess> socks = ProxyProcess::microsocks("alice", "s3cret-socks");
  const std::unique_ptr<ProxyProcess> http = ProxyProcess::tinyproxy("bob", "s3cret-http");
  struct Row {
    std::string proxy_url;
    const RelayProcess *relay;
    std::string password;
  };
  const Row rows[] = {
      {socks->url("socks5h"), &plain_relay, "s3cret-socks"},
      {socks->url("socks5"), &tls_relay, "s3cret-socks"},
      {http->url("http"), &tls_relay, "s3cret-http"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.relay->url() + " through " + row.proxy_url.substr(0, row.proxy_url.find(':')));
    const ProcessResult r = run_probe({"--json", "--nip11", "--proxy", row.proxy_url, "--ca-file", pki.ca_file(),
                                       row.relay->url(), row.relay->author_a()},
                                      {}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.describe();
    const bool wss = row.relay->url().starts_with("wss://");
    EXPECT_EQ(
        check_record(r.out, with_url(R"({"outcome":"eose","events":)" + std::to_string(row.relay->count_for_limit(10)) +
                                         R"(,"nip11.name":"nostr_ws test relay","timing_set":["resolve_ms",
                                               "tcp_ms","proxy_ms",)" +
                                         (wss ? std::string(R"("tls_ms",)") : std::string()) +
                                         R"("upgrade_ms","connect_ms","first_message_ms","eose_ms","total_ms"]})",
                                     row.relay->url())),
        "");
    EXPECT_EQ(r.out.find(row.password), std::string::npos);
    EXPECT_EQ(r.err.find(row.password), std::string::npos);
  }
  // A proxy that is not there: the record says so, without the password.
  const std::string dead = "socks5h://carol:s3cret-dead@127.0.0.1:" + std::to_string(free_tcp_port());
  const ProcessResult r = run_probe({"--json", "--proxy", dead, plain_relay.url(), plain_relay.author_a()});
  EXPECT_EQ(r.exit_code, 2) << r.describe();
  EXPECT_EQ(check_record(r.out, with_url(R"({"outcome":"connect_failed","connect_error.stage":"tcp_connect"})",
                                         plain_relay.url())),
            "");
  EXPECT_EQ(r.out.find("s3cret-dead"), std::string::npos) << r.out;
  // A proxy URL the library refuses is a configuration mistake: 3.
  const ProcessResult bad = run_probe({"--json", "--proxy", "ftp://dave:s3cret-bad@h:1", "ws://h/", "k"});
  EXPECT_EQ(bad.exit_code, 3) << bad.describe();
  EXPECT_EQ(
      check_record(bad.out, with_url(R"({"outcome":"connect_failed","connect_error.stage":"options"})", "ws://h/")),
      "");
  EXPECT_EQ(bad.out.find("s3cret-bad"), std::string::npos) << bad.out;
}

}  // namespace

namespace {

// A close frame's payload is a status code and a reason, never a relay
// message, even when its bytes happen to parse as one (code 0x205B reads
// as " [").
TEST(ProbeText, CloseFramePayloadIsNotARelayMessage) {
  const std::string payload = std::string("\x20[", 2) + R"("EOSE","test_raw"])";
  ScriptedServer server(
      {accept_handshake(), read_frames(1), send(frame(kClose, payload) + frame(kText, kEose)), read_until_eof(15000)});
  const ProcessResult r = run_probe({server.url("/"), kPubkey});
  EXPECT_EQ(r.exit_code, 0) << r.describe();
  const std::string shown_close = "s] received " + std::to_string(payload.size()) + " bytes: " + payload + "\n";
  const size_t close_line = r.out.find(shown_close);
  const size_t eose_line = r.out.find("s] received " + std::to_string(kEose.size()) + " bytes: " + kEose + "\n");
  ASSERT_NE(close_line, std::string::npos) << r.out;
  ASSERT_NE(eose_line, std::string::npos) << r.out;
  EXPECT_LT(close_line, eose_line);
  // One EOSE line, after the real EOSE.
  const size_t eose_seen = r.out.find("  >>> EOSE received! total events=0\n");
  EXPECT_GT(eose_seen, eose_line);
  EXPECT_EQ(r.out.find("  >>> EOSE received!", eose_seen + 1), std::string::npos);
}

}  // namespace
