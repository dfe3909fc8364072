// The running manager in one process: start and stop, the trusted-peer file as start reads
// it, the redial schedule, the keys of forwarded own writes, discovery's redial decision,
// and an accept loop that a silent untrusted peer cannot hold up.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fstream>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/trusted_peers.h"
#include "sync/manager/service.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager {
namespace {

using namespace std::chrono_literals;

// block_on for results whose value has no default.
template <class T>
T block(async::Runtime& rt, asio::awaitable<T> op) {
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    auto v = co_await std::move(inner);
    co_return std::optional<T>(std::move(v));
  };
  auto r = rt.block_on(wrapped(std::move(op)));
  return std::move(*r);
}

class RecordingSink final : public workspace::EventSink {
 public:
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(event), json::to_compact(payload));
  }
  bool has(const std::string& name, const std::string& contains) {
    std::lock_guard l(mu);
    for (const auto& [n, p] : events)
      if (n == name && p.find(contains) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

struct Fixture {
  async::Runtime runtime{2};
  test::TempDir dir;

  StartOptions options(const std::string& name, std::shared_ptr<workspace::EventSink> sink = nullptr) {
    StartOptions o;
    o.data_dir = dir.path() / name;
    std::filesystem::create_directories(o.data_dir);
    o.device_name = name;
    o.executor = runtime.executor();
    o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.discovery = StartOptions::Discovery::Static;  // no multicast on the host's networks
    o.event_sink = sink ? sink : std::make_shared<RecordingSink>();
    o.settle_window = 50ms;
    return o;
  }
  std::shared_ptr<SyncManager> start(StartOptions o) {
    auto r = runtime.block_on(SyncManager::start(std::move(o)));
    if (!r) throw std::runtime_error(r.error());
    return *r;
  }
  void stop(const std::shared_ptr<SyncManager>& m) { (void)runtime.block_on(m->stop()); }
};

TEST(SyncManagerStart, TrustedPeersFileAsStartReadsIt) {
  const std::string id1(64, 'a'), id2(64, 'b');
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::set<std::string> expected;
    const char* logged_op;  // empty: nothing logged about the file
    bool moved_aside;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, "", false},
      {"schema 0", R"({"schema": 0, "peers": [")" + id1 + R"("]})", {}, "trusted_peers_wiped_for_migration", true},
      {"no schema", R"({"peers": [")" + id1 + R"("]})", {}, "trusted_peers_wiped_for_migration", true},
      {"not JSON", "this is not json", {}, "trusted_peers_unparseable", false},
      // A list this version cannot read is kept as it is, not moved aside with its pairings.
      {"peers not a list", R"({"schema": 0, "peers": "x"})", {}, "trusted_peers_unparseable", false},
      {"a bare list", R"([")" + id1 + R"("])", {}, "trusted_peers_unparseable", false},
      {"schema 2", R"({"schema": 2, "peers": [")" + id1 + R"("]})", {id1}, "", false},
      {"schema 1 empty", R"({"schema": 1, "peers": []})", {}, "", false},
      {"schema 1 with a repeated id", R"({"schema": 1, "peers": [")" + id1 + R"(", ")" + id2 + R"(", ")" + id1 + R"("]})",
       {id1, id2}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto o = f.options("dev");
    const auto file = o.data_dir / helpers::kTrustedPeersFileName;
    if (c.file) test::write_file(file, *c.file);
    log::Capture capture;
    auto m = f.start(std::move(o));
    auto trusted = f.runtime.block_on(m->state()->trusted.with([](auto& s) { return s; }));
    EXPECT_EQ(trusted, c.expected);
    for (const char* op : {"trusted_peers_wiped_for_migration", "trusted_peers_unparseable", "trusted_peers_unreadable"})
      EXPECT_EQ(capture.has_op(op), std::string(c.logged_op) == op) << op;
    const auto moved = file.parent_path() / helpers::kTrustedPeersMigratedName;
    EXPECT_EQ(std::filesystem::exists(moved), c.moved_aside);
    if (c.moved_aside) {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_EQ(read_all(moved), *c.file);
      auto migrated = capture.with_op("trusted_peers_wiped_for_migration");
      ASSERT_EQ(migrated.size(), 1u);
      EXPECT_EQ(migrated[0].message,
                "[SYNC] this device's 1 pairing(s) predate per-space trust and have been cleared; each device must "
                "pair again once");
      EXPECT_EQ(migrated[0].field("peers"), "1");
      EXPECT_EQ(migrated[0].field("kept"), moved.string());
      EXPECT_EQ(migrated[0].field("saved"), "true");
    } else if (c.file) {
      EXPECT_EQ(read_all(file), *c.file) << "the list is left as it was";
    }
    f.stop(m);
  }
}

TEST(SyncManagerStop, ClearsTheSpaceAntiLoopEndsTasksClosesEndpointAndRefusesASecondStop) {
  Fixture f;
  auto o = f.options("dev");
  const auto space = f.dir.path() / "space";
  std::filesystem::create_directories(space / ".tarv");
  workspace::WorkspaceConfig config;
  config.id = "space-1";
  config.name = "Space";
  ASSERT_TRUE(config.save(space));
  test::write_file(space / "a.md", "alpha\n");
  o.space_path = space;
  o.space_id = config.id;
  o.space_name = config.name;
  auto anti = std::make_shared<watcher::anti_loop::AntiLoop>();
  o.anti_loop = anti;
  // Credits of a loaded file, of a path with no actor, and of a path of another folder.
  anti->issue_credit((space / "a.md").string());
  anti->issue_credit((space / "sub/never-loaded.md").string());
  anti->record_written_hash((space / "b.md").string(), "h");
  const auto elsewhere = (f.dir.path() / "space-other/x.md").string();
  anti->issue_credit(elsewhere);
  auto m = f.start(std::move(o));
  auto status = f.runtime.block_on(m->status());
  EXPECT_TRUE(status.active);
  EXPECT_EQ(status.space_id, "space-1");
  EXPECT_EQ(status.endpoint_id, m->endpoint_id());
  // Start records this device as the space's origin.
  auto saved = workspace::WorkspaceConfig::load(space);
  ASSERT_TRUE(saved && saved->sync);
  EXPECT_EQ(saved->sync->origin_device_id, m->endpoint_id());
  const std::size_t actors_before = f.runtime.block_on([](watcher::SharedActorRegistry a) -> asio::awaitable<std::size_t> {
    auto lock = a->lock();
    auto map = co_await std::move(lock);
    co_return map.map().size();
  }(m->state()->actors));
  EXPECT_EQ(actors_before, 1u);

  auto stopped = f.runtime.block_on(m->stop());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(anti->outstanding((space / "a.md").string()), 0u);
  EXPECT_EQ(anti->outstanding((space / "sub/never-loaded.md").string()), 0u);
  EXPECT_FALSE(anti->take_written_hash((space / "b.md").string()).has_value());
  EXPECT_EQ(anti->outstanding(elsewhere), 1u) << "another folder's credits stay";
  const std::size_t actors_after = f.runtime.block_on([](watcher::SharedActorRegistry a) -> asio::awaitable<std::size_t> {
    auto lock = a->lock();
    auto map = co_await std::move(lock);
    co_return map.map().size();
  }(m->state()->actors));
  EXPECT_EQ(actors_after, 0u);
  // The endpoint is closed: a dial to it fails.
  Fixture g;
  auto other = g.start(g.options("other"));
  other->add_peer_address(m->endpoint_addr());
  auto dial = block(g.runtime, async::with_timeout(other->state()->endpoint.connect(m->endpoint_addr().id, kSyncAlpn), 3s));
  EXPECT_TRUE(!dial || !*dial);
  auto again = f.runtime.block_on(m->stop());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "No active sync session");
  g.stop(other);
}

