// The test_ws_raw probe run as a program: against the real relay for what a
// relay's stored data gives, and against the scripted server for what no
// well-behaved relay can be made to do. Output is compared line by line,
// with only the elapsed seconds masked.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

using Lines = std::vector<std::string>;

constexpr const char *kPubkey = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
const std::string kCalling = "[Ts] calling nostr_ws_receive (timeout=2000ms)...";
const std::string kEose = R"(["EOSE","test_raw"])";

struct ProbeRun {
  ProcessResult result;
  Lines lines;               // standard output, "[Ns]" and "Elapsed: Ns" masked to "T"
  std::vector<int> seconds;  // the masked value of each line, -1 where there was none
  time_t started = 0;        // wall clock just before the start and after the end
  time_t ended = 0;
};

// Replaces the digits of a leading "[N" + "s] " or of a whole "Elapsed: N" + "s"
// line with "T"; returns N or -1.
int mask_seconds(std::string &line) {
  auto digits_at = [&line](size_t pos, std::string_view suffix, size_t &end) {
    end = pos;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9') {
      ++end;
    }
    return end > pos && line.compare(end, suffix.size(), suffix) == 0;
  };
  size_t end = 0;
  size_t start = 0;
  if (line.starts_with("[") && digits_at(1, "s] ", end)) {
    start = 1;
  } else if (line.starts_with("Elapsed: ") && digits_at(9, "s", end) && end + 1 == line.size()) {
    start = 9;
  } else {
    return -1;
  }
  const int value = std::stoi(line.substr(start, end - start));
  line.replace(start, end - start, 1, 'T');
  return value;
}

ProbeRun run_probe(const std::vector<std::string> &args, int timeout_ms = 30000) {
  std::vector<std::string> argv{NOSTR_WS_PROBE_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ProbeRun run;
  run.started = time(nullptr);
  run.result = run_command(argv, {{"NOSTR_WS_CONNECT_DEBUG", std::nullopt}}, timeout_ms);
  run.ended = time(nullptr);
  const std::string &out = run.result.out;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    run.seconds.push_back(mask_seconds(line));
    run.lines.push_back(std::move(line));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return run;
}

Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines &part : parts) {
    all.insert(all.end(), part.begin(), part.end());
  }
  return all;
}

std::string expected_req(const std::string &pubkey, int limit, long long until) {
  return R"(["REQ","test_raw",{"authors":[")" + pubkey + R"("],"kinds":[0,1,3,6,10000,10002,30023],"limit":)" +
         std::to_string(limit) + R"(,"until":)" + std::to_string(until) + "}]";
}

// The "until" value in a REQ text, or -1.
long long until_of(std::string_view text) {
  const size_t at = text.find(R"("until":)");
  if (at == std::string_view::npos) {
    return -1;
  }
  long long value = -1;
  for (size_t i = at + 8; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
  }
  return value;
}

Lines header(const std::string &url, const std::string &req) {
  return {"Connecting to " + url + " ...", "Connected!", "Sending REQ: " + req.substr(0, 200) + "...",
          "send_text returned: 0",         "",           "--- Receiving messages ---"};
}

// One pass of the loop that hands back `message`.
Lines got(const std::string &message) {
  return {kCalling, "[Ts] received " + std::to_string(message.size()) + " bytes: " + message.substr(0, 200)};
}

Lines failed(int result) {
  return {kCalling, "[Ts] nostr_ws_receive returned " + std::to_string(result) + " (error/timeout)"};
}

const Lines kClosedPass = {kCalling, "[Ts] nostr_ws_receive returned 0 (connection closed)"};

Lines summary(int events, bool eose) {
  return {"", "=== RESULTS ===", "Events: " + std::to_string(events), std::string("EOSE:   ") + (eose ? "YES" : "NO"),
          "Elapsed: Ts"};
}

std::string eose_line(int total) {
  return "  >>> EOSE received! total events=" + std::to_string(total);
}

