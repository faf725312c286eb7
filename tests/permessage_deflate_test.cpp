// The permessage-deflate layer on its own: the answer rules, and messages
// through it against plain zlib as the peer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "nostr_websocket/ws/permessage_deflate.h"
#include "tests/support/deflate_peer.h"

namespace {

using namespace nostr_ws_detail;
using testsupport::DeflatePeer;

struct AnswerRow {
  const char *name;
  std::string headers;
  ExtensionAnswer result;
  DeflateParams params = {};
};

std::string ext(std::string value) {
  return "Upgrade: websocket\r\nSec-WebSocket-Extensions: " + value + "\r\nConnection: Upgrade";
}

TEST(DeflateAnswer, Table) {
  using enum ExtensionAnswer;
  const AnswerRow rows[] = {
      {"no header", "Upgrade: websocket\r\nConnection: Upgrade", kNone},
      {"empty list", ext(""), kNone},
      {"plain", ext("permessage-deflate"), kAccepted},
      {"name in capitals, header in lower case", "sec-websocket-extensions: PerMessage-Deflate", kAccepted},
      {"every parameter",
       ext("permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=10; "
           "client_max_window_bits=8"),
       kAccepted,
       {true, true, 10, 8}},
      {"no blanks, quoted value",
       ext("permessage-deflate;server_max_window_bits=\"12\""),
       kAccepted,
       {false, false, 12, 15}},
      {"window 15", ext("permessage-deflate; client_max_window_bits=15"), kAccepted, {false, false, 15, 15}},
      {"empty elements around it", ext(", permessage-deflate ,"), kAccepted},
      {"other extension", ext("x-webkit-deflate-frame"), kRefused},
      {"ours, then another", ext("permessage-deflate, x-foo"), kRefused},
      {"accepted twice in one header", ext("permessage-deflate, permessage-deflate"), kRefused},
      {"accepted twice in two headers", ext("permessage-deflate") + "\r\n" + ext("permessage-deflate"), kRefused},
      {"repeated parameter", ext("permessage-deflate; server_no_context_takeover; server_no_context_takeover"),
       kRefused},
      {"repeated window", ext("permessage-deflate; server_max_window_bits=10; server_max_window_bits=10"), kRefused},
      {"unknown parameter", ext("permessage-deflate; mystery"), kRefused},
      {"window 7", ext("permessage-deflate; server_max_window_bits=7"), kRefused},
      {"window 16", ext("permessage-deflate; client_max_window_bits=16"), kRefused},
      {"leading zero", ext("permessage-deflate; server_max_window_bits=09"), kRefused},
      {"sign", ext("permessage-deflate; server_max_window_bits=+9"), kRefused},
      {"window without value", ext("permessage-deflate; server_max_window_bits"), kRefused},
      {"client window without value", ext("permessage-deflate; client_max_window_bits"), kRefused},
      {"value on a flag", ext("permessage-deflate; client_no_context_takeover=1"), kRefused},
      {"unterminated quote", ext("permessage-deflate; server_max_window_bits=\"9"), kRefused},
      {"garbage after the name", ext("permessage-deflate x"), kRefused},
      {"empty parameter", ext("permessage-deflate;"), kRefused},
  };
  for (const AnswerRow &row : rows) {
    DeflateParams out{};
    out.server_max_window_bits = 99;  // untouched unless accepted
    const ExtensionAnswer got = parse_extension_answer(row.headers, out);
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(row.result)) << row.name;
    if (got == ExtensionAnswer::kAccepted && row.result == ExtensionAnswer::kAccepted) {
      EXPECT_EQ(out.server_no_context_takeover, row.params.server_no_context_takeover) << row.name;
      EXPECT_EQ(out.client_no_context_takeover, row.params.client_no_context_takeover) << row.name;
      EXPECT_EQ(out.server_max_window_bits, row.params.server_max_window_bits) << row.name;
      EXPECT_EQ(out.client_max_window_bits, row.params.client_max_window_bits) << row.name;
    } else {
      EXPECT_EQ(out.server_max_window_bits, 99) << row.name;
    }
  }
}

std::string relay_event(int i) {
  return R"(["EVENT","sub",{"id":")" + std::string(64, static_cast<char>('a' + i % 6)) +
         R"(","kind":1,"content":"message number )" + std::to_string(i) + R"( of the relay's stream"}])";
}

// Inflates one message through the layer into a buffer of `capacity`.
struct Inflated {
  InflateStatus status;
  std::string text;
};
Inflated inflate_through(PerMessageDeflate &pmd, const std::string &compressed, size_t capacity,
                         size_t piece = SIZE_MAX) {
  std::vector<unsigned char> buf(capacity + 16, 0x7f);
  EXPECT_TRUE(pmd.begin_message(buf.data(), capacity - 1));
  for (size_t at = 0; at < compressed.size(); at += piece) {
    const size_t n = std::min(piece, compressed.size() - at);
    if (const InflateStatus fed = pmd.feed({reinterpret_cast<const unsigned char *>(compressed.data()) + at, n});
        fed != InflateStatus::kOk) {
      return {fed, ""};
    }
  }
  size_t len = 0;
  const InflateStatus status = pmd.finish(len);
  EXPECT_EQ(buf[capacity], 0x7f) << "wrote past the capacity";
  return {status, status == InflateStatus::kOk ? std::string(buf.begin(), buf.begin() + len) : ""};
}