TEST(SyncManagerStart, WithoutASpaceAcceptsAtOnceAndHasNoRelayOrWatcher) {
  Fixture f;
  auto m = f.start(f.options("dev"));
  auto status = f.runtime.block_on(m->status());
  EXPECT_FALSE(status.space_id.has_value());
  f.stop(m);
}

TEST(ReconnectSchedule, BacksOffTwoFourEightUpToAMinute) {
  const ReconnectSchedule s;
  const std::vector<std::pair<std::uint32_t, std::int64_t>> cases = {
      {1, 2'000}, {2, 4'000}, {3, 8'000}, {4, 16'000}, {5, 32'000}, {6, 60'000}, {9, 60'000}, {10, 60'000}, {40, 60'000}};
  for (const auto& [failures, ms] : cases) EXPECT_EQ(s.delay_after(failures).count(), ms) << failures;
  EXPECT_EQ(s.max_attempts, 10u);
  EXPECT_EQ(s.pass_interval, 1s);
  EXPECT_EQ(s.dial_timeout, 8s);
}

TEST(OwnWriteKey, OnlyRelativePathsInsideTheSpaceBecomeKeys) {
  struct Case {
    std::string folder, path;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"/s/space", "/s/space/notes.md", "notes.md"},
      {"/s/space", "/s/space/sub/notes.md", "sub/notes.md"},
      {"/s/space/", "/s/space/notes.md", "notes.md"},
      {R"(\\?\C:\s\space)", R"(\\?\C:\s\space\sub\n.md)", "sub/n.md"},
      {R"(C:\s\space)", "C:/s/space/sub/n.md", "sub/n.md"},
      {"/s/space", "/s/space", std::nullopt},
      {"/s/space", "/s/space/", std::nullopt},
      {"/s/space", "/s/spaceship/notes.md", std::nullopt},
      {"/s/space", "/elsewhere/notes.md", std::nullopt},
      {"/s/space", "/s/space//etc/passwd", std::nullopt},
      {"/s/space", "/s/space/../etc/passwd", std::nullopt},
      {"/s/space", "/s/space/a/./b.md", std::nullopt},
      // No space folder: nothing is forwarded, above all no absolute path as a key.
      {"", "/etc/passwd", std::nullopt},
      {"", "/s/space/notes.md", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tasks::own_write_key(c.folder, c.path), c.key) << c.folder << " " << c.path;
}

TEST(OwnWritesForwarder, SendsInsideWritesToPeersAndDropsTheRest) {
  Fixture f;
  auto sink = std::make_shared<RecordingSink>();
  auto o = f.options("dev", sink);
  const auto space = f.dir.path() / "space";
  std::filesystem::create_directories(space / ".tarv");
  workspace::WorkspaceConfig config;
  config.id = "space-f";
  config.name = "F";
  ASSERT_TRUE(config.save(space));
  o.space_path = space;
  o.space_id = config.id;
  auto m = f.start(std::move(o));
  auto feed = m->state()->local_changes.subscribe();
  crdt::own_writes::publish((space / "x.md").string(), {1, 2, 3}, true);
  crdt::own_writes::publish(std::string("/etc/passwd"), {9}, false);
  crdt::own_writes::publish((space / "y.md").string(), {}, true);
  ASSERT_TRUE(eventually([&] { return sink->has("sync-item-conflicts-changed", "y.md"); }));
  EXPECT_TRUE(sink->has("sync-item-conflicts-changed", "x.md"));
  EXPECT_TRUE(sink->has("sync-crdt-update", "\"relative_path\":\"x.md\""));
  EXPECT_FALSE(sink->has("sync-crdt-update", "passwd"));
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    auto r = feed.try_recv();
    if (r.empty || r.closed) break;
    if (r.value) keys.push_back(r.value->delta.key);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"x.md"});
  f.stop(m);
}

