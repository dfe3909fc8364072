// PIN pairing between two real endpoints on 127.0.0.1, each with its own data directory.
#include <gtest/gtest.h>

#include "sync/manager/helpers/trusted_peers.h"
#include "sync/manager/peer_session/pin.h"
#include "sync/manager/device.h"
#include "sync/manager/session_io.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;
using peer_session::derive_pairing_pin;

// PIN pairing is checked from the bare derivation up to full dials between devices. The first
// tests call the derivation and the key setting directly; the fixture tests let a device discover
// its peer, connect to it, and have each sink answer the PIN prompt as scripted. Results are read
// from the trust held in memory, the trust stored in the data directory, the pending PIN answers
// and the recorded file_sync calls. The acceptor finishes on its own time after the dialler's call
// returns, so checks on its side poll with `eventually`.
std::set<std::string> stored_trust(const Device& d) { return helpers::load_trusted_peers(d.data_dir()); }

TEST(PairingPin, SameOnBothSidesSixDigitsAndKeyed) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string pin = derive_pairing_pin(kDefaultPairingKey, a, b);
  EXPECT_EQ(pin.size(), 6u);
  // Each side puts its own id first, so the derivation must not depend on the order of the ids.
  EXPECT_EQ(pin, derive_pairing_pin(kDefaultPairingKey, b, a));
  EXPECT_NE(derive_pairing_pin("another-key", a, b), pin) << "the pairing key is an input";
  // Leading zeros are kept: some pair of ids gives a PIN below 100000.
  bool found = false;
  // The ids are fixed, so each run walks the same sequence. If the digits are evenly spread, about
  // one PIN in ten starts with a zero, and 2000 tries are ample.
  for (int i = 0; i < 2000 && !found; ++i) {
    const std::string p = derive_pairing_pin(kDefaultPairingKey, a, std::to_string(i));
    // Checked before p[0] is read; a PIN formatted as a bare number would come out with five
    // digits or fewer here.
    ASSERT_EQ(p.size(), 6u) << p;
    found = p[0] == '0';
  }
  EXPECT_TRUE(found);
}

TEST(PairingPin, KeyIsASettingWithTheBuiltInDefault) {
  ::unsetenv("TARV_PAIRING_KEY");
  // The variable is cleared first because the test process may have inherited one from its
  // environment.
  EXPECT_EQ(pairing_key_setting(), kDefaultPairingKey);
  EXPECT_EQ(std::string(kDefaultPairingKey).size(), 11u);
  ::setenv("TARV_PAIRING_KEY", "site-key-42", 1);
  // The same process got the default a moment ago, so the setting is read on each call and not
  // cached. The variable is removed again afterwards because the environment is shared with later
  // tests.
  EXPECT_EQ(pairing_key_setting(), "site-key-42");
  ::unsetenv("TARV_PAIRING_KEY");
  EXPECT_EQ(SessionSettings{}.pairing_key, kDefaultPairingKey);
}

// Each test gets its own runtime and address book; devices are locals of the test body and go away
// before both.
class Pairing : public ::testing::Test {
 protected:
  async::Runtime rt{2, 2};
  std::shared_ptr<quic::StaticAddressLookup> book = std::make_shared<quic::StaticAddressLookup>();
};

// Keys for two devices whose PIN begins with a zero.
std::pair<quic::SecretKey, quic::SecretKey> keys_with_leading_zero_pin() {
  auto a = quic::SecretKey::generate();
  // One key stays fixed while the other is drawn anew. With one PIN in ten starting with a zero,
  // 1000 misses in a row have a chance of about 0.9^1000, which is practically nil.
  for (int i = 0; i < 1000; ++i) {
    auto b = quic::SecretKey::generate();
    const auto pin = derive_pairing_pin(kDefaultPairingKey, a.public_key().to_string(), b.public_key().to_string());
    if (pin[0] == '0') return {a, b};
  }
  // Throwing keeps a caller from going on with a pair that would not exercise the leading zero.
  throw std::runtime_error("no key pair with a leading-zero PIN in 1000 tries");
}

