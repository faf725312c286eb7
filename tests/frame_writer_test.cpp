// Frames the client writes: sizes, bytes, masking, states, the SEND line.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/client_helpers.h"

namespace {

using namespace testsupport;

// Each test scripts a local server, connects a real client to it, makes calls through the C API
// and then compares what the server collected. The handle is closed before the wait on the server,
// so the close frame is among the frames read back, and every expected count has to allow for it.
// Tests that record or inspect log lines install a process-wide callback and take it out again
// before they end.
TEST(FrameWriter, TextFrameSizesAndHeaders) {
  struct Row {
    size_t len;
    size_t frame_bytes;  // 0: refused
    std::string header;  // bytes before the key
  };
  // The second header byte is the mask bit 0x80 plus the length: 125 gives 0xFD, while 126 gives
  // 0xFE followed by two big-endian length bytes. The mask key adds four bytes, so 125 makes 2 + 4
  // + 125 = 131 and 126 makes 4 + 4 + 126 = 134. The header with a zero byte needs an explicit
  // length, or the string would end there.
  const Row rows[] = {
      {0, 6, "\x81\x80"},
      {125, 131, "\x81\xFD"},
      {126, 134, std::string("\x81\xFE\x00\x7E", 4)},
      {65535, 65543, "\x81\xFE\xFF\xFF"},
      {65536, 0, ""},
  };
  ScriptedServer server({accept_handshake(), read_frames(4)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  start_log_recording();
  for (const Row &row : rows) {
    std::string text(row.len, 'a');
    for (size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>('a' + i % 26);
    }
    const std::string before = text;
    EXPECT_EQ(nostr_ws_send_text(c.get(), text.c_str()), row.frame_bytes ? 0 : -1) << row.len;
    // Masking changes the payload bytes, so it must not be done in the caller's buffer.
    EXPECT_EQ(text, before);
  }
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 4u + 1);  // and the close frame
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].raw.size(), rows[i].frame_bytes);
    EXPECT_EQ(frames[i].raw.substr(0, rows[i].header.size()), rows[i].header);
    EXPECT_TRUE(frames[i].masked && frames[i].fin);
    EXPECT_EQ(frames[i].payload.size(), rows[i].len);
    for (size_t j = 0; j < frames[i].payload.size(); ++j) {
      ASSERT_EQ(frames[i].payload[j], static_cast<char>('a' + j % 26)) << "frame " << i << " byte " << j;
    }
  }
  // Empty and refused texts are not logged; the others are, before sending.
  ASSERT_EQ(recorded_log().size(), 3u);
  // Entry 0 belongs to the 125-byte text, because the empty text before it left no entry.
  const std::string prefix = "5|websocket|SEND 127.0.0.1:" + std::to_string(server.port()) + ": abcde";
  EXPECT_EQ(recorded_log()[0].substr(0, prefix.size()), prefix);
  nostr_set_log_callback(nullptr, nullptr);
}

TEST(FrameWriter, MaskKeysDifferAndTextStopsAtNul) {
  ScriptedServer server({accept_handshake(), read_frames(64)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  for (int i = 0; i < 63; ++i) {
    ASSERT_EQ(nostr_ws_send_text(c.get(), "same text"), 0);
  }
  // The literal holds five characters, but this call takes no length and so ends the text at the
  // first NUL.
  ASSERT_EQ(nostr_ws_send_text(c.get(), "ab\0cd"), 0);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 65u);
  // With the close frame gone, back() is the "ab" frame and 64 keys remain to compare.
  frames.pop_back();  // the close frame
  std::set<std::string> keys;
  for (const auto &f : frames) {
    keys.insert(std::string(f.mask_key.begin(), f.mask_key.end()));
  }
  // Random keys may repeat, so a few duplicates among the 64 are tolerated; a fixed key would
  // leave a set of one.
  EXPECT_GT(keys.size(), 60u);
  EXPECT_EQ(frames.back().payload, "ab");
}

// The pointer-and-length send: every length form, bytes after a NUL, and
// the limit, which refuses before anything is written or logged.
TEST(FrameWriter, SendTextNLengthFormsAndLimit) {
  struct Row {
    size_t len;
    std::string header;  // bytes before the key
  };
  // From 65536 on, the length byte is 0xFF and eight big-endian bytes follow: 300000 is 0x0493E0,
  // hence the ending 04 93 E0.
  const Row rows[] = {
      {0, "\x81\x80"},
      {65535, "\x81\xFE\xFF\xFF"},
      {65536, std::string("\x81\xFF\0\0\0\0\0\x01\0\0", 10)},
      {300000, std::string("\x81\xFF\0\0\0\0\0\x04\x93\xE0", 10)},
  };
  ScriptedServer server({accept_handshake(), read_frames(std::size(rows) + 1)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  start_log_recording();
  std::vector<std::string> texts;
  for (const Row &row : rows) {
    std::string text(row.len, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
      // NULs land at offsets 3, 10, 17 and so on, so a send that measured the text itself would
      // stop after three bytes.
      text[i] = static_cast<char>(i % 7 == 3 ? '\0' : 'a' + i % 26);
    }
    EXPECT_EQ(nostr_ws_send_text_n(c.get(), text.data(), text.size()), 0) << row.len;
    texts.push_back(text);
  }
  EXPECT_EQ(nostr_ws_send_text_n(c.get(), "ab\0cd", 5), 0);
  texts.emplace_back("ab\0cd", 5);
  const std::string too_long(NOSTR_WS_MAX_MESSAGE_BYTES + 1, 'x');
  EXPECT_EQ(nostr_ws_send_text_n(c.get(), too_long.data(), too_long.size()), -1);
  EXPECT_EQ(nostr_ws_send_text_n(c.get(), nullptr, 1), -1);
  EXPECT_EQ(nostr_ws_send_text_n(nullptr, "x", 1), -1);
  // The limit of the NUL-terminated call stays where it was.
  EXPECT_EQ(nostr_ws_send_text(c.get(), std::string(NOSTR_WS_MAX_TEXT_BYTES + 1, 'y').c_str()), -1);
  // Read after the refused calls, so a line logged for one of them would raise the count.
  const size_t logged = recorded_log().size();
  nostr_set_log_callback(nullptr, nullptr);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), texts.size() + 1);  // and the close frame
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(frames[i].raw.substr(0, rows[i].header.size()), rows[i].header) << rows[i].len;
    EXPECT_EQ(frames[i].raw.size(), rows[i].header.size() + 4 + rows[i].len);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_TRUE(frames[i].fin && frames[i].masked && frames[i].opcode == kText);
    EXPECT_TRUE(frames[i].payload == texts[i]) << "frame " << i;
  }
  EXPECT_EQ(logged, texts.size() - 1) << "the empty text is not logged, refused ones neither";
}

