// Session registration, ends and reconnect requests, and dialling errors.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "sync/manager/device.h"
#include "sync/manager/peer_session/handshake.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;
using peer_session::Runner;

// Gives each test its own runtime and address book. Devices made from the same book can reach each
// other without any discovery running.
class Lifecycle : public ::testing::Test {
 protected:
  async::Runtime rt{2, 2};
  std::shared_ptr<quic::StaticAddressLookup> book = std::make_shared<quic::StaticAddressLookup>();
};

TEST(FinalOutcomes, WholeTextsPerRunner) {
  struct Case {
    std::string text;
    bool outgoing, incoming, reconnected;
  };
  // The same text can be final for one runner and not for another: "NO_SHARED_SPACE" ends an
  // incoming session for good but not an outgoing one. "OFFER_DECLINED and more" shows that the
  // whole text is compared and not its beginning.
  const Case cases[] = {
      {"OFFER_DECLINED", true, true, true},
      {"OFFER_SUPPRESSED", true, true, true},
      {"NO_SHARED_SPACE", false, true, true},
      {"Peer rejected space offer", true, false, true},
      {"Guest rejected space offer", false, false, false},
      {"OFFER_DECLINED and more", false, false, false},
      {"Failed to read message length: closed", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_session::is_final_outcome(Runner::Outgoing, c.text), c.outgoing) << c.text;
    EXPECT_EQ(peer_session::is_final_outcome(Runner::Incoming, c.text), c.incoming) << c.text;
    EXPECT_EQ(peer_session::is_final_outcome(Runner::Reconnected, c.text), c.reconnected) << c.text;
  }
}

// A session task aborted just as its own receive completes, on a runtime of several threads:
// the abort must meet the task's cancellation slot only from the task's strand, or the two
// touch the slot at once (a use after free under the sanitizers). Either way the task ends.
TEST(SessionTasks, AnAbortRacingTheTasksOwnCompletionIsSound) {
  // Several threads are needed so that the posted send and the abort can really overlap.
  async::Runtime rt(4, 1);
  // The window for the race is narrow, so one round would prove little.
  for (int round = 0; round < 3000; ++round) {
    auto handle = std::make_shared<SessionTaskHandle>(rt.executor());
    auto [tx, rx] = async::unbounded<int>();
    auto [ended, ended_rx] = async::oneshot<bool>();
    // The task waits in `recv` until the send or the abort ends it, and the completion handler
    // reports `done` in both cases. The handler holds `keep` so that the handle, and with it the
    // cancellation slot, outlives the task bound to it.
    asio::co_spawn(handle->executor(),
                   [](async::UnboundedReceiver<int> r) -> asio::awaitable<void> {
                     auto got = r.recv();
                     (void)co_await std::move(got);
                   }(std::move(rx)),
                   asio::bind_cancellation_slot(handle->slot(), [keep = handle, done = std::make_shared<
                                                    async::OneShotSender<bool>>(std::move(ended))](
                                                                    std::exception_ptr) { done->send(true); }));
    // Posted to the runtime's executor and not to the task's own, so the value can arrive on
    // another thread while this one calls `abort`.
    asio::post(rt.executor(), [sender = std::move(tx)]() mutable { (void)sender.send(1); });
    handle->abort();
    // A lost completion shows as an empty result after five seconds, not as a test that hangs.
    auto ended_in_time = rt.block_on(ended_rx.recv_for(std::chrono::seconds(5)));
    ASSERT_TRUE(ended_in_time.has_value()) << "the task did not end, round " << round;
  }
}

// Registering a peer again takes over its slot under a higher generation. Unregistering has to
// name the generation it means, so the late cleanup of a replaced session cannot remove its
// successor.
TEST_F(Lifecycle, RegistryKeepsTheNewestGenerationAndTheSnapshotCountsIt) {
  Device d(rt, book, {.with_space = false});
  auto m = d.manager();
  const auto first = rt.block_on(m->register_session("p"));
  const auto second = rt.block_on(m->register_session("p"));
  EXPECT_GT(second, first);
  (void)rt.block_on(m->register_session("q"));
  auto snapshot = rt.block_on(m->status_snapshot());
  // Three registrations but two peers: the second "p" took the place of the first.
  EXPECT_EQ(snapshot.peers, 2u);
  // Without a space the snapshot carries an empty id, not an absent one.
  EXPECT_EQ(snapshot.space_id, std::optional<std::string>(""));
  EXPECT_EQ(snapshot.endpoint_id, std::optional<std::string>(d.id()));
  EXPECT_TRUE(snapshot.active);
  EXPECT_FALSE(rt.block_on(m->unregister_session("p", first))) << "an older session leaves the newer one";
  EXPECT_TRUE(rt.block_on(m->unregister_session("p", second)));
  // "q" is left.
  EXPECT_EQ(rt.block_on(m->status_snapshot()).peers, 1u);
}