TEST_F(Pairing, BothYesTrustsBothWaysWithOnePinAndASecondDialSkipsIt) {
  auto [ka, kb] = keys_with_leading_zero_pin();
  Device a(rt, book, {.key = ka});
  Device b(rt, book, {.key = kb});
  // One direction is enough: the dialler needs to know its peer, while the acceptor learns of the
  // dialler from the incoming connection.
  a.discover(b);
  ASSERT_TRUE(a.connect(b)) << "dial with PIN";

  // The dial can return before the acceptor has recorded its trust, so both sides are polled.
  ASSERT_TRUE(eventually([&] { return a.trusts(b) && b.trusts(a); }));
  const auto shown_a = a.sink().payloads_of("sync-pin-verify");
  const auto shown_b = b.sink().payloads_of("sync-pin-verify");
  ASSERT_EQ(shown_a.size(), 1u);
  ASSERT_EQ(shown_b.size(), 1u);
  const std::string pin = shown_a[0]["pin"].get<std::string>();
  EXPECT_EQ(pin, shown_b[0]["pin"].get<std::string>());
  EXPECT_EQ(pin.size(), 6u);
  // Shows that the PIN stays text all the way to the user: as a number, "012345" would turn into
  // 12345 and the two people would compare five digits.
  EXPECT_EQ(pin[0], '0');
  EXPECT_EQ(shown_a[0]["peer_id"], b.id());
  EXPECT_EQ(shown_a[0]["short_name"], b.id().substr(0, 8));
  // Read back from the data directory, since trust held in memory alone would be lost on a
  // restart.
  EXPECT_EQ(stored_trust(a), std::set<std::string>{b.id()});
  EXPECT_EQ(stored_trust(b), std::set<std::string>{a.id()});
  // The first sync must be finished on both sides before the second dial, or the count of two
  // below could not be tied to that dial.
  ASSERT_TRUE(eventually([&] { return a.file_sync().calls().size() == 1 && b.file_sync().calls().size() == 1; }));

  ASSERT_TRUE(a.connect(b)) << "second dial";
  ASSERT_TRUE(eventually([&] { return a.file_sync().calls().size() == 2 && b.file_sync().calls().size() == 2; }));
  // Still one prompt each after two dials: the second one went through on the stored trust.
  EXPECT_EQ(a.sink().count("sync-pin-verify"), 1u);
  EXPECT_EQ(b.sink().count("sync-pin-verify"), 1u);
}

// One scripted pair of answers. Ignore stands for a user who never reacts, so that side runs into
// its time-out.
struct RefusalCase {
  const char* name;
  Answer dialler;
  Answer acceptor;
};

// Each case has one side that does not agree while the other says yes, so a single yes must never
// be enough for trust on either device.
TEST_F(Pairing, ADeclineOrTimeOutOnEitherSideLeavesNoTrustAndNoAnswerSlot) {
  const RefusalCase cases[] = {
      {"dialler declines", Answer::No, Answer::Yes},
      {"acceptor declines", Answer::Yes, Answer::No},
      {"dialler times out", Answer::Ignore, Answer::Yes},
      {"acceptor times out", Answer::Yes, Answer::Ignore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device a(rt, book);
    Device b(rt, book);
    a.sink().answer_pins(c.dialler);
    b.sink().answer_pins(c.acceptor);
    a.discover(b);
    b.discover(a);
    auto dialled = a.connect(b);
    ASSERT_FALSE(dialled);
    // The exact text is checked just where the dialler's own wait ran out; in the other cases the
    // dial must fail, whatever the message.
    if (c.dialler == Answer::Ignore) {
      EXPECT_EQ(dialled.error(), "PIN verification timed out");
    }
    // The acceptor's side ends too (its wait, the dialler's close); give it its time.
    ASSERT_TRUE(eventually([&] { return b.pending_pins() == 0; }));
    // That something does not happen cannot be polled for, so a trust entry granted late gets time
    // to show up before the checks.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.trusts(b));
    EXPECT_FALSE(b.trusts(a));
    // Memory and disk are checked separately, as a stray stored entry would come back as trust
    // after a restart.
    EXPECT_TRUE(stored_trust(a).empty());
    EXPECT_TRUE(stored_trust(b).empty());
    EXPECT_EQ(a.pending_pins(), 0u);
    EXPECT_TRUE(a.file_sync().calls().empty());
    EXPECT_TRUE(b.file_sync().calls().empty());
    // A late yes finds nothing to answer and grants nothing.
    auto late = rt.block_on(respond_to_pin(a.manager(), b.id(), true));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "No pending PIN request for peer " + b.id());
    EXPECT_FALSE(a.trusts(b));
  }
}