std::string event_message(const std::string &content) {
  return R"(["EVENT","test_raw",{"kind":1,"content":")" + content + R"("}])";
}

// An EVENT message of exactly `size` bytes.
std::string event_of_size(size_t size) {
  const size_t frame_bytes = event_message("").size();
  std::string content(size - frame_bytes, 'x');
  for (size_t i = 0; i < content.size(); i += 97) {
    content[i] = static_cast<char>('a' + i % 26);
  }
  return event_message(content);
}

std::string ascii_run(size_t n) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('A' + i % 26);
  }
  return s;
}

// The scripted relay reads the REQ, sends `stream`, then reads until the
// probe has gone.
struct ScriptedRun {
  ProbeRun probe;
  std::string url;
  std::vector<ParsedFrame> frames;  // what the probe sent
  std::vector<std::string> server_errors;
};

ScriptedRun run_scripted(const std::string &stream, const std::vector<std::string> &extra_args = {"10"},
                         const std::string &pubkey = kPubkey) {
  ScriptedServer server({accept_handshake(), read_frames(1), send(stream), read_until_eof(15000)});
  ScriptedRun run;
  run.url = server.url("/");
  std::vector<std::string> args{run.url, pubkey};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  run.probe = run_probe(args);
  if (!server.wait_done(15000)) {
    run.server_errors.push_back("script did not end");
  }
  run.frames = server.client_frames();
  for (const std::string &e : server.errors()) {
    run.server_errors.push_back(e);
  }
  return run;
}

// The REQ frame: one masked final text frame holding the compact request,
// "until" read from the clock during the run.
void expect_req_frame(const ScriptedRun &run, const std::string &pubkey, int limit) {
  ASSERT_FALSE(run.frames.empty());
  const ParsedFrame &req = run.frames[0];
  EXPECT_EQ(req.opcode, kText);
  EXPECT_TRUE(req.fin && req.masked);
  const long long until = until_of(req.payload);
  EXPECT_GE(until, static_cast<long long>(run.probe.started));
  EXPECT_LE(until, static_cast<long long>(run.probe.ended));
  EXPECT_EQ(req.payload, expected_req(pubkey, limit, until));
}

std::vector<int> opcodes(const std::vector<ParsedFrame> &frames) {
  std::vector<int> ops;
  for (const ParsedFrame &f : frames) {
    ops.push_back(f.opcode);
  }
  return ops;
}

struct ScriptCase {
  const char *name;
  std::string stream;  // relay messages after the REQ
  Lines loop;          // output between the header and the summary
  int events;
  bool eose;
  std::vector<int> sent;  // opcodes of the probe's frames: REQ, answers, close
};

