// nostr_ws_fetch_relay_info against the scripted server (each way an answer
// can be framed, and each way it can be wrong), a TLS server, and the real
// relay over ws:// and wss://.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "nostr_websocket/nostr_websocket_tls.h"
#include "tests/support/json.h"
#include "tests/support/private_network.h"
#include "tests/support/process.h"
#include "tests/support/relay_process.h"
#include "tests/support/scripted_server.h"
#include "tests/support/test_pki.h"

namespace {

using namespace testsupport;

// Drives nostr_ws_fetch_relay_info through one path: a test scripts a server's answer, fetch()
// asks for it and packs the result, the document and the report into a Fetch, and the assertions
// read that. Helpers build the HTTP text, so each table row states just what differs in its
// framing. A scripted server must finish its script before its recorded request is compared. The
// slow-reader test runs in a child process and reports by printed lines, and the final test uses a
// live relay process.
const std::string kTwentySix = R"({"name":"abcdefghijklmno"})";
const std::string kDocument = R"({"name":"relay one","supported_nips":[1,11],"limitation":{"auth_required":false}})";

// Everything one call produced, returned by value so that a test can look at the document and the
// report together. The tests expect a null document whenever result is -1.
struct Fetch {
  int result = 0;
  Json document;
  nostr_ws_connect_report_t report{};
};

Fetch fetch(const std::string &url, int timeout_ms = 5000, const char *ca_file = nullptr) {
  Fetch f;
  f.report.size = sizeof f.report;
  nostr_ws_options_t options{};
  options.size = sizeof options;
  options.ca_file = ca_file;
  options.report = &f.report;
  // A non-null marker, not a real tree. The call has to overwrite it on failure as well as on
  // success: if it did not, f.document would hold the marker and the checks for a null document
  // would fail.
  cJSON *document = reinterpret_cast<cJSON *>(1);
  f.result = nostr_ws_fetch_relay_info(url.c_str(), &options, timeout_ms, &document);
  f.document.reset(document);
  return f;
}

// framing is either empty or a run of complete header lines, each with its own CRLF, because the
// CRLF added here is the blank line that ends the head. With "" the head names no length, so the
// body runs until the server closes.
std::string ok_head(const std::string &framing) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/nostr+json\r\n" + framing + "\r\n";
}

