/*
 * Checks message framing as bytes on a stream: a four-byte big-endian length, then that many bytes
 * of encoded message. Two stream doubles implement the same sink and source interfaces. The
 * in-memory one gives exact control over where a stream fails and how much was consumed, while the
 * socket one exercises partial transfers between two threads. The tests write frames through one
 * of them and read them back, or feed hand-written bytes to the reader, then compare contents and
 * exact error texts. The size limit is tested on sending, on receiving and in the message shown
 * for oversized content.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "protocol/message.h"
#include "protocol/wire_bytes.h"

namespace tarv::protocol {
namespace {

using test::hx;
using test::operator+;
using test::Wire;
using M = SyncMessage;

// One direction of a stream held in memory. Writes can be made to fail after a number of
// calls; reads fail once the written bytes run out, as a stream the peer finished does.
class MemoryStream : public ByteSink, public ByteSource {
 public:
  // Writes append to the same buffer that reads consume, so one object can take frames and give
  // them back in order. Passing initial bytes plays a peer that sent exactly those and then
  // stopped.
  explicit MemoryStream(Wire initial = {}) : data_(std::move(initial)) {}

  // The budget counts calls, not bytes, and a refused call stores nothing. A budget of 1 therefore
  // lets the length through and fails the body, since the two are written separately. A negative
  // budget skips both checks.
  Status write_all(std::span<const std::uint8_t> bytes) override {
    if (writes_left_ == 0) return fail("connection lost");
    if (writes_left_ > 0) --writes_left_;
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return {};
  }
  // A short read consumes what was left and leaves the buffer untouched. The call is counted even
  // when it fails. The subtraction cannot wrap, because read_at_ never passes the end of the data.
  Status read_exact(std::span<std::uint8_t> buffer) override {
    ++reads_;
    if (data_.size() - read_at_ < buffer.size()) {
      read_at_ = data_.size();
      return fail("stream finished early");
    }
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(read_at_), buffer.size(),
                buffer.begin());
    read_at_ += buffer.size();
    return {};
  }

  void fail_writes_after(int calls) { writes_left_ = calls; }
  const Wire& data() const { return data_; }
  std::size_t unread() const { return data_.size() - read_at_; }
  int reads() const { return reads_; }

 private:
  Wire data_;
  std::size_t read_at_ = 0;
  int writes_left_ = -1;  // -1: never fail
  int reads_ = 0;
};

TEST(Frame, LengthPrefixThenBodyFramesBackToBack) {
  MemoryStream stream;
  const Wire first = M(M::GuestHello{}).encode();
  const Wire second = M(M::FolderCreated{"n/"}).encode("sp");
  ASSERT_TRUE(write_message(stream, first));
  ASSERT_TRUE(write_message(stream, second));
  ASSERT_TRUE(write_message(stream, Wire{}));
  // The second body is 26 bytes, hence 0x1a in its prefix. An empty body is still a frame: four
  // zero bytes with nothing after them.
  EXPECT_EQ(stream.data(), hx("00000005") + first + hx("0000001a") + second + hx("00000000"));

  auto a = read_message(stream);
  auto b = read_message(stream);
  auto c = read_message(stream);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, first);
  EXPECT_EQ(*b, second);
  EXPECT_TRUE(c->empty());
  EXPECT_EQ(decode_envelope(*c).error(), "Empty data");
  EXPECT_EQ(read_message(stream).error(), "Failed to read message length: stream finished early");
}

TEST(Frame, BodyOfExactlyTheLimitTravelsAndOneMoreByteIsRefused) {
  Wire body(MAX_MESSAGE_BYTES + 1);
  // The marks sit on the first and last byte of the largest allowed body, so a shifted or
  // truncated copy would not compare equal. The extra byte after them is dropped by pop_back()
  // below.
  body[0] = 0x11;
  body[MAX_MESSAGE_BYTES - 1] = 0x22;
  MemoryStream stream;
  auto refused = write_message(stream, body);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Refusing to send a 67108865-byte message; a peer accepts at most 67108864");
  // The refusal must come before the prefix is written; a length without its body would make the
  // reader take later frames for that body.
  EXPECT_TRUE(stream.data().empty());

  body.pop_back();
  ASSERT_TRUE(write_message(stream, body));
  auto back = read_message(stream);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->size(), MAX_MESSAGE_BYTES);
  EXPECT_TRUE(*back == body);
}

TEST(Frame, OversizedDeclaredLengthIsRefusedWithoutReadingTheBody) {
  // 0x04000001 is 67108865, one above the limit. One read call and 64 bytes left over show that
  // only the prefix was consumed.
  MemoryStream stream(hx("04000001") + Wire(64, 0));
  auto result = read_message(stream);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Message too large: 67108865 bytes");
  EXPECT_EQ(stream.reads(), 1);
  EXPECT_EQ(stream.unread(), 64u);

  MemoryStream worst(hx("ffffffff"));
  EXPECT_EQ(read_message(worst).error(), "Message too large: 4294967295 bytes");
}

TEST(Frame, StreamFailuresNameTheStepThatFailed) {
  struct Case {
    const char* name;
    Wire incoming;
    std::string error;
  };
  const Case reads[] = {
      {"closed between frames", {}, "Failed to read message length: stream finished early"},
      {"closed inside the length", hx("0000"),
       "Failed to read message length: stream finished early"},
      {"closed inside the body", hx("00000005 1100"),
       "Failed to read message body: stream finished early"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(c.name);
    MemoryStream stream(c.incoming);
    EXPECT_EQ(read_message(stream).error(), c.error);
  }

  const Wire body = M(M::GuestHello{}).encode();
  MemoryStream no_length;
  no_length.fail_writes_after(0);
  EXPECT_EQ(write_message(no_length, body).error(),
            "Failed to write message length: connection lost");
  MemoryStream no_body;
  no_body.fail_writes_after(1);
  EXPECT_EQ(write_message(no_body, body).error(), "Failed to write message body: connection lost");
}

TEST(Frame, HeaderHelpersForAsynchronousTransports) {
  EXPECT_EQ(*frame_header(0x01020304), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(*frame_header(MAX_MESSAGE_BYTES), (std::array<std::uint8_t, 4>{4, 0, 0, 0}));
  // 2^40 does not fit the four-byte prefix. Cut to 32 bits it would become 0 and pass for an empty
  // frame.
  EXPECT_FALSE(frame_header(std::size_t{1} << 40));
  const std::array<std::uint8_t, 4> limit{4, 0, 0, 0};
  EXPECT_EQ(*frame_body_length(limit), MAX_MESSAGE_BYTES);
}

// One end of a connected stream socket: reads and writes come back short, as on a network.
class SocketEnd : public ByteSink, public ByteSource {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override { close_now(); }
  SocketEnd(const SocketEnd&) = delete;
  SocketEnd& operator=(const SocketEnd&) = delete;

  // write() may take only part of the bytes, so the span shrinks by what was accepted until
  // nothing is left. A call interrupted by a signal is repeated with the same span.
  Status write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status read_exact(std::span<std::uint8_t> buffer) override {
    while (!buffer.empty()) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(std::strerror(errno));
      // The loop asks for at least one byte, so 0 can only mean end of stream. Without this check
      // the span would never shrink and the loop would not end.
      if (n == 0) return fail("the peer closed the stream");
      buffer = buffer.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  void close_now() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second call harmless: the destructor after an explicit
    // close must not close a number the system may have reused.
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(Frame, FramesCrossARealSocketIntactAndItsCloseEndsTheReader) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  SocketEnd reader(fds[0]);
  SocketEnd writer(fds[1]);

  Wire content(3 << 20);  // well beyond the socket's buffer, so both sides go short
  // The period 251 does not divide power-of-two block sizes, so a lost or repeated block shows up:
  // after 4096 bytes the pattern stands at 80, not 0.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<SyncMessage> sent = {
      M::GuestHello{},
      M::FileCreated{"big.bin", content, "id", std::nullopt},
      M::Delta{"a.md", {1, 2, 3}, std::nullopt},
  };
  // Writing needs its own thread: the large frame does not fit the socket's buffer, so a writer on
  // the reading thread would block before any read began.
  std::thread peer([&] {
    for (const SyncMessage& m : sent) {
      if (!write_message(writer, m.encode("space"))) break;
    }
    // This close gives the last read below its end of stream. The destructor would come too late,
    // as it runs only after that read and the join.
    writer.close_now();
  });
  for (const SyncMessage& expected : sent) {
    auto body = read_message(reader);
    ASSERT_TRUE(body) << body.error();
    auto decoded = decode_envelope(*body);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->message, expected);
    EXPECT_EQ(decoded->space_id, "space");
  }
  EXPECT_EQ(read_message(reader).error(),
            "Failed to read message length: the peer closed the stream");
  peer.join();
}

TEST(Frame, OversizeReasonRoundsUpToWholeMebibytes) {
  EXPECT_FALSE(oversize_reason(0));
  EXPECT_FALSE(oversize_reason(MAX_MESSAGE_BYTES));
  // One byte over the limit rounds up to 65; rounding down would claim that 64 MB exceeds a limit
  // of 64 MB. Exactly 65 × 1048576 bytes stays 65, and one more byte gives 66.
  EXPECT_EQ(oversize_reason(MAX_MESSAGE_BYTES + 1),
            "65 MB is more than can be sent at once (the limit is 64 MB)");
  EXPECT_EQ(oversize_reason(std::size_t{65} * 1'048'576),
            "65 MB is more than can be sent at once (the limit is 64 MB)");
  EXPECT_EQ(oversize_reason(std::size_t{65} * 1'048'576 + 1),
            "66 MB is more than can be sent at once (the limit is 64 MB)");
}

}  // namespace
}  // namespace tarv::protocol