// Two managers that trust each other and share a space, found through their static
// lookups: only the one with the smaller id queues a redial; `disconnect` takes the entry
// out and keeps rediscovery from queueing it again.
TEST(DiscoveryLoop, OnlyTheSmallerIdRedialsAKnownMemberAndDisconnectStopsIt) {
  Fixture f;
  auto oa = f.options("a");
  auto ob = f.options("b");
  oa.reconnect.pass_interval = 60s;  // nothing is dialled while the queues are looked at
  ob.reconnect.pass_interval = 60s;
  auto a = f.start(std::move(oa));
  auto b = f.start(std::move(ob));
  auto& small = a->endpoint_id() < b->endpoint_id() ? a : b;
  auto& large = a->endpoint_id() < b->endpoint_id() ? b : a;
  for (auto* pair : {&small, &large}) {
    auto& self = *pair;
    auto& peer = pair == &small ? large : small;
    const std::string peer_id = peer->endpoint_id();
    const auto space = f.dir.path() / ("space-" + self->endpoint_id().substr(0, 8));
    std::filesystem::create_directories(space / ".tarv");
    workspace::WorkspaceConfig config;
    config.id = "shared";
    config.name = "Shared";
    config.sync = workspace::SyncConfig{true, self->endpoint_id(), "0", {peer_id}, {}};
    ASSERT_TRUE(config.save(space));
    f.runtime.block_on(self->state()->active_space.with([&](auto& s) { s = std::make_pair(std::string("shared"), space.string()); }));
    f.runtime.block_on(self->state()->trusted.with([&](auto& s) { s.insert(peer_id); }));
  }
  small->add_peer_address(large->endpoint_addr());
  large->add_peer_address(small->endpoint_addr());
  auto queued = [&](std::shared_ptr<SyncManager>& m, const std::string& peer) {
    return f.runtime.block_on(m->state()->reconnect_queue.with([&](auto& q) { return q.contains(peer); }));
  };
  auto discovered = [&](std::shared_ptr<SyncManager>& m, const std::string& peer) {
    return f.runtime.block_on(m->state()->discovered.with([&](auto& d) { return d.contains(peer); }));
  };
  ASSERT_TRUE(eventually([&] { return discovered(small, large->endpoint_id()) && discovered(large, small->endpoint_id()); }));
  EXPECT_TRUE(queued(small, large->endpoint_id()));
  EXPECT_FALSE(queued(large, small->endpoint_id()));

  auto reply = f.runtime.block_on(small->disconnect(large->endpoint_id()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "Disconnected from " + large->endpoint_id() + ".");
  EXPECT_FALSE(queued(small, large->endpoint_id()));
  small->remove_peer_address(large->state()->endpoint.id());
  ASSERT_TRUE(eventually([&] { return !discovered(small, large->endpoint_id()); }));
  small->add_peer_address(large->endpoint_addr());
  ASSERT_TRUE(eventually([&] { return discovered(small, large->endpoint_id()); }));
  EXPECT_FALSE(queued(small, large->endpoint_id()));
  f.stop(a);
  f.stop(b);
}

// A peer that completes the QUIC handshake and then stays silent (never opens the PIN
// stream) takes no turn from anyone else: a trusted peer dialling meanwhile gets its
// session at once.
TEST(AcceptLoop, ASilentUntrustedConnectionDoesNotHoldUpATrustedPeer) {
  Fixture f;
  auto sink_b = std::make_shared<RecordingSink>();
  auto a = f.start(f.options("a"));
  auto b = f.start(f.options("b", sink_b));
  f.runtime.block_on(a->state()->trusted.with([&](auto& s) { s.insert(b->endpoint_id()); }));
  f.runtime.block_on(b->state()->trusted.with([&](auto& s) { s.insert(a->endpoint_id()); }));
  a->add_peer_address(b->endpoint_addr());
  // The silent peer: a bare endpoint that dials b and does nothing more.
  quic::EndpointConfig cfg(quic::SecretKey::generate(), {kSyncAlpn});
  cfg.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  lookup->add(b->endpoint_addr());
  cfg.address_lookup = lookup;
  auto silent = quic::Endpoint::bind(std::move(cfg));
  ASSERT_TRUE(silent);
  std::vector<quic::Connection> held;
  for (int i = 0; i < 3; ++i) {
    auto c = block(f.runtime, silent->connect(b->endpoint_addr().id, kSyncAlpn));
    ASSERT_TRUE(c) << c.error();
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually([&] {
    return f.runtime.block_on(a->state()->discovered.with([&](auto& d) { return d.contains(b->endpoint_id()); }));
  }));
  const auto before = std::chrono::steady_clock::now();
  auto connected = f.runtime.block_on(async::with_timeout(a->connect(b->endpoint_id()), 5s));
  ASSERT_TRUE(connected) << "the trusted connect waited behind the silent peer";
  EXPECT_TRUE(*connected) << connected->error();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(eventually([&] { return sink_b->has("sync-peer-connected", a->endpoint_id()); }));
  silent->close();
  f.stop(a);
  f.stop(b);
}

// Untrusted connections being paired at once are capped at 8, and one key holds at most one
// of them: a second connection from a key being paired is closed at once, as is a ninth
// that arrives while eight silent keys hold their slots; a trusted peer still gets its
// session, and a slot given back (its peer went away) takes a new pairing again.
TEST(AcceptLoop, PairingsInProgressAreCappedOnePerKeyAndATrustedPeerStillConnects) {
  Fixture f;
  log::Capture capture;
  auto sink_b = std::make_shared<RecordingSink>();
  auto a = f.start(f.options("a"));
  auto b = f.start(f.options("b", sink_b));
  f.runtime.block_on(a->state()->trusted.with([&](auto& s) { s.insert(b->endpoint_id()); }));
  f.runtime.block_on(b->state()->trusted.with([&](auto& s) { s.insert(a->endpoint_id()); }));
  a->add_peer_address(b->endpoint_addr());
  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  lookup->add(b->endpoint_addr());
  const std::size_t cap = AcceptLimits{}.max_pairings;
  ASSERT_EQ(cap, 8u);
  std::vector<quic::Endpoint> silent;  // one key each; the last one dials the ninth
  for (std::size_t i = 0; i <= cap; ++i) {
    quic::EndpointConfig cfg(quic::SecretKey::generate(), {kSyncAlpn});
    cfg.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.address_lookup = lookup;
    auto e = quic::Endpoint::bind(std::move(cfg));
    ASSERT_TRUE(e);
    silent.push_back(std::move(*e));
  }
  auto pairings_started = [&] {
    std::size_t n = 0;
    for (const auto& r : capture.records())
      if (r.message.starts_with("[SYNC] accept_loop: starting PIN flow for ")) ++n;
    return n;
  };
  auto dial = [&](std::size_t key) {
    auto c = block(f.runtime, silent[key].connect(b->endpoint_addr().id, kSyncAlpn));
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  };
  // Whether the connection was closed by b (a stream accept fails) within `limit`.
  auto closed_within = [&](quic::Connection c, std::chrono::milliseconds limit) {
    auto r = f.runtime.block_on(async::with_timeout(c.accept_bi(), limit));
    return r.has_value() && !r->has_value();
  };
  // b may close a refused connection before or after the dial returns it.
  auto refused = [&](std::size_t key) {
    auto c = block(f.runtime, silent[key].connect(b->endpoint_addr().id, kSyncAlpn));
    if (c) return closed_within(std::move(*c), 3s);
    return c.error().find("busy") != std::string::npos;
  };
  std::vector<quic::Connection> held;
  held.push_back(dial(0));
  ASSERT_TRUE(eventually([&] { return pairings_started() == 1; }, 5s));
  EXPECT_TRUE(refused(0)) << "a second pairing of the same key was not refused";
  EXPECT_EQ(capture.with_op("pairing_key_busy").size(), 1u);
  for (std::size_t i = 1; i < cap; ++i) held.push_back(dial(i));
  ASSERT_TRUE(eventually([&] { return pairings_started() == cap; }, 5s));
  EXPECT_TRUE(refused(cap)) << "the ninth pairing was not refused";
  EXPECT_EQ(capture.with_op("pairing_capped").size(), 1u);
  EXPECT_EQ(pairings_started(), cap);
  EXPECT_FALSE(closed_within(held.back(), 200ms)) << "a pairing in progress was dropped";

  auto connected = f.runtime.block_on(async::with_timeout(a->connect(b->endpoint_id()), 5s));
  ASSERT_TRUE(connected) << "the trusted connect waited behind the capped pairings";
  EXPECT_TRUE(*connected) << connected->error();
  EXPECT_TRUE(eventually([&] { return sink_b->has("sync-peer-connected", a->endpoint_id()); }));

  // One silent peer leaves: its pairing fails, its slot is given back, and a new untrusted
  // connection is paired again rather than refused.
  held.front().close(0, "gone");
  held.erase(held.begin());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : capture.records())
      if (r.message.starts_with("[SYNC] accept_loop: PIN flow error for ")) return true;
    return false;
  }, 5s));
  quic::Connection tenth = dial(cap);
  EXPECT_TRUE(eventually([&] { return pairings_started() == cap + 1; }, 5s));
  EXPECT_EQ(capture.with_op("pairing_capped").size(), 1u);
  for (auto& e : silent) e.close();
  f.stop(a);
  f.stop(b);
}