TEST(FrameWriter, PingAndCloseFrames) {
  ScriptedServer server({accept_handshake(), read_frames(2)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(nostr_ws_ping(c.get()), 0);
  // The close call takes over the handle, so it is released first; otherwise the wrapper would
  // close it a second time.
  EXPECT_EQ(nostr_ws_close(c.release()), 0);
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].raw.size(), 10u);
  EXPECT_EQ(frames[0].raw.substr(0, 2), "\x89\x84");
  EXPECT_EQ(frames[0].payload, "ping");
  // Two header bytes and the key: the close frame carries no status code.
  EXPECT_EQ(frames[1].raw.size(), 6u);
  EXPECT_EQ(frames[1].raw.substr(0, 2), "\x88\x80");
}

TEST(FrameWriter, NothingIsWrittenInClosingState) {
  ScriptedServer server({accept_handshake(frame(kClose, "")), read_until_eof()});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  // The server's close frame follows its handshake, and receiving it returns 0 and moves the
  // client to the closing state.
  ASSERT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), 0);
  EXPECT_EQ(nostr_ws_get_state(c.get()), NOSTR_WS_CLOSING);
  EXPECT_EQ(nostr_ws_send_text(c.get(), "x"), -1);
  EXPECT_EQ(nostr_ws_ping(c.get()), -1);
  EXPECT_EQ(nostr_ws_send_text(c.get(), nullptr), -1);
  EXPECT_EQ(nostr_ws_set_timeout(c.get(), 0), 0);
  EXPECT_EQ(nostr_ws_set_timeout(c.get(), -5), 0);
  EXPECT_EQ(nostr_ws_close(c.release()), 0);  // no close frame from state 2
  ASSERT_TRUE(server.wait_done());
  EXPECT_TRUE(server.client_frames().empty());
  // Comparing raw byte counts also catches a partial frame, which the list of parsed frames might
  // not show.
  EXPECT_EQ(server.received().size(), server.request().size());
}

TEST(FrameWriter, FailedSendIsLoggedAndKeepsState) {
  ScriptedServer server({accept_handshake(), reset()});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  char buf[16];
  // Receiving first makes sure the reset has arrived; a send before that could still succeed into
  // the socket buffer.
  EXPECT_EQ(nostr_ws_receive(c.get(), buf, sizeof buf, 2000), -1);  // the reset
  start_log_recording();
  EXPECT_EQ(nostr_ws_send_text(c.get(), "abc"), -1);  // EPIPE, never SIGPIPE
  EXPECT_EQ(nostr_ws_get_state(c.get()), NOSTR_WS_CONNECTED);
  // The line is reported before the write, so a send that fails still leaves one.
  ASSERT_EQ(recorded_log().size(), 1u);
  EXPECT_EQ(recorded_log()[0], "5|websocket|SEND 127.0.0.1:" + std::to_string(server.port()) + ": abc");
  nostr_set_log_callback(nullptr, nullptr);
}

// A log callback may send on the handle whose send it is told of: its frame
// goes out whole, before the one being logged, and both arrive intact. (The
// SEND line used to be reported after the frame was built in the handle's
// buffer, so the inner send overwrote the outer frame.)
TEST(FrameWriter, CallbackMaySendOnTheSameHandle) {
  ScriptedServer server({accept_handshake(), read_frames(3)});
  Client c = connect_to(server);
  ASSERT_TRUE(c);
  struct Sender {
    nostr_ws_client_t *client;
    // Starts at a value the send does not return, so a callback that never fired cannot pass for
    // success.
    int inner_result = 1;
  } sender{c.get()};
  const std::string outer(300, 'o');
  nostr_set_log_level(1);
  nostr_set_log_callback(
      [](int, const char *, const char *message, void *user_data) {
        auto *s = static_cast<Sender *>(user_data);
        // Only the outer text matches; the SEND line of "inner" does not, which stops the callback
        // from recursing without end.
        if (std::string_view(message).ends_with(": " + std::string(300, 'o'))) {
          s->inner_result = nostr_ws_send_text(s->client, "inner");
        }
      },
      &sender);
  EXPECT_EQ(nostr_ws_send_text(c.get(), outer.c_str()), 0);
  nostr_set_log_callback(nullptr, nullptr);
  EXPECT_EQ(sender.inner_result, 0);
  c.reset();
  ASSERT_TRUE(server.wait_done());
  const auto frames = server.client_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, "inner");
  EXPECT_EQ(frames[1].payload, outer);
  EXPECT_EQ(frames[2].opcode, kClose);
}

}  // namespace
