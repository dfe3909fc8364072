/*
 * Checks the control channel's envelopes as JSON text, then its frames over real sockets: a 4-byte
 * big-endian length followed by the JSON body. The frame tests write into one end and read from
 * the other, and closing the writing end is what lets a reader meet the end of the stream. A frame
 * read answers in two layers: the outer one holds an error, the inner one is empty when the
 * connection ended. Bodies too large for a socket's buffer are written from a second thread, since
 * a lone thread would block before it could read.
 */
#include "core/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tarv::core::ipc {
namespace {

// A connected pair of Unix stream sockets, closed at the end of the test.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    close_a();
    if (b >= 0) ::close(b);
  }
  void close_a() {
    // Resetting to -1 makes a second call harmless: the destructor calls this again after a test
    // has closed the end, and by then the number may belong to another descriptor.
    if (a >= 0) ::close(a);
    a = -1;
  }
};

// Builds the length by hand, highest byte first, so the expected bytes do not come from the code
// under test: 100 gives 00 00 00 64 and 16777217 gives 01 00 00 01.
std::string prefix(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

void send_raw(int fd, std::string_view bytes) {
  // The pieces sent here are about a hundred bytes at most, so they fit the socket's buffer
  // although nobody reads yet. A failed ASSERT leaves only this helper, not the test that called
  // it.
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

TEST(IpcEnvelopeJson, ExactFormAndRoundTrip) {
  IpcEnvelope reply{42, message::Response{response::Success{"ok"}}, std::nullopt};
  EXPECT_EQ(encode_envelope(reply),
            R"({"id":42,"message":{"Response":{"Success":{"message":"ok"}}},"sent_at_ms":null})");
  IpcEnvelope req{7, message::Command{request::ListSpaces{}}, 1700000000000};
  EXPECT_EQ(encode_envelope(req),
            R"({"id":7,"message":{"Command":"ListSpaces"},"sent_at_ms":1700000000000})");
  EXPECT_EQ(encode_envelope({1, message::Ping{}, std::nullopt}),
            R"({"id":1,"message":"Ping","sent_at_ms":null})");
  for (const auto& e : {reply, req}) {
    auto back = decode_envelope(encode_envelope(e));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, e);
  }
}

TEST(IpcEnvelopeJson, DecoderAcceptsAndRefuses) {
  struct Case {
    std::string body;
    bool ok;
    std::string error_part;
  };
  // Accepted rows must all carry id 7, a Ping and no time, because the loop checks those fixed
  // values. Fields may come by name in any order or by position in an array.
  const std::vector<Case> cases = {
      {R"({"id":7,"message":"Ping"})", true, ""},
      {R"( {"message":"Ping","id":7,"other":[1,2]} )", true, ""},
      {R"([7,"Ping"])", true, ""},
      {R"([7,{"Ping":null},null])", true, ""},
      {R"({"message":"Ping"})", false, "missing field `id`"},
      {R"([7])", false, "invalid length 1"},
      {R"({"id":7,"message":"Command"})", false, "expected newtype variant"},
      {R"({"id":7,"message":{"Ping":null}})", true, ""},
      {R"({"id":7,"message":{"Ping":1}})", false, "expected unit variant"},
      {R"({"id":7,"message":"Hello"})", false, "unknown variant `Hello`"},
      {R"({"id":7,"message":"Ping"}x)", false, "parse error"},
      {R"({"id":-1,"message":"Ping"})", false, "expected u64"},
      {R"({"id":7,"id":8,"message":"Ping"})", false, "duplicate field `id`"},
      {R"({"id":7,"message":{"Command":{"ReadFile":{}}}})", false, "missing field `path`"},
      {"", false, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = decode_envelope(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body;
    if (got) {
      EXPECT_EQ(got->id, 7u);
      EXPECT_TRUE(std::holds_alternative<message::Ping>(got->message)) << c.body;
      EXPECT_FALSE(got->sent_at_ms);
    } else {
      EXPECT_EQ(got.error().kind, IpcChannelError::Kind::Serialization);
      EXPECT_NE(got.error().text.find(c.error_part), std::string::npos)
          << c.body << " -> " << got.error().text;
    }
  }
}

TEST(IpcFrames, WrittenFramesReadBackInOrder) {
  SocketPair s;
  ASSERT_GE(s.a, 0);
  IpcEnvelope one{1, message::Command{request::ReadFile{"a"}}, 5};
  IpcEnvelope two{2, message::Shutdown{}, std::nullopt};
  ASSERT_TRUE(write_envelope(s.a, one));
  ASSERT_TRUE(write_envelope(s.a, two));
  // Both frames stay queued after the close, so the first two reads still find them and the third
  // meets the end instead of blocking.
  s.close_a();
  auto r1 = read_frame(s.b);
  auto r2 = read_frame(s.b);
  auto r3 = read_frame(s.b);
  ASSERT_TRUE(r1 && *r1);
  ASSERT_TRUE(r2 && *r2);
  EXPECT_EQ(**r1, one);
  EXPECT_EQ(**r2, two);
  ASSERT_TRUE(r3);
  EXPECT_FALSE(*r3);  // end of the connection at a frame boundary
}

// A frame goes out as one write, so the reader is woken once for it: on a packet socket,
// where each write is a packet of its own, one read takes the prefix and the body together.
TEST(IpcFrames, AFrameIsOneWrite) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  for (const std::string& body : {std::string("{}"), std::string(3000, 'x')}) {
    ASSERT_TRUE(write_frame(fds[0], body));
    // Larger than the biggest packet, 3004 bytes: on this socket type a short buffer would cut the
    // packet and lose its rest.
    std::string got(8192, '\0');
    ssize_t n = ::recv(fds[1], got.data(), got.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(4 + body.size()));
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, prefix(static_cast<std::uint32_t>(body.size())) + body);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(IpcFrames, FrameErrors) {
  struct Case {
    std::string bytes;
    std::optional<IpcChannelError> error;  // nullopt: end of connection
  };
  // Two bytes are only half a prefix and count as an ended connection, not an error. 16777217 is
  // one above the 16 MiB limit, and the all-ones length shows that it is read as unsigned.
  const std::vector<Case> cases = {
      {std::string("\0\0", 2), std::nullopt},
      {prefix(16777217), IpcChannelError::protocol("Message too large: 16777217 bytes")},
      {prefix(0xFFFFFFFF) + "xx", IpcChannelError::protocol("Message too large: 4294967295 bytes")},
      {prefix(100) + std::string(40, ' '),
       IpcChannelError::protocol("Truncated message: declared 100 bytes, received 40")},
  };
  for (const auto& c : cases) {
    SocketPair s;
    send_raw(s.a, c.bytes);
    s.close_a();
    auto got = read_frame(s.b);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_FALSE(*got);
    }
  }
  SocketPair s;
  // Length zero is within the limit, so the frame is read and its empty body then fails in the
  // JSON decoder, hence Serialization and not a protocol error.
  send_raw(s.a, prefix(0));
  auto empty = read_frame(s.b);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, IpcChannelError::Kind::Serialization);
}

TEST(IpcFrames, LargestBodyIsReadAndOneMoreIsNot) {
  // A body of exactly the limit is read in full and handed to the decoder (which refuses it
  // at once, keeping the test quick); one byte more is refused before any body byte is read.
  std::string body(kMaxFrameBody, 'x');
  SocketPair s;
  std::thread writer([&] {
    (void)write_frame(s.a, body);
    (void)write_frame(s.a, body + "x");
  });
  auto got = read_frame(s.b);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, IpcChannelError::Kind::Serialization) << got.error().display();
  // This read finds the second prefix only because the first took its whole body off the stream,
  // although decoding it failed.
  auto over = read_frame(s.b);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "Protocol error: Message too large: 16777217 bytes");
  ::shutdown(s.b, SHUT_RDWR);  // the writer may be blocked on the unread body
  writer.join();
}

TEST(IpcFrames, LargeValidFrameReadsBack) {
  IpcEnvelope big{3, message::Response{response::FileContent{std::string(1 << 20, 'y')}},
                  std::nullopt};
  SocketPair s;
  std::thread writer([&] { (void)write_envelope(s.a, big); });
  auto got = read_frame(s.b);
  // Joined after the read: the writer cannot finish a body larger than the socket's buffer until
  // someone drains it.
  writer.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, big);
}

}  // namespace
}  // namespace tarv::core::ipc
