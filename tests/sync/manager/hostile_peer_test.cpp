// A peer that is not paired sends what a sound peer never would on the PIN stream. It gets
// nothing back, no prompt reaches the user, nothing is trusted, and later peers still pair.
#include <gtest/gtest.h>

#include "sync/manager/device.h"
#include "sync/manager/peer_session/pin.h"
#include "sync/manager/session_io.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;
using protocol::SyncMessage;
using Bytes = std::vector<std::uint8_t>;

// Prefixes the body with its length in four bytes, high byte first. `declared` replaces the real
// size in that prefix and leaves the body alone, so a frame can claim more than it carries. A body
// of 4000 bytes without `declared` gets the prefix 00 00 0F A0.
Bytes frame(const Bytes& body, std::optional<std::uint32_t> declared = std::nullopt) {
  const std::uint32_t n = declared ? *declared : static_cast<std::uint32_t>(body.size());
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// One row of the table: `bytes` goes onto the stream exactly as it stands, length prefix included.
// An empty `bytes` marks a row whose content depends on the dialling peer's id and is built in the
// test's loop.
struct HostileCase {
  const char* name;
  Bytes bytes;
};

std::vector<HostileCase> hostile_cases() {
  const Bytes challenge = SyncMessage(SyncMessage::PinChallenge{}).encode();
  Bytes big(4000, 0x05);
  Bytes truncated = frame(challenge);
  // Four bytes of length and eight of what follows it. The length was computed before the cut and
  // still declares the full challenge.
  truncated.resize(12);
  return {
      {"declares 64 MiB", frame({0x05, 0, 0, 0, 32}, protocol::MAX_MESSAGE_BYTES)},
      {"declares more than the frame limit", frame({0x05}, 0xFFFFFFFFu)},
      {"a frame above the limit for unpaired peers", frame(big)},
      {"a truncated length", {0x00, 0x00}},
      {"a truncated body", truncated},
      {"an empty frame", frame({})},
      {"a PIN response before any challenge", frame(SyncMessage(SyncMessage::PinResponse{true}).encode())},
      {"a space hello instead of pairing",
       frame(SyncMessage(SyncMessage::SpaceHello{"s", "n", 1, 1, {}, {}}).encode())},
      {"a guest hello instead of pairing", frame(SyncMessage(SyncMessage::GuestHello{}).encode())},
      {"a challenge with a wrong hash", frame(challenge)},
      {"garbage", frame(Bytes(37, 0xEE))},
      {"a sound challenge padded past the limit for unpaired peers", {}},  // built per peer below
  };
}

TEST(HostilePeer, GetsNothingBeforePairingAndLaterPeersStillPair) {
  async::Runtime rt{2, 2};
  auto book = std::make_shared<quic::StaticAddressLookup>();
  // One receiver serves every row, so a prompt, a pending PIN or a session left by an earlier row
  // would show up in the checks of a later one.
  Device b(rt, book);
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.name);
    // A new endpoint per row means a new id, so no row meets the receiver as a peer it has already
    // seen.
    quic::Endpoint raw = bind_endpoint(rt, book);
    Bytes bytes = c.bytes;
    // The "empty frame" row does not land here: it still has its four zero length bytes.
    if (bytes.empty()) {
      // Right PIN, so a peer without the limit would answer; the envelope makes it too big.
      const auto pin = peer_session::derive_pairing_pin(kDefaultPairingKey, raw.id().to_string(), b.id());
      const SyncMessage challenge = SyncMessage::PinChallenge{peer_session::hash_pin(pin)};
      // The text put in the envelope is twice the limit by itself, so the frame is too big
      // whatever value the limit has.
      bytes = frame(challenge.encode(std::string(2 * session_io::kUntrustedMessageLimit, 's')));
    }
    const Bytes received = rt.block_on([](quic::Endpoint ep, quic::EndpointId target, Bytes bytes)
                                           -> asio::awaitable<Bytes> {
      auto dial = ep.connect(target, kSyncAlpn);
      auto connection = co_await std::move(dial);
      if (!connection) throw std::runtime_error(connection.error());
      auto open = connection->open_bi();
      auto stream = co_await std::move(open);
      if (!stream) throw std::runtime_error(stream.error());
      // The results of the write and the finish are dropped, because a receiver that refuses early
      // may close while bytes are still being sent. That is a refusal and must not fail the test.
      auto write = stream->send.write_all(bytes);
      (void)co_await std::move(write);
      // Ending the send side lets the receiver see the end of the stream in the truncated rows,
      // rather than wait for the missing bytes.
      auto finish = stream->send.finish();
      (void)co_await std::move(finish);
      // Whatever comes back, until the peer closes or 3 s pass.
      Bytes got;
      for (int i = 0; i < 64; ++i) {
        auto read = async::with_timeout(stream->recv.read_some(4096), std::chrono::seconds(3));
        auto chunk = co_await std::move(read);
        // Stops on a timeout (no `chunk`), on a read error (`*chunk` holds none) or on an empty
        // chunk. What arrived before that is kept and returned.
        if (!chunk || !*chunk || (*chunk)->empty()) break;
        got.insert(got.end(), (*chunk)->begin(), (*chunk)->end());
      }
      co_return got;
    }(raw, b.key(), bytes));
    EXPECT_TRUE(received.empty()) << received.size() << " bytes came back";
    EXPECT_EQ(b.sink().count("sync-pin-verify"), 0u);
    EXPECT_EQ(b.pending_pins(), 0u);
    EXPECT_EQ(b.sessions(), 0u);
    raw.close();
  }
  // Asked once after the loop: trust gained in any row would still be in the set.
  EXPECT_TRUE(rt.block_on([](SharedManager m) -> asio::awaitable<bool> {
    auto op = m->trusted.with([](auto& s) { return s.empty(); });
    co_return co_await std::move(op);
  }(b.manager())));
  // Still empty here, so the single call awaited below can come only from the honest pairing.
  EXPECT_TRUE(b.file_sync().calls().empty());

  Device a(rt, book);
  a.discover(b);
  ASSERT_TRUE(a.connect(b));
  // Polled, since the two ends record trust and start syncing in their own time after `connect`
  // returns.
  ASSERT_TRUE(eventually([&] { return a.trusts(b) && b.trusts(a) && b.file_sync().calls().size() == 1; }));
}