TEST(DeflateInflater, MessagesFromZlibWithAndWithoutTakeover) {
  for (bool takeover : {true, false}) {
    for (int bits : {8, 9, 15}) {
      DeflateParams params;
      params.server_no_context_takeover = !takeover;
      params.server_max_window_bits = bits;
      PerMessageDeflate pmd(params);
      DeflatePeer server(bits, takeover);
      for (int i = 0; i < 20; ++i) {
        const std::string text = relay_event(i);
        const Inflated got = inflate_through(pmd, server.compress(text), 4096, i % 3 == 0 ? 1 : 7);
        ASSERT_EQ(got.status, InflateStatus::kOk) << takeover << bits << i;
        EXPECT_EQ(got.text, text);
      }
      const Inflated empty = inflate_through(pmd, server.compress(""), 16);
      EXPECT_EQ(empty.status, InflateStatus::kOk);
      EXPECT_EQ(empty.text, "");
    }
  }
}

// A message exactly capacity - 1 long fits; one byte more is dropped, and
// the next message comes out right (with takeover it refers back to the
// dropped one).
TEST(DeflateInflater, CapacityEdgeKeepsTheContextInStep) {
  for (bool takeover : {true, false}) {
    DeflateParams params;
    params.server_no_context_takeover = !takeover;
    PerMessageDeflate pmd(params);
    DeflatePeer server(15, takeover);
    const std::string text(300, 'q');
    const std::string fits = text.substr(0, 299);
    EXPECT_EQ(inflate_through(pmd, server.compress(fits), 300).text, fits);
    EXPECT_EQ(inflate_through(pmd, server.compress(text), 300).status, InflateStatus::kOverflow);
    const std::string next = text.substr(0, 200) + "tail";
    const Inflated after = inflate_through(pmd, server.compress(next), 300);
    EXPECT_EQ(after.status, InflateStatus::kOk);
    EXPECT_EQ(after.text, next);
  }
}

// zlib takes bytes that stop inside a block without a word; the message
// must end where the tail closes an empty stored block, and one that does
// not is reported, never handed out.
TEST(DeflateInflater, DataThatDoesNotEndAtTheTailIsCorrupt) {
  DeflatePeer server(15, true);
  const std::string text = relay_event(1) + relay_event(2);
  const std::string whole = server.compress(text);
  struct Row {
    const char *name;
    std::string payload;
  };
  const Row rows[] = {
      {"not deflate data", std::string("\xff\xff\xff\xff", 4)},
      {"cut inside the last block", whole.substr(0, whole.size() - 3)},
      {"cut by one byte", whole.substr(0, whole.size() - 1)},
      {"empty payload", ""},
      {"tail left in by the sender", whole + std::string("\0\0\xff\xff", 4)},
  };
  for (const Row &row : rows) {
    PerMessageDeflate pmd(DeflateParams{});
    EXPECT_EQ(inflate_through(pmd, row.payload, 4096).status, InflateStatus::kCorrupt) << row.name;
  }
  PerMessageDeflate pmd(DeflateParams{});
  EXPECT_EQ(inflate_through(pmd, std::string(1, '\0'), 16).status, InflateStatus::kOk);  // the empty message
}

// A final block inside a message ends zlib's stream; with takeover the next
// message still refers to the window before it.
TEST(DeflateInflater, FinalBlockThenTakeover) {
  PerMessageDeflate pmd(DeflateParams{});
  DeflatePeer server(15, true);
  const std::string first = relay_event(1);
  EXPECT_EQ(inflate_through(pmd, server.compress(first, /*final_block=*/true), 4096).text, first);
  const std::string second = relay_event(1) + relay_event(2);
  EXPECT_EQ(inflate_through(pmd, server.compress(second), 4096).text, second);
}

// Deflate's greatest expansion is about 1032:1, so a message of a quarter
// megabyte can inflate to 256 MiB. A dropped message is inflated to its end
// only up to its budget (16 MiB for this room); past it the inflater is
// given up. Without takeover the rest is skipped. Either way no memory
// beyond the streams' is held.
TEST(DeflateInflater, BombIsDroppedWithinItsBudgetInBoundedMemory) {
  struct Row {
    bool takeover;
    size_t inflated;
    InflateStatus status;
  };
  const Row rows[] = {
      {true, size_t{8} << 20, InflateStatus::kOverflow},
      {true, size_t{256} << 20, InflateStatus::kOverBudget},
      {false, size_t{256} << 20, InflateStatus::kOverflow},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(std::to_string(row.takeover) + " " + std::to_string(row.inflated));
    DeflatePeer server(15, row.takeover);
    const std::string bomb = server.compress_zeros(row.inflated);
    ASSERT_LT(bomb.size(), 300000u);
    DeflateParams params;
    params.server_no_context_takeover = !row.takeover;
    PerMessageDeflate pmd(params);
    std::vector<unsigned char> buf(65536);
    ASSERT_TRUE(pmd.begin_message(buf.data(), buf.size() - 1));
    size_t peak = 0;
    InflateStatus status = InflateStatus::kOk;
    for (size_t at = 0; at < bomb.size() && status == InflateStatus::kOk; at += 16384) {
      status = pmd.feed(
          {reinterpret_cast<const unsigned char *>(bomb.data()) + at, std::min<size_t>(16384, bomb.size() - at)});
      peak = std::max(peak, pmd.zlib_bytes());
    }
    size_t len = 0;
    if (status == InflateStatus::kOk) {
      status = pmd.finish(len);
    }
    EXPECT_EQ(status, row.status);
    EXPECT_LT(peak, 64u * 1024);
    if (row.status == InflateStatus::kOverflow) {
      const std::string next = relay_event(3);
      EXPECT_EQ(inflate_through(pmd, server.compress(next), 4096).text, next);
    }
  }
}