// A connection the peer dialled takes its slot and stops the old session at once, except
// when it crosses a dial of ours made a moment ago and our id sorts first: then both sides
// keep the connection the smaller id dialled.
TEST_F(Lifecycle, APeersNewConnectionReplacesItsOldSessionUnlessItCrossesOurDial) {
  Device d(rt, book, {.with_space = false});
  auto m = d.manager();
  // "0" sorts before every endpoint id, "g" after every one.
  struct Case {
    const char* what;
    std::string peer;
    std::optional<bool> old_dialled;  // none: no old session
    bool replaced;
  };
  // Three rows use the peer "g" on the same device, so each row has to leave the slot empty for
  // the next one.
  const Case cases[] = {
      {"no session yet", "g", std::nullopt, true},
      {"the peer dials again", "g", false, true},
      {"crossed dials, our id first", "g", true, false},
      {"crossed dials, the peer's id first", "0", true, true},
  };
  for (const auto& c : cases) {
    std::optional<std::uint64_t> old;
    std::optional<async::OneShotReceiver<bool>> old_ended;
    std::shared_ptr<SessionTaskHandle> old_task;
    if (c.old_dialled) {
      // `true` registers the old session as dialled by us. Together with a registration made just
      // now, that is what makes the new incoming connection count as a crossed dial.
      old = *c.old_dialled ? rt.block_on(m->register_session(c.peer, true))
                           : rt.block_on(m->register_incoming_session(c.peer));
      ASSERT_TRUE(old) << c.what;
      auto handle = std::make_shared<SessionTaskHandle>(rt.executor());
      auto [tx, rx] = async::unbounded<int>();
      auto [ended, ended_rx] = async::oneshot<bool>();
      // The task holds the sender of its own channel, so the channel neither delivers nor closes
      // and `recv` cannot finish by itself. An abort is what ends this task, which makes
      // `old_ended` a sign that the manager stopped it.
      asio::co_spawn(handle->executor(),
                     [](async::UnboundedReceiver<int> r, async::UnboundedSender<int>) -> asio::awaitable<void> {
                       auto never = r.recv();
                       (void)co_await std::move(never);
                     }(std::move(rx), std::move(tx)),
                     asio::bind_cancellation_slot(handle->slot(),
                                                  [keep = handle, done = std::make_shared<async::OneShotSender<bool>>(
                                                                      std::move(ended))](std::exception_ptr) {
                                                    done->send(true);
                                                  }));
      // Ties the task to its generation, which gives the manager something to abort when the slot
      // is taken over.
      rt.block_on(m->attach_session_task(c.peer, *old, handle));
      old_ended.emplace(std::move(ended_rx));
      old_task = handle;
    }
    // An empty result means that the new connection was turned away and the old session keeps the
    // slot.
    const auto fresh = rt.block_on(m->register_incoming_session(c.peer));
    EXPECT_EQ(fresh.has_value(), c.replaced) << c.what;
    if (old_ended) {
      // An expected stop gets five seconds, though it returns as soon as it happens. That nothing
      // stops can only be watched for a while, so that row waits its full 200 ms.
      const auto stopped = rt.block_on(old_ended->recv_for(c.replaced ? std::chrono::seconds(5) : std::chrono::milliseconds(200)));
      EXPECT_EQ(stopped.has_value(), c.replaced) << c.what << ": the old session " << (c.replaced ? "kept running" : "was stopped");
      // The slot belongs to the session that won.
      EXPECT_EQ(rt.block_on(m->unregister_session(c.peer, *old)), !c.replaced) << c.what;
      if (!c.replaced) {  // the session that won ends here, as a stop would end it
        old_task->abort();
        EXPECT_TRUE(rt.block_on(old_ended->recv_for(std::chrono::seconds(5))).has_value()) << c.what;
      }
    }
    // Frees the slot for the next row. Where the old session won, the unregister above has already
    // done so.
    if (fresh) {
      EXPECT_TRUE(rt.block_on(m->unregister_session(c.peer, *fresh))) << c.what;
    }
  }
}