TEST(HostilePeer, ReaderRefusesALengthAboveItsLimitBeforeReadingTheBody) {
  // The limit applies to the declared length: the body is never awaited.
  async::Runtime rt{2, 2};
  auto book = std::make_shared<quic::StaticAddressLookup>();
  quic::Endpoint server = bind_endpoint(rt, book);
  quic::Endpoint client = bind_endpoint(rt, book);
  book->add(server.addr());
  const std::string error = rt.block_on([](quic::Endpoint server, quic::Endpoint client) -> asio::awaitable<std::string> {
    auto dial = client.connect(server.id(), kSyncAlpn);
    auto connection = co_await std::move(dial);
    auto open = connection->open_bi();
    auto stream = co_await std::move(open);
    // Four header bytes, one above the limit, with no body and no finish. A reader that waited for
    // the body would run into the timeout below and give "timed out".
    const Bytes header = frame({}, session_io::kUntrustedMessageLimit + 1);
    auto write = stream->send.write_all(header);
    (void)co_await std::move(write);
    // Accepting comes after the write because opening a QUIC stream sends nothing by itself:
    // `accept_bi` has a stream to return once its first bytes arrive.
    auto accept = server.accept();
    auto incoming = co_await std::move(accept);
    auto accept_bi = incoming->accept_bi();
    auto theirs = co_await std::move(accept_bi);
    auto read = async::with_timeout(session_io::read_message(theirs->recv, session_io::kUntrustedMessageLimit),
                                    std::chrono::seconds(3));
    auto result = co_await std::move(read);
    // The outer result is empty when the time ran out. The inner one holds a message or the
    // reader's error.
    if (!result) co_return "timed out";
    co_return *result ? "read a message" : result->error();
  }(server, client));
  EXPECT_EQ(error, "Message too large: " + std::to_string(session_io::kUntrustedMessageLimit + 1) + " bytes");
}

}  // namespace
}  // namespace tarv::sync::manager