TEST(DeflateDeflater, OutputInflatesWithZlibAndTakeoverFollowsTheParameters) {
  for (bool takeover : {true, false}) {
    DeflateParams params;
    params.client_no_context_takeover = !takeover;
    PerMessageDeflate pmd(params);
    testsupport::InflatePeer server(15, takeover);
    size_t plain = 0;
    size_t wire = 0;
    for (int i = 0; i < 30; ++i) {
      const std::string text = relay_event(i);
      ASSERT_TRUE(pmd.compresses(text.size()));
      std::vector<unsigned char> out(text.size() + 4);
      const long n = pmd.deflate_message({reinterpret_cast<const unsigned char *>(text.data()), text.size()}, out);
      ASSERT_GT(n, 0);
      EXPECT_EQ(server.inflate(std::string(out.begin(), out.begin() + n)), text);
      plain += text.size();
      wire += static_cast<size_t>(n);
    }
    // Relay events share most of their bytes: the window across messages is
    // what takeover buys.
    if (takeover) {
      EXPECT_LT(wire * 4, plain);
    } else {
      EXPECT_LT(wire * 10, plain * 8);
    }
  }
}

// Short and long texts are deflated at different levels; switching between
// them in either order must keep the server's window in step.
TEST(DeflateDeflater, ShortAndLongTextsInTurnInflateInStep) {
  for (bool takeover : {true, false}) {
    SCOPED_TRACE(takeover ? "takeover" : "no takeover");
    DeflateParams params;
    params.client_no_context_takeover = !takeover;
    PerMessageDeflate pmd(params);
    testsupport::InflatePeer server(15, takeover);
    for (int i = 0; i < 12; ++i) {
      std::string text = relay_event(i);
      ASSERT_LT(text.size(), 1000u);
      for (int k = 1; i % 3 == 1 && k < 24; ++k) {
        text += relay_event(i + k);  // a long text: about 3 KB
      }
      std::vector<unsigned char> out(text.size() + 4);
      const long n = pmd.deflate_message({reinterpret_cast<const unsigned char *>(text.data()), text.size()}, out);
      ASSERT_GT(n, 0);
      EXPECT_EQ(server.inflate(std::string(out.begin(), out.begin() + n)), text);
    }
  }
}

TEST(DeflateDeflater, WindowEightAndShortTextsStayUncompressed) {
  DeflateParams eight;
  eight.client_max_window_bits = 8;
  EXPECT_FALSE(PerMessageDeflate(eight).compresses(4000));
  PerMessageDeflate pmd(DeflateParams{});
  EXPECT_FALSE(pmd.compresses(kMinCompressedText - 1));
  EXPECT_TRUE(pmd.compresses(kMinCompressedText));
  EXPECT_EQ(pmd.zlib_bytes(), 0u);  // nothing made before it is needed
  // A text that deflate cannot shrink goes out plainly, and the compressor
  // starts afresh: what it compresses next still inflates on the server's
  // side, whose window never saw the plain text.
  std::string noise(65535, '\0');
  uint32_t x = 12345;
  for (char &c : noise) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  testsupport::InflatePeer server(15, true);
  std::vector<unsigned char> out(noise.size() + 4);
  const std::string first = relay_event(1);
  long n = pmd.deflate_message({reinterpret_cast<const unsigned char *>(first.data()), first.size()}, out);
  ASSERT_GT(n, 0);
  EXPECT_EQ(server.inflate(std::string(out.begin(), out.begin() + n)), first);
  EXPECT_EQ(pmd.deflate_message({reinterpret_cast<const unsigned char *>(noise.data()), noise.size()}, out), -1);
  const std::string next = relay_event(2);
  n = pmd.deflate_message({reinterpret_cast<const unsigned char *>(next.data()), next.size()}, out);
  ASSERT_GT(n, 0);
  EXPECT_LT(static_cast<size_t>(n), next.size());
  EXPECT_EQ(server.inflate(std::string(out.begin(), out.begin() + n)), next);
  EXPECT_LT(pmd.zlib_bytes(), 80u * 1024);  // the deflater the header promises (about 70 KB)
}

}  // namespace