std::vector<ScriptCase> script_cases() {
  const std::string event = event_message("hello");
  const std::string closed = R"(["CLOSED","test_raw","error: shutting down"])";
  const std::string notice_long = R"(["NOTICE",")" + ascii_run(300) + R"("])";
  const std::string text_200 = R"(["OK",")" + ascii_run(200 - 9) + R"("])";
  const std::string text_201 = R"(["OK",")" + ascii_run(201 - 9) + R"("])";
  const std::string largest = event_of_size(262142);
  const std::string too_large = event_of_size(262143);
  const std::string status_close = close_payload(1000, "bye");
  return {
      {"EOSE as the first message", frame(kText, kEose), join({got(kEose), {eose_line(0)}}), 0, true, {kText, kClose}},
      {"messages the probe does not act on",
       frame(kText, "not json") + frame(kText, R"({"EVENT":1})") + frame(kText, R"([1,"EVENT"])") + frame(kText, "[]") +
           frame(kText, R"(["event","test_raw",{}])") + frame(kText, R"(["OK","id",true,""])") + frame(kText, event) +
           frame(kText, kEose),
       join({got("not json"),
             got(R"({"EVENT":1})"),
             got(R"([1,"EVENT"])"),
             got("[]"),
             got(R"(["event","test_raw",{}])"),
             got(R"(["OK","id",true,""])"),
             got(event),
             got(kEose),
             {eose_line(1)}}),
       1,
       true,
       {kText, kClose}},
      {"NOTICE forms",
       frame(kText, R"(["NOTICE"])") + frame(kText, R"(["NOTICE","rate limited"])") +
           frame(kText, R"(["NOTICE", {"code": 429, "text": "slow"}])") + frame(kText, R"(["NOTICE",42])") +
           frame(kText, R"(["NOTICE",null])") + frame(kText, kEose),
       join({got(R"(["NOTICE"])"),
             {"  >>> NOTICE: ?"},
             got(R"(["NOTICE","rate limited"])"),
             {"  >>> NOTICE: rate limited"},
             got(R"(["NOTICE", {"code": 429, "text": "slow"}])"),
             {R"(  >>> NOTICE: {"code":429,"text":"slow"})"},
             got(R"(["NOTICE",42])"),
             {"  >>> NOTICE: 42"},
             got(R"(["NOTICE",null])"),
             {"  >>> NOTICE: null"},
             got(kEose),
             {eose_line(0)}}),
       0,
       true,
       {kText, kClose}},
      // AUTH is reported, never answered; a ping is answered inside the
      // receive call and prints nothing; a pong is shown with its marker;
      // a refused frame is only an error.
      {"AUTH, ping, pong and a refused frame",
       frame(kText, R"(["AUTH","challenge-1"])") + frame(kPing, "p") + frame(kText, event) + frame(kPong, "abc") +
           frame(kBinary, "bin") + frame(kText, kEose),
       join({got(R"(["AUTH","challenge-1"])"),
             {"  >>> AUTH challenge received"},
             got(event),
             got("__PONG__abc"),
             failed(-3),
             got(kEose),
             {eose_line(1)}}),
       1,
       true,
       {kText, kPong, kClose}},
      {"CLOSED before EOSE",
       frame(kText, event) + frame(kText, closed) + frame(kText, kEose),
       join({got(event), got(closed), {"  >>> CLOSED"}}),
       1,
       false,
       {kText, kClose}},
      {"empty text message",
       frame(kText, event) + frame(kText, "") + frame(kText, kEose),
       join({got(event), kClosedPass}),
       1,
       false,
       {kText, kClose}},
      // After the relay's close frame the handle is closing: no close frame
      // goes back.
      {"close frame without payload", frame(kClose, "") + frame(kText, kEose), kClosedPass, 0, false, {kText}},
      {"close frame with a status code",
       frame(kClose, status_close) + frame(kText, kEose),
       join({got(status_close), got(kEose), {eose_line(0)}}),
       0,
       true,
       {kText}},
      {"messages longer than 200 characters",
       frame(kText, text_200) + frame(kText, text_201) + frame(kText, notice_long) + frame(kText, kEose),
       join({got(text_200),
             got(text_201),
             got(notice_long),
             {"  >>> NOTICE: " + ascii_run(300)},
             got(kEose),
             {eose_line(0)}}),
       0,
       true,
       {kText, kClose}},
      // 262142 bytes is the most the probe's buffer takes; one more is
      // drained and reported as an error, and the stream stays in step.
      {"receive capacity",
       frame(kText, largest) + frame(kText, too_large) + frame(kText, kEose),
       join({got(largest), failed(-1), got(kEose), {eose_line(1)}}),
       1,
       true,
       {kText, kClose}},
  };
}

TEST(ProbeScripted, OutputForEachKindOfRelayMessage) {
  for (const ScriptCase &c : script_cases()) {
    SCOPED_TRACE(c.name);
    const ScriptedRun run = run_scripted(c.stream);
    const ProcessResult &r = run.probe.result;
    EXPECT_EQ(r.exit_code, c.eose ? 0 : 1) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(run.server_errors, std::vector<std::string>{});
    expect_req_frame(run, kPubkey, 10);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.probe.lines, join({header(run.url, run.frames[0].payload), c.loop, summary(c.events, c.eose)}));
    EXPECT_EQ(opcodes(run.frames), c.sent);
  }
}