std::string with_length(const std::string &body) {
  return ok_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// Sizes are written in lower-case hex: kDocument's 81 bytes split at 30 go out as chunks "1e" and
// "33". An empty string among the chunks would be written as size 0 and end the body early, so
// pass non-empty ones. The end argument replaces the last chunk, for extensions and trailers.
std::string chunked(const std::vector<std::string> &chunks, const std::string &end = "0\r\n\r\n") {
  std::string out = ok_head("Transfer-Encoding: chunked\r\n");
  char size[32];
  for (const std::string &chunk : chunks) {
    snprintf(size, sizeof size, "%zx", chunk.size());
    out += std::string(size) + "\r\n" + chunk + "\r\n";
  }
  return out + end;
}

// The ASSERTs leave only this helper, not the calling test. They come first because the comparison
// needs two real trees. cJSON_Compare with true matches key case but not key order or whitespace,
// so the framing may not change the content while the text form does not matter.
void expect_document(const Fetch &f, const std::string &expected) {
  ASSERT_EQ(f.result, 0) << f.report.text;
  EXPECT_EQ(f.report.stage, NOSTR_WS_STAGE_NONE);
  const Json want(cJSON_Parse(expected.c_str()));
  ASSERT_TRUE(want);
  ASSERT_TRUE(f.document);
  EXPECT_TRUE(cJSON_Compare(f.document.get(), want.get(), true)) << cJSON_PrintUnformatted(f.document.get());
}

TEST(RelayInfo, RequestAndEachFraming) {
  const std::string big(NOSTR_WS_RELAY_INFO_MAX_BYTES - 20, 'x');
  // Exactly the limit: 9 bytes of opening, MAX - 20 of x, 9 of y and 2 of closing give MAX - 20 +
  // 20. The next line checks that sum, since one byte more would test the refusal instead.
  const std::string largest = R"({"name":")" + big + std::string(20 - 11, 'y') + R"("})";
  ASSERT_EQ(largest.size(), static_cast<size_t>(NOSTR_WS_RELAY_INFO_MAX_BYTES));
  struct Row {
    const char *name;
    std::string answer;
    // Rows that give only a name and an answer are sent whole and expect kDocument. The fields are
    // filled in order, so a row with its own expected text has to spell out its split too.
    Split split = Split::whole();
    std::string expected = kDocument;
  };
  // In the row with both headers, Content-Length: 3 would cut the body after three bytes, while
  // the chunks of 5 and 2 bytes join to {"a":1}. Only a reader that lets chunked win gets a
  // document.
  const Row rows[] = {
      {"Content-Length", with_length(kDocument)},
      {"Content-Length, a byte at a time", with_length(kDocument), Split::byte_by_byte(0)},
      {"chunked, with extensions and a trailer",
       chunked({kDocument.substr(0, 10), kDocument.substr(10, 1), kDocument.substr(11)},
               "0;done\r\nX-Trailer: 1\r\n\r\n")},
      {"chunked, a byte at a time", chunked({kDocument.substr(0, 30), kDocument.substr(30)}), Split::byte_by_byte(0)},
      // 0x1A: 26 bytes.
      {"chunk size in upper-case hex",
       ok_head("Transfer-Encoding: chunked\r\n") + "1A;name=value\r\n" + kTwentySix + "\r\n0\r\n\r\n", Split::whole(),
       kTwentySix},
      {"chunked wins over a Content-Length",
       ok_head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + "5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
       Split::whole(), R"({"a":1})"},
      {"ended by the close", ok_head("") + kDocument},
      // The head alone first: the body starts with nothing held.
      {"ended by the close, a byte at a time", ok_head("") + kDocument, Split::byte_by_byte(0)},
      {"the largest document", with_length(largest), Split::chunks(65536, 0), largest},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The close is the end of the body for the rows without a length. For the others it comes
    // after a body that is already complete.
    ScriptedServer server({read_request(), send(row.answer).with_split(row.split), close()});
    const Fetch f = fetch(server.url("/info?x=1"));
    expect_document(f, row.expected);
    // The recorded request is read only after the script has ended, when nothing more is added to
    // it.
    ASSERT_TRUE(server.wait_done());
    // The request is compared byte for byte: the query string stays in the path, the port is in
    // Host, and no other header may appear.
    EXPECT_EQ(server.request(), "GET /info?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                    "\r\nAccept: application/nostr+json\r\nConnection: close\r\n\r\n");
  }
}

TEST(RelayInfo, RefusedAnswers) {
  // One byte over the limit. The chunked row drops that byte, so its first chunk is exactly the
  // limit and is allowed, and the two bytes of "xx" are what exceed it.
  const std::string over(NOSTR_WS_RELAY_INFO_MAX_BYTES + 1, ' ');
  struct Row {
    const char *name;
    std::vector<Step> script;
    // The status is 0 whenever no complete head was read, even in the row whose endless headers
    // begin with a 200 status line.
    int http_status;
    const char *text;  // the start of the report's text
  };
  // Several bodies would parse if the framing were read loosely: {"a":1} is 7 bytes, so taking the
  // first of two Content-Lengths, or the digits of "7x", would give a document. A long run of f
  // digits is all valid hex, yet it is refused with the same text as "zz". In the row with size 2,
  // the data is {} and the next byte is a brace where the CRLF must be.
  const Row rows[] = {
      {"404",
       {read_request(), send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), close()},
       404,
       "the server answered HTTP/1.1 404 Not Found"},
      {"a redirect is not followed",
       {read_request(), send("HTTP/1.1 301 Moved\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"), close()},
       301,
       "the server answered HTTP/1.1 301 Moved"},
      {"not HTTP", {read_request(), send("SSH-2.0-OpenSSH\r\n\r\n"), close()}, 0, "the server answered SSH-2.0"},
      {"not JSON",
       {read_request(), send(with_length("<html>relay</html>")), close()},
       200,
       "the answer is not a JSON object (18 bytes)"},
      {"a JSON array", {read_request(), send(with_length("[1,2]")), close()}, 200, "the answer is not a JSON object"},
      {"Content-Length too large",
       {read_request(), send(ok_head("Content-Length: " + std::to_string(over.size()) + "\r\n")), close()},
       200,
       "the document is larger than 262144 bytes"},
      {"chunks too large",
       {read_request(), send(chunked({over.substr(1), "xx"})), close()},
       200,
       "the document is larger than 262144 bytes"},
      {"a huge chunk size",
       {read_request(), send(ok_head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffff\r\n"), close()},
       200,
       "a chunk size of the body is not a hex number"},
      {"too large before the close",
       {read_request(), send(ok_head("") + over), close()},
       200,
       "the document is larger than 262144 bytes"},
      {"cut short of its Content-Length",
       {read_request(), send(ok_head("Content-Length: 50\r\n") + "{\"a\":1}"), close()},
       200,
       "the server closed the connection before the Content-Length was reached"},
      {"two Content-Lengths",
       {read_request(), send(ok_head("Content-Length: 7\r\nContent-Length: 8\r\n") + R"({"a":1})"), close()},
       200,
       "the answer's Content-Length is not one number"},
      {"Content-Length not a number",
       {read_request(), send(ok_head("Content-Length: 7x\r\n") + R"({"a":1})"), close()},
       200,
       "the answer's Content-Length is not one number"},
      {"bad chunk size",
       {read_request(), send(ok_head("Transfer-Encoding: chunked\r\n") + "zz\r\n"), close()},
       200,
       "a chunk size of the body is not a hex number"},
      {"chunk longer than its size",
       {read_request(), send(ok_head("Transfer-Encoding: chunked\r\n") + "2\r\n{}}\r\n0\r\n\r\n"), close()},
       200,
       "a chunk of the body does not end where its size says"},
      {"chunked body cut short",
       {read_request(), send(ok_head("Transfer-Encoding: chunked\r\n") + "10\r\n{}"), close()},
       200,
       "the server closed the connection inside a chunk"},
      {"endless chunk line",
       {read_request(), send(ok_head("Transfer-Encoding: chunked\r\n") + std::string(2000, '0')), close()},
       200,
       "a line of the chunked body is longer than 1023 bytes"},
      {"headers that do not end",
       {read_request(), send("HTTP/1.1 200 OK\r\n" + std::string(20000, 'h')), close()},
       0,
       "the answer's headers do not end within 16384 bytes"},
      {"closed without answering", {read_request(), close()}, 0, "the server closed the connection before answering"},
      {"no answer in time", {read_request(), idle(3000)}, 0, "the answer did not come in time (before answering)"},
      {"a body that stops coming",
       {read_request(), send(ok_head("Content-Length: 9\r\n") + "{"), idle(3000)},
       200,
       "the answer did not come in time (before the Content-Length was reached)"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server(row.script);
    // 500 ms is well under the 3000 ms for which the idle rows keep the connection open, so those
    // rows end by the client's timeout and not by the server's close.
    const Fetch f = fetch(server.url("/"), 500);
    EXPECT_EQ(f.result, -1);
    EXPECT_FALSE(f.document);
    EXPECT_EQ(f.report.stage, NOSTR_WS_STAGE_HTTP_ANSWER);
    EXPECT_STREQ(nostr_ws_stage_name(f.report.stage), "http_answer");
    EXPECT_EQ(f.report.http_status, row.http_status);
    // Only the start is compared, so a row may leave out a varying tail such as the byte count
    // after "not a JSON object".
    EXPECT_TRUE(std::string(f.report.text).starts_with(row.text)) << f.report.text;
  }
}

TEST(RelayInfo, FailuresBeforeTheAnswer) {
  cJSON *document = nullptr;
  // With no place to put the document the call fails at once with -1, and the null options are
  // accepted as an argument in both of these calls.
  EXPECT_EQ(nostr_ws_fetch_relay_info("ws://127.0.0.1:1/", nullptr, 1000, nullptr), -1);
  EXPECT_EQ(nostr_ws_fetch_relay_info(nullptr, nullptr, 1000, &document), -1);
  EXPECT_EQ(document, nullptr);

  // The port was free a moment ago and nothing listens there, so the connection itself fails.
  Fetch f = fetch("ws://127.0.0.1:" + std::to_string(free_tcp_port()) + "/");
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.report.stage, NOSTR_WS_STAGE_TCP_CONNECT);
  EXPECT_FALSE(f.document);
  // The scheme is refused while the URL is read, so nothing needs to listen on that address.
  f = fetch("https://127.0.0.1/");
  EXPECT_EQ(f.report.stage, NOSTR_WS_STAGE_URL);

  TestPki pki;
  // The client is given the authority that issued this certificate, so the expiry date is the one
  // thing left to fail, and verify_result names it.
  ScriptedServer expired({read_request(), send(with_length(kDocument)), close()},
                         TestPki::server_options(pki.expired()));
  f = fetch(expired.url("/"), 5000, pki.ca_file().c_str());
  EXPECT_EQ(f.result, -1);
  EXPECT_EQ(f.report.stage, NOSTR_WS_STAGE_CERTIFICATE);
  EXPECT_EQ(f.report.verify_result, X509_V_ERR_CERT_HAS_EXPIRED);

  // The counterpart of the expired case: the same authority and a valid certificate, which shows
  // that the failure above comes from the date and not from the setup.
  ScriptedServer trusted({read_request(), send(chunked({kDocument})), close()},
                         TestPki::server_options(pki.localhost()));
  expect_document(fetch(trusted.url("/"), 5000, pki.ca_file().c_str()), kDocument);

  // No time of its own: the reads wait as the socket does.
  ScriptedServer unbounded({read_request(), pause(200), send(with_length(kDocument)), close()});
  expect_document(fetch(unbounded.url("/"), 0), kDocument);
}

// A server that takes the connection but reads nothing, with a receive
// buffer at the kernel's minimum, small segments and a client send buffer
// of 4 KB (all in a private network): a request of nearly 4 KB cannot all
// be written, and the send must end with the fetch's time rather than the
// socket's 5 s.
TEST(RelayInfo, TheTimeoutBoundsTheRequestToAServerThatDoesNotRead) {
  // The child's exit code for a machine that does not allow the private network. It must differ
  // from 0, which means the cases ran, and the parent turns it into a skipped test.
  constexpr int kSkip = 77;
  TestPki pki;
  // With a five-digit port the whole request is 3992 bytes: 3905 for the method and path, and 87
  // for the rest. That stays just under the 4096 bytes of the client's send buffer.
  std::string path(3901, 'p');
  path[0] = '/';
  const ProcessResult r = run_in_child(
      [&] {
        // Each step runs only if those before it gave no error, and why keeps the first error. The
        // private network has to come first, because the two later steps change settings that
        // would otherwise be the machine's own.
        std::string why = enter_private_network();
        why = why.empty() ? set_loopback_mtu(150) : why;
        why = why.empty() ? set_namespace_sysctl("net/ipv4/tcp_wmem", "4096 4096 4096") : why;
        if (!why.empty()) {
          std::printf("SKIP %s\n", why.c_str());
          return kSkip;
        }
        for (const bool tls : {false, true}) {
          ServerOptions options = tls ? TestPki::server_options(pki.localhost()) : ServerOptions{};
          options.final_wait_ms = 0;
          options.receive_buffer = 1;
          // Eight seconds is longer than the socket's own 5 s, so a server that goes away can
          // never be what ends the send.
          ScriptedServer server({idle(8000)}, options);
          const auto start = std::chrono::steady_clock::now();
          const Fetch f = fetch(server.url(path), 300, pki.ca_file().c_str());
          const auto ms =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
          // The parent searches this line for "tls=", "result=", "stage=", "ms=" and "text=", so
          // the names, their order and the single spaces have to match the checks below.
          std::printf("tls=%d result=%d stage=%d ms=%lld text=%s\n", tls ? 1 : 0, f.result, f.report.stage,
                      static_cast<long long>(ms), f.report.text);
        }
        return 0;
      },
      {}, 60000);
  if (r.exit_code == kSkip) {
    GTEST_SKIP() << r.out;
  }
  ASSERT_EQ(r.exit_code, 0) << r.describe();
  for (const char *tls : {"tls=0 ", "tls=1 "}) {
    SCOPED_TRACE(tls);
    const size_t at = r.out.find(tls);
    ASSERT_NE(at, std::string::npos) << r.out;
    // One line of the child's output, from its tls mark to the line end, so that the checks for
    // one case cannot match the other's values.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_NE(line.find("result=-1 stage=11 "), std::string::npos) << line;
    EXPECT_NE(line.find("text=the request could not be sent in time"), std::string::npos) << line;
    // 300 ms of timeout; the socket's own limit would be 5 s.
    const long long ms = std::stoll(line.substr(line.find("ms=") + 3));
    // The bound lies between the 300 ms asked for and the socket's 5 s: wide enough for a slow
    // machine, and still failing if the socket's limit were what ended the send.
    EXPECT_LT(ms, 2500) << line;
  }
}

TEST(RelayInfo, FromTheRelayOverWsAndWss) {
  TestPki pki;
  RelayOptions tls;
  tls.tls_cert = pki.localhost().cert_file;
  tls.tls_key = pki.localhost().key_file;
  tls.seed = false;
  RelayOptions plain;
  plain.seed = false;
  for (const RelayOptions &options : {plain, tls}) {
    RelayProcess relay(NOSTR_WS_SOURCE_DIR, options);
    SCOPED_TRACE(relay.url());
    const Fetch f = fetch(relay.url(), 5000, pki.ca_file().c_str());
    ASSERT_EQ(f.result, 0) << f.report.text;
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(f.document.get(), "name");
    ASSERT_TRUE(cJSON_IsString(name));
    // The name and the number of entries come from the test relay's own information document, so a
    // change there has to be repeated here.
    EXPECT_STREQ(name->valuestring, "nostr_ws test relay");
    const cJSON *nips = cJSON_GetObjectItemCaseSensitive(f.document.get(), "supported_nips");
    EXPECT_EQ(cJSON_GetArraySize(nips), 2);
  }
}

}  // namespace