// Adds the conditions one by one: first no trust, then trust without a key, then both. The queue
// must stay empty until the last step.
TEST_F(Lifecycle, ReconnectOnlyForTrustedPeersWithAKnownKey) {
  Device d(rt, book, {.with_space = false});
  Device other(rt, book, {.with_space = false});
  auto m = d.manager();
  // Returns a copy of the queue, so the checks below read a fixed state.
  auto queued = [&] {
    return rt.block_on([](SharedManager m) -> asio::awaitable<std::map<std::string, ReconnectEntry>> {
      auto op = m->reconnect_queue.with([](auto& q) { return q; });
      co_return co_await std::move(op);
    }(m));
  };
  rt.block_on(peer_session::schedule_reconnect(m, other.id()));
  EXPECT_TRUE(queued().empty()) << "not trusted";
  d.trust(other);
  rt.block_on(peer_session::schedule_reconnect(m, other.id()));
  EXPECT_TRUE(queued().empty()) << "no key known";
  d.discover(other);
  // Plants an entry with seven attempts behind it. Scheduling afresh must replace it, which the
  // count of 0 below proves; an entry merely left in place would still say 7.
  rt.block_on([](SharedManager m, std::string id, quic::EndpointId key) -> asio::awaitable<void> {
    auto op = m->reconnect_queue.with([&](auto& q) { q[id] = ReconnectEntry{{}, key, 7}; });
    co_await std::move(op);
  }(m, other.id(), other.key()));
  // Taken before the call, so the delay measured from it cannot come out shorter than the real
  // one.
  const auto before = std::chrono::steady_clock::now();
  rt.block_on(peer_session::schedule_reconnect(m, other.id()));
  const auto q = queued();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q.at(other.id()).attempts, 0u);
  EXPECT_EQ(q.at(other.id()).endpoint_key, other.key());
  // The next attempt lies at least 900 ms ahead: a session that has just ended is not dialled
  // again at once.
  EXPECT_GE(q.at(other.id()).next_attempt, before + 900ms);
}

TEST_F(Lifecycle, DialTextResolvesAgainstDiscoveredPeers) {
  Device d(rt, book, {.with_space = false});
  auto m = d.manager();
  // Two ids with the common beginning "abc". Their keys stay default values, because both lookups
  // below fail before anything is dialled.
  rt.block_on([](SharedManager m) -> asio::awaitable<void> {
    auto op = m->discovered.with([](auto& map) {
      map["abc1"] = quic::EndpointId{};
      map["abc2"] = quic::EndpointId{};
    });
    co_await std::move(op);
  }(m));
  auto missing = d.connect_text("zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Peer zzz not found in discovered list");
  auto ambiguous = d.connect_text("abc");
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "Ambiguous peer ID 'abc' matches 2 peers. Use the full endpoint ID.");
}

TEST_F(Lifecycle, ADialThatCannotConnectForgetsThePeerAndSaysItExpired) {
  Device d(rt, book, {.with_space = false});
  const auto ghost = quic::SecretKey::generate().public_key();  // nobody listens for it
  // Makes the ghost look discovered, so that the dial gets past the lookup, and marks it as
  // disconnected by the user, so that the last check has a mark to see cleared.
  rt.block_on([](SharedManager m, quic::EndpointId key) -> asio::awaitable<void> {
    auto op = m->discovered.with([&](auto& map) { map[key.to_string()] = key; });
    co_await std::move(op);
    auto mark = m->explicitly_disconnected.with([&](auto& s) { s.insert(key.to_string()); });
    co_await std::move(mark);
  }(d.manager(), ghost));
  // The first ten characters are enough, as a beginning that matches a single discovered peer
  // resolves to it.
  auto dialled = d.connect_text(ghost.to_string().substr(0, 10));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error(), "Peer is unreachable (they may have closed the app).");
  const auto expired = d.sink().payloads_of("sync-peer-expired");
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0]["peer_id"], ghost.to_string());
  // The full id now fails in the lookup and not in the dial, which shows that the failed dial took
  // the peer out of the discovered list.
  EXPECT_EQ(d.connect_text(ghost.to_string()).error(), "Peer " + ghost.to_string() + " not found in discovered list");
  EXPECT_TRUE(rt.block_on([](SharedManager m) -> asio::awaitable<bool> {
    auto op = m->explicitly_disconnected.with([](auto& s) { return s.empty(); });
    co_return co_await std::move(op);
  }(d.manager()))) << "dialling clears the mark even when the dial fails";
}

// Trust is set on both sides beforehand, so the session starts without a PIN. Nothing in the test
// disconnects it: it ends by itself, and that end must be announced and followed by a queued
// reconnect.
TEST_F(Lifecycle, ASessionEndsWithDisconnectedAndAReconnectForATrustedPeer) {
  Device a(rt, book);
  Device b(rt, book, {.with_space = false});
  a.trust(b);
  b.trust(a);
  a.discover(b);
  ASSERT_TRUE(a.connect(b));
  ASSERT_TRUE(eventually([&] { return a.sink().count("sync-peer-disconnected") == 1; }));
  EXPECT_EQ(a.sink().count("sync-peer-connected"), 1u);
  EXPECT_EQ(a.sessions(), 0u);
  // Polled separately, because the reconnect may be queued a little after the disconnect event is
  // sent.
  ASSERT_TRUE(eventually([&] {
    return rt.block_on([](SharedManager m) -> asio::awaitable<bool> {
      auto op = m->reconnect_queue.with([](auto& q) { return q.size() == 1; });
      co_return co_await std::move(op);
    }(a.manager()));
  }));
  // The host recorded the guest as member of its space.
  EXPECT_EQ(a.file_sync().calls().at(0).role, SpaceRole::Host);
  // The device without a space takes the guest's role in the same session.
  EXPECT_EQ(b.file_sync().calls().at(0).role, SpaceRole::Guest);
}

}  // namespace
}  // namespace tarv::sync::manager