TEST(ProbeScripted, LimitArgumentAndRequestLine) {
  const std::string late =
      std::string(NOSTR_WS_PROBE_PATH) + ": the third argument is read as the limit: options go before the URL\n";
  struct Row {
    std::vector<std::string> extra;
    int limit;
    std::string pubkey = kPubkey;
    std::string err = "";
  };
  const Row rows[] = {
      {{}, 10},
      {{"abc"}, 0},
      {{"-5"}, -5},
      {{"7x"}, 7},
      {{"25", "ignored", "too"}, 25},
      // The key is not checked, and a REQ over 200 characters is cut in
      // the "Sending REQ" line.
      {{"3"}, 3, ascii_run(300)},
      // An option after the URL is the limit, as it always was (the run,
      // its lines and its status stay the text mode's), with a warning;
      // the warning does not echo it (it may hold a proxy's password).
      {{"--json"}, 0, kPubkey, late},
      {{"--proxy=socks5h://u:secret@h:1", "--json"}, 0, kPubkey, late},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.extra.empty() ? std::string("no limit") : row.extra[0]);
    const ScriptedRun run = run_scripted(frame(kText, kEose), row.extra, row.pubkey);
    EXPECT_EQ(run.probe.result.exit_code, 0) << run.probe.result.describe();
    EXPECT_EQ(run.probe.result.err, row.err);
    expect_req_frame(run, row.pubkey, row.limit);
    ASSERT_FALSE(run.frames.empty());
    EXPECT_EQ(run.probe.lines,
              join({header(run.url, run.frames[0].payload), got(kEose), {eose_line(0)}, summary(0, true)}));
  }
}

// With --compress the text lines say, after "Connected!", whether the relay
// took the offer; without it they are as ever (every other test here).
TEST(ProbeScripted, CompressSaysWhetherItWasNegotiated) {
  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {accept}\r\n";
  struct Row {
    std::string extension_line;
    std::string line;
  };
  const Row rows[] = {
      {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "Compression: permessage-deflate negotiated"},
      {"", "Compression: not negotiated (the relay declined permessage-deflate)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.line);
    ScriptedServer server({send_with_accept(answer + row.extension_line + "\r\n"), read_frames(1),
                           send(frame(kText, kEose)), read_until_eof(15000)});
    const std::string url = server.url("/");
    const ProbeRun run = run_probe({"--compress", url, kPubkey});
    EXPECT_EQ(run.result.exit_code, 0) << run.result.describe();
    EXPECT_EQ(run.result.err, "");
    ASSERT_GE(run.lines.size(), 4u) << run.result.out;
    EXPECT_EQ(Lines(run.lines.begin(), run.lines.begin() + 3),
              (Lines{"Connecting to " + url + " ...", "Connected!", row.line}));
    EXPECT_TRUE(run.lines[3].starts_with("Sending REQ: [")) << run.lines[3];
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), row.line), 1);
    EXPECT_TRUE(server.wait_done(15000));
  }
}

TEST(ProbeScripted, TooFewArguments) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/";
  for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{url}}) {
    const ProbeRun run = run_probe(args);
    EXPECT_EQ(run.result.exit_code, 1) << run.result.describe();
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, std::string("Usage: ") + NOSTR_WS_PROBE_PATH + " <relay_url> <pubkey_hex> [limit]\n");
  }
}