// A peer that accepts the dial and then falls silent, at either of its two turns, ends the
// dialler's pairing after the short per-message time-out instead of holding the dial.
TEST_F(Pairing, TheDiallerGivesUpOnASilentPeerAfterEachMessagesTimeOut) {
  struct Case {
    const char* name;
    bool sends_challenge;  // false: silent from the start; true: silent after its challenge
    const char* error;
  };
  const Case cases[] = {
      {"never sends its challenge", false, "PIN challenge timed out"},
      {"never sends its response", true, "PIN response timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTimings t = quick_timings();
    // A short limit for one message, so that both cases end well inside the 4 s guard around the
    // dial.
    t.pin_message = 300ms;
    Device a(rt, book, {.timings = t});
    // A bare endpoint instead of a Device, so it does nothing beyond the script below.
    quic::Endpoint silent = bind_endpoint(rt, book);
    book->add(silent.addr());
    // The silent endpoint does not announce itself, so its key is put into the dialler's
    // discovered map by hand, under the same string that is later passed to connect_to_peer.
    rt.block_on([](SharedManager m, std::string id, quic::EndpointId key) -> asio::awaitable<void> {
      auto op = m->discovered.with([&](auto& d) { d[id] = key; });
      co_await std::move(op);
    }(a.manager(), silent.id().to_string(), silent.id()));
    // The silent side holds its connection and stream until the test is done.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Spawned work outlives this statement, so all it needs comes in as parameters, which the
    // coroutine copies into its frame; the shared `done` flag stays valid even if the test body
    // ends first.
    rt.spawn([](quic::Endpoint ep, std::string dialler, bool answer, std::shared_ptr<std::atomic<bool>> done)
                 -> asio::awaitable<void> {
      auto accept = ep.accept();
      auto connection = co_await std::move(accept);
      if (!connection) co_return;
      auto accept_bi = connection->accept_bi();
      auto stream = co_await std::move(accept_bi);
      if (!stream) co_return;
      if (answer) {
        auto read = session_io::read_message(stream->recv, session_io::kUntrustedMessageLimit);
        (void)co_await std::move(read);
        // A genuine PIN hash is needed here: with a wrong one the dialler could stop at the
        // challenge and never reach its wait for the response.
        const auto pin = derive_pairing_pin(kDefaultPairingKey, ep.id().to_string(), dialler);
        auto write = session_io::write_message(stream->send,
                                               protocol::SyncMessage::PinChallenge{peer_session::hash_pin(pin)});
        (void)co_await std::move(write);
      }
      // Returning would drop the connection, and the dialler would see a close instead of silence.
      // 500 pauses of 10 ms give at least 5 s, longer than the 4 s guard, unless `done` ends the
      // loop sooner.
      for (int i = 0; i < 500 && !*done; ++i) {
        auto pause = async::sleep_for(10ms);
        co_await std::move(pause);
      }
    }(silent, a.id(), c.sends_challenge, done));
    const auto before = std::chrono::steady_clock::now();
    // The outer limit turns a dial that hangs into a test failure. It adds a layer: `dialled` is
    // empty if the guard fired, and `*dialled` is the result of the dial itself.
    auto dialled = rt.block_on(async::with_timeout(peer_session::connect_to_peer(a.manager(), silent.id().to_string()), 4s));
    const auto took = std::chrono::steady_clock::now() - before;
    *done = true;
    ASSERT_TRUE(dialled) << "the dial waited on the silent peer past 4 s";
    ASSERT_FALSE(*dialled);
    EXPECT_EQ(dialled->error(), c.error);
    // The challenge wait is one message; the response wait is the peer user's answer time
    // plus one message (400 + 300 ms here).
    EXPECT_LT(took, 2500ms);
    // Giving up must also clean up: a leftover session or PIN entry could get in the way of the
    // next dial to this peer.
    EXPECT_EQ(a.sessions(), 0u);
    EXPECT_EQ(a.pending_pins(), 0u);
    silent.close();
  }
}

TEST_F(Pairing, AnswersNameThePeerByWholeIdOrUniquePrefixAndNeverByNothing) {
  Device a(rt, book, {.with_space = false});
  auto m = a.manager();
  // Plants a pending request without any dial: the map holds the sender, and the returned receiver
  // shows what a waiting pairing would be told.
  auto add = [&](std::string id) {
    return rt.block_on([](SharedManager m, std::string id) -> asio::awaitable<std::optional<async::OneShotReceiver<bool>>> {
      auto [tx, rx] = async::oneshot<bool>();
      auto op = m->pending_pin_answers.with(
          [&](auto& p) { p.insert_or_assign(id, PendingPin{m->next_token(), std::move(tx)}); });
      co_await std::move(op);
      co_return std::optional<async::OneShotReceiver<bool>>(std::move(rx));
    }(m, std::move(id)));
  };
  auto r1 = add("abc111");
  auto r2 = add("abc222");
  auto empty = rt.block_on(respond_to_pin(m, "", true));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("No peer ID given"), std::string::npos);
  auto ambiguous = rt.block_on(respond_to_pin(m, "abc", true));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "Ambiguous peer ID 'abc' matches 2 pending requests. Use the full endpoint ID.");
  // "abc" matched two entries and consumed neither; "abc2" fits abc222 alone, so the yes must
  // arrive at r2 and leave abc111 waiting.
  auto by_prefix = rt.block_on(respond_to_pin(m, "abc2", true));
  ASSERT_TRUE(by_prefix);
  EXPECT_EQ(*by_prefix, "PIN accepted.");
  EXPECT_EQ(r2->recv_blocking(), std::optional<bool>(true));
  auto whole = rt.block_on(respond_to_pin(m, "abc111", false));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "PIN rejected.");
  EXPECT_EQ(r1->recv_blocking(), std::optional<bool>(false));
  EXPECT_FALSE(rt.block_on(respond_to_pin(m, "abc111", true))) << "an answered entry is gone";
  // The yes for abc222 was delivered, yet the trusted set stays empty: granting trust is left to
  // the pairing that waits on the answer, and none is running here.
  EXPECT_TRUE(rt.block_on([](SharedManager m) -> asio::awaitable<bool> {
    auto op = m->trusted.with([](auto& s) { return s.empty(); });
    co_return co_await std::move(op);
  }(m))) << "answering grants no trust by itself";
}

}  // namespace
}  // namespace tarv::sync::manager