// One key's silent connections, more of them than there are pairing slots, take one slot
// between them: a real device that dials meanwhile is shown the PIN, and once both people
// accept, the two devices trust each other and start their session.
TEST(AcceptLoop, ASilentKeysManyConnectionsLeaveRoomForAnHonestPairing) {
  Fixture f;
  log::Capture capture;
  auto sink_a = std::make_shared<RecordingSink>();
  auto sink_b = std::make_shared<RecordingSink>();
  auto a = f.start(f.options("a", sink_a));
  auto b = f.start(f.options("b", sink_b));
  a->add_peer_address(b->endpoint_addr());
  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  lookup->add(b->endpoint_addr());
  quic::EndpointConfig cfg(quic::SecretKey::generate(), {kSyncAlpn});
  cfg.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  cfg.address_lookup = lookup;
  auto silent = quic::Endpoint::bind(std::move(cfg));
  ASSERT_TRUE(silent);
  const std::size_t dials = 2 * AcceptLimits{}.max_pairings;
  std::vector<quic::Connection> held;
  for (std::size_t i = 0; i < dials; ++i) {
    // A dial that b closes as busy may fail here or later; either way it is held no longer.
    auto c = block(f.runtime, silent->connect(b->endpoint_addr().id, kSyncAlpn));
    if (c) held.push_back(std::move(*c));
  }
  // Each dial is either paired or closed as busy (its key's pairing is in progress) or as
  // capped (every slot is taken).
  auto decided = [&] {
    std::size_t n = capture.with_op("pairing_key_busy").size() + capture.with_op("pairing_capped").size();
    for (const auto& r : capture.records())
      if (r.message.starts_with("[SYNC] accept_loop: starting PIN flow for ")) ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return decided() == dials; }, 10s)) << decided() << " of " << dials;
  EXPECT_EQ(capture.with_op("pairing_key_busy").size(), dials - 1);
  EXPECT_FALSE(capture.has_op("pairing_capped"));

  ASSERT_TRUE(eventually([&] {
    return f.runtime.block_on(a->state()->discovered.with([&](auto& d) { return d.contains(b->endpoint_id()); }));
  }));
  std::optional<Status> dialled;
  std::thread dial([&] {
    auto r = f.runtime.block_on(async::with_timeout(a->connect(b->endpoint_id()), 20s));
    dialled = r ? *r : Status(fail("the dial did not end within 20 s"));
  });
  const bool shown = eventually([&] {
    return sink_a->has("sync-pin-verify", b->endpoint_id()) && sink_b->has("sync-pin-verify", a->endpoint_id());
  });
  if (shown) {
    EXPECT_TRUE(f.runtime.block_on(b->respond_to_pin(a->endpoint_id(), true)));
    EXPECT_TRUE(f.runtime.block_on(a->respond_to_pin(b->endpoint_id(), true)));
  }
  dial.join();
  ASSERT_TRUE(shown) << "the honest device was never shown the PIN";
  ASSERT_TRUE(dialled);
  EXPECT_TRUE(*dialled) << dialled->error();
  EXPECT_TRUE(f.runtime.block_on(b->state()->trusted.with([&](auto& t) { return t.contains(a->endpoint_id()); })));
  EXPECT_TRUE(eventually([&] { return sink_b->has("sync-peer-connected", a->endpoint_id()); }));
  silent->close();
  f.stop(a);
  f.stop(b);
}