TEST(ProbeScripted, ConnectFailure) {
  // A server that is not a relay answers the upgrade with 404.
  ScriptedServer not_a_relay({read_request(), send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), close()});
  const std::string urls[] = {
      "ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/",
      not_a_relay.url("/"),
      "http://127.0.0.1/",
  };
  for (const std::string &url : urls) {
    const ProbeRun run = run_probe({url, kPubkey, "10"});
    EXPECT_EQ(run.result.exit_code, 1) << run.result.describe();
    EXPECT_EQ(run.lines, (Lines{"Connecting to " + url + " ...", "FAILED to connect"})) << url;
    EXPECT_TRUE(run.result.out.ends_with("\n"));
  }
}

// A relay that accepts and never answers: one 2-second timeout per pass
// until the deadline, tested at the top of a pass, has passed. Its only
// frame is a keep-alive ping 1 s in, answered inside the first receive
// call. What is checked does not depend on how busy the machine is: a
// loaded machine makes passes longer, and so fewer, never more.
//  - No pass returns before its timeout: each takes a second or more on
//    the probe's clock, and the 35 s hold at most 18 passes (the first
//    lasts 3 s, the ping restarts its wait).
//  - The probe ends at its deadline: no pass starts after 35 s, and the
//    timeout line comes at 36 s or later on its own clock, and at most one
//    receive's wait after 35 s, with room for a loaded machine.
TEST(ProbeScripted, SilentRelayRunsIntoTheDeadline) {
  ScriptedServer server(
      {accept_handshake(), read_frames(1), pause(1000), send(frame(kPing, "keep-alive")), read_until_eof(120000)},
      {.timeout_ms = 30000});
  const std::string url = server.url("/");
  const ProbeRun run = run_probe({url, kPubkey, "10"}, 120000);
  ASSERT_TRUE(server.wait_done(30000));
  const std::vector<ParsedFrame> frames = server.client_frames();
  EXPECT_EQ(opcodes(frames), (std::vector<int>{kText, kPong, kClose}));
  ASSERT_FALSE(frames.empty());

  EXPECT_EQ(run.result.exit_code, 1) << run.result.describe();
  EXPECT_EQ(run.result.err, "");
  const size_t head = 6;
  const size_t tail = 6;  // timeout line and summary
  ASSERT_GE(run.lines.size(), head + tail);
  const size_t passes = (run.lines.size() - head - tail) / 2;
  Lines expected = header(url, frames[0].payload);
  for (size_t i = 0; i < passes; ++i) {
    expected = join({expected, failed(-1)});
  }
  expected = join({expected, {"[Ts] *** 35s total timeout reached ***"}, summary(0, false)});
  EXPECT_EQ(run.lines, expected);
  EXPECT_GE(passes, 1u);
  EXPECT_LE(passes, 18u) << "a receive returned before its timeout";

  const std::vector<int> &s = run.seconds;
  for (size_t i = 0; i < passes; ++i) {
    const size_t calling = head + 2 * i;
    EXPECT_GE(s[calling + 1] - s[calling], 1) << "pass " << i;
    EXPECT_LE(s[calling], 35) << "pass " << i;
  }
  const int timeout_at = s[head + 2 * passes];
  constexpr int kLoadSlack = 10;
  EXPECT_GE(timeout_at, 36);
  EXPECT_LE(timeout_at, 35 + 2 + kLoadSlack);
  EXPECT_GE(s.back(), timeout_at);
  EXPECT_GE(run.ended - run.started, 35) << "the test's own clock";
}

// What most relays and proxies do when they are done: a close frame with a
// status code, then the end of the TCP stream (over TLS without the closing
// alert), or a reset. The close frame is printed as a received message; the
// receive after it fails because the connection is gone, and that pass is
// the last: the summary follows at once, exit status 1. (Each pass used to
// fail at once until the deadline: millions of lines in 35 s.)
TEST(ProbeScripted, ARelayThatIsGoneEndsTheLoopAtOnce) {
  TestPki pki;
  pki.trust_ca_via_env();
  const std::string status_close = close_payload(1000, "bye");
  struct Row {
    const char *name;
    bool tls;
    std::vector<Step> script;
    Lines loop;
  };
  const Row rows[] = {
      {"close frame, then the end of the stream",
       false,
       {accept_handshake(), read_frames(1), send(frame(kClose, status_close)), close()},
       join({got(status_close), failed(-1)})},
      {"close frame, then the end of the stream, over TLS",
       true,
       {accept_handshake(), read_frames(1), send(frame(kClose, status_close)), close()},
       join({got(status_close), failed(-1)})},
      {"a reset connection", false, {accept_handshake(), read_frames(1), reset()}, failed(-1)},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.script, row.tls ? TestPki::server_options(pki.localhost()) : ServerOptions{});
    const std::string url = server.url("/");
    const ProbeRun run = run_probe({url, kPubkey, "10"});
    ASSERT_TRUE(server.wait_done(10000));
    const std::vector<ParsedFrame> frames = server.client_frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(run.result.exit_code, 1) << run.result.describe();
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.lines, join({header(url, frames[0].payload), row.loop, summary(0, false)}));
    EXPECT_LE(run.seconds.back(), 2) << "the summary came at once";
  }
}

// Standard output is a pipe here, so a line shows up while the probe still
// runs only when it was flushed: the probe is killed in the middle of a
// blocking call, and its output must end with the line written just before
// that call.
TEST(ProbeScripted, LinesBeforeBlockingCallsAreFlushed) {
  {
    // The upgrade answer never comes: the probe waits inside the connect.
    ScriptedServer server({read_request(), idle(10000)});
    const std::string url = server.url("/");
    const ProbeRun run = run_probe({url, kPubkey, "10"}, 3000);
    EXPECT_TRUE(run.result.timed_out);
    EXPECT_EQ(run.lines, Lines{"Connecting to " + url + " ..."}) << run.result.describe();
  }
  {
    // A message, then silence: the probe is inside its third or fourth
    // receive call when it is killed.
    ScriptedServer server({accept_handshake(frame(kText, "hello")), idle(20000)});
    const std::string url = server.url("/");
    const ProbeRun run = run_probe({url, kPubkey, "10"}, 5000);
    EXPECT_TRUE(run.result.timed_out);
    ASSERT_GE(run.lines.size(), 11u) << run.result.describe();
    const long long until = until_of(run.lines[2]);
    EXPECT_GE(until, static_cast<long long>(run.started));
    EXPECT_LE(until, static_cast<long long>(run.ended));
    Lines expected = join({header(url, expected_req(kPubkey, 10, until)), got("hello")});
    while (expected.size() + 1 < run.lines.size()) {
      expected = join({expected, failed(-1)});
    }
    expected.push_back(kCalling);
    EXPECT_EQ(run.lines, expected);
  }
}