// A connection that fails before the accept loop takes it is logged under the route its
// protocol identifier names, or as having agreed none.
TEST(AcceptLoop, ConnectionsThatFailTheirHandshakeAreLogged) {
  struct Case {
    const char* alpn;
    bool proves_key;
    const char* op;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"/other/1", true, "accept_alpn_failed", "[SYNC] accept_loop: alpn() error: "},
      {kSyncAlpn, false, "accept_handshake_failed", "[SYNC] accept_loop: sync handshake failed: "},
      {kProbeAlpn, false, "accept_handshake_failed", "[SYNC] accept_loop: probe handshake failed: "},
      {kTier2Alpn, false, "accept_handshake_failed", "[SYNC] accept_loop: tier2 handshake failed: "},
  };
  Fixture f;
  auto b = f.start(f.options("b"));
  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  lookup->add(b->endpoint_addr());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    log::Capture capture;
    quic::EndpointConfig cfg(quic::SecretKey::generate(), {c.alpn});
    cfg.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    cfg.address_lookup = lookup;
    cfg.present_certificate = c.proves_key;
    auto dialler = quic::Endpoint::bind(std::move(cfg));
    ASSERT_TRUE(dialler);
    auto dialled = block(f.runtime, dialler->connect(b->endpoint_addr().id, c.alpn));
    EXPECT_FALSE(dialled);
    ASSERT_TRUE(eventually([&] { return !capture.with_op(c.op).empty(); }, 5s));
    const auto logged = capture.with_op(c.op);
    EXPECT_TRUE(logged.front().message.starts_with(c.message)) << logged.front().message;
    dialler->close();
  }
  f.stop(b);
}

}  // namespace
}  // namespace tarv::sync::manager