// Walks a run against the real relay: the header, then one "calling" and
// one "received" line per message, EVENTs with a progress line at every
// 50th, EOSE last, then the summary. Message texts are the relay's, so
// only their length and leading part are checked; *received gets
// (length, shown text) of each message.
void expect_relay_run(const ProbeRun &run, const std::string &url, const std::string &pubkey, int limit,
                      int expected_events, std::vector<std::pair<size_t, std::string>> *received = nullptr) {
  ASSERT_EQ(run.result.exit_code, 0) << run.result.describe();
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.result.out.ends_with("\n"));
  ASSERT_GE(run.lines.size(), 6u + 3u + 5u) << run.result.describe();
  const long long until = until_of(run.lines[2]);
  EXPECT_GE(until, static_cast<long long>(run.started));
  EXPECT_LE(until, static_cast<long long>(run.ended));
  EXPECT_EQ(Lines(run.lines.begin(), run.lines.begin() + 6), header(url, expected_req(pubkey, limit, until)));

  const std::string received_prefix = "[Ts] received ";
  int events = 0;
  size_t i = 6;
  for (;;) {
    ASSERT_LT(i + 1, run.lines.size()) << "no EOSE";
    ASSERT_EQ(run.lines[i], kCalling) << "line " << i;
    const std::string &line = run.lines[i + 1];
    ASSERT_TRUE(line.starts_with(received_prefix)) << line;
    const size_t bytes_at = line.find(" bytes: ");
    ASSERT_NE(bytes_at, std::string::npos) << line;
    const size_t length = std::stoul(line.substr(received_prefix.size(), bytes_at - received_prefix.size()));
    const std::string shown = line.substr(bytes_at + 8);
    ASSERT_EQ(shown.size(), std::min<size_t>(length, 200)) << line;
    if (received != nullptr) {
      received->emplace_back(length, shown);
    }
    i += 2;
    if (shown == kEose) {
      ASSERT_LT(i, run.lines.size());
      EXPECT_EQ(run.lines[i], eose_line(events));
      ++i;
      break;
    }
    ASSERT_TRUE(shown.starts_with(R"(["EVENT","test_raw",{)")) << line;
    if (++events % 50 == 0) {
      ASSERT_LT(i, run.lines.size());
      EXPECT_EQ(run.lines[i], "  >>> " + std::to_string(events) + " events so far");
      ++i;
    }
  }
  EXPECT_EQ(Lines(run.lines.begin() + static_cast<std::ptrdiff_t>(i), run.lines.end()), summary(events, true));
  EXPECT_EQ(events, expected_events);
}

std::string manifest_string(const RelayProcess &relay, const char *key) {
  cJSON *manifest = cJSON_Parse(relay.manifest_json().c_str());
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(manifest, key);
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(manifest);
  return value;
}

TEST(ProbeOnRelay, EventCountsFollowTheLimit) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  struct Row {
    std::vector<std::string> extra;
    int limit;
  };
  const Row rows[] = {{{"0"}, 0}, {{"1"}, 1}, {{"10"}, 10}, {{"500"}, 500}, {{}, 10}};
  for (const Row &row : rows) {
    SCOPED_TRACE("limit " + std::to_string(row.limit));
    std::vector<std::string> args{relay.url(), relay.author_a()};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    expect_relay_run(run_probe(args), relay.url(), relay.author_a(), row.limit, relay.count_for_limit(row.limit));
  }
}

TEST(ProbeOnRelay, LargeEventsArriveWholeAndProgressIsReported) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  ASSERT_GE(relay.count_for_limit(500), 100) << "the seeded data should pass two progress lines";
  const ProbeRun run = run_probe({relay.url(), relay.author_a(), "500"});
  std::vector<std::pair<size_t, std::string>> received;
  expect_relay_run(run, relay.url(), relay.author_a(), 500, relay.count_for_limit(500), &received);
  for (const char *progress : {"  >>> 50 events so far", "  >>> 100 events so far"}) {
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), progress), 1) << progress;
  }

  struct Big {
    size_t length;
    const char *id_key;
  };
  for (const Big &big :
       {Big{relay.kind3_message_len(), "kind3_event_id"}, Big{relay.article_message_len(), "article_event_id"}}) {
    SCOPED_TRACE(big.id_key);
    EXPECT_GT(big.length, 20000u);
    const std::string id = manifest_string(relay, big.id_key);
    ASSERT_EQ(id.size(), 64u);
    auto it = std::find_if(received.begin(), received.end(),
                           [&](const auto &message) { return message.first == big.length; });
    ASSERT_NE(it, received.end());
    EXPECT_TRUE(it->second.starts_with(R"(["EVENT","test_raw",{"id":")" + id + "\"")) << it->second;
  }
}

TEST(ProbeOnRelay, UnknownAuthorGetsOnlyEose) {
  RelayProcess relay(NOSTR_WS_SOURCE_DIR);
  expect_relay_run(run_probe({relay.url(), relay.unknown_author(), "10"}), relay.url(), relay.unknown_author(), 10, 0);
}

}  // namespace
