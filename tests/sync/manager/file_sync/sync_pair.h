// Two (or more) copies of one space in temporary folders, each with its own actor
// registry, anti-loop state, local-change broadcast and CRDT client id, joined by real
// QUIC endpoints on 127.0.0.1 and running the real file synchronisation.
#pragma once

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "crdt/actor.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/state.h"
#include "test_support/temp_dir.h"
#include "watcher/local_delta.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
inline constexpr const char* kSyncAlpn = "/tarv-sync/1";
inline constexpr const char* kSpaceId = "space-under-test";

inline quic::Endpoint bind_endpoint() {
  quic::EndpointConfig c(quic::SecretKey::generate(), {kSyncAlpn});
  c.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  c.idle_timeout = 5000ms;
  c.keep_alive = 1000ms;
  auto ep = quic::Endpoint::bind(std::move(c));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

inline void dump_logs(const log::Capture& logs) {
  for (const auto& r : logs.records()) {
    if (r.level < log::Level::Info && r.message.empty()) continue;
    std::string line = r.message;
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value.substr(0, 80);
    std::fprintf(stderr, "  log: %s\n", line.c_str());
  }
}

// Polls `done` every 20 ms for at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 8000ms) {
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

struct Side {
  Side(async::Runtime& runtime, stdfs::path folder, std::uint64_t client)
      : rt(&runtime), root(std::move(folder)), client_id(client) {
    stdfs::create_directories(root / ".tarv/states");
  }
  ~Side() {
    // Actors stop when their handles go; do it off the runtime's threads.
    registry.reset();
  }

  async::Runtime* rt;
  stdfs::path root;
  std::uint64_t client_id;
  quic::Endpoint endpoint = bind_endpoint();
  std::shared_ptr<watcher::ActorRegistry> registry = std::make_shared<watcher::ActorRegistry>();
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
  std::shared_ptr<workspace::RecordingEventSink> sink = std::make_shared<workspace::RecordingEventSink>();
  watcher::LocalChangeSender broadcast = watcher::local_change_broadcast();
  watcher::SharedReplayRing ring = std::make_shared<watcher::DeltaReplayRing>();

  std::string id() const { return endpoint.id().to_string(); }

  FileSyncContext context(std::string peer) const {
    FileSyncContext ctx{kSpaceId, root, std::move(peer), sink, broadcast, ring, anti_loop, registry, nullptr, client_id, ""};
    return ctx;
  }

  void write(const std::string& rel, std::string_view text) { test::write_file(root / rel, text); }
  std::string read(const std::string& rel) const { return test::read_file(root / rel); }
  bool has(const std::string& rel) const {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(root / rel, ec));
  }

  // As starting sync does: every file of the space loaded into its actor.
  void load_all() {
    std::vector<std::string> files;
    for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
      const std::string rel = it->path().lexically_relative(root).generic_string();
      if (it->path().filename().string().starts_with(".")) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && !it->is_symlink()) files.push_back(rel);
    }
    for (const auto& rel : files) load(rel);
  }
  void load(const std::string& rel) {
    auto ctx = context("");
    auto out = rt->block_on([](FileSyncContext c, std::string r) -> asio::awaitable<std::string> {
      auto op = actors::actor_for_path(c, r);
      auto sender = co_await std::move(op);
      co_return sender ? std::string() : sender.error();
    }(ctx, rel));
    ASSERT_EQ(out, "") << rel;
  }

  // A local edit as the local watcher makes it: the file written, the actor takes the text
  // and the update goes on the space's broadcast.
  void edit(const std::string& rel, std::string_view text) {
    write(rel, text);
    auto ctx = context("");
    auto failure = rt->block_on([](FileSyncContext c, std::string r, std::string t) -> asio::awaitable<std::string> {
      auto found = actors::lookup(c, r);
      auto sender = co_await std::move(found);
      if (!sender) co_return "no actor";
      auto [reply, replied] = async::oneshot<Result<crdt::actor::Bytes>>();
      (void)crdt::actor::CrdtActorHandle::send_request(
          *sender, crdt::actor::CrdtRequest{crdt::actor::CrdtRequest::LocalChange{t, std::move(reply)}});
      auto wait = replied.recv();
      auto update = co_await std::move(wait);
      if (!update || !*update) co_return "local change failed";
      watcher::local_changes::broadcast_delta(c.broadcast, *c.ring, r, std::move(**update), std::nullopt);
      co_return "";
    }(ctx, rel, std::string(text)));
    ASSERT_EQ(failure, "");
  }

  std::optional<std::string> file_id(const std::string& rel) const {
    auto m = workspace::SpaceManifest::load(root);
    if (!m || !*m) return std::nullopt;
    auto it = (**m).files.find(rel);
    if (it == (**m).files.end() || it->second.crdt_id.empty()) return std::nullopt;
    return it->second.crdt_id;
  }
};

// One session between two sides: `host` dials `guest`; both run file synchronisation
// until the connection is closed.
struct Session {
  std::optional<quic::Connection> host_conn;
  std::optional<async::OneShotReceiver<std::string>> host_done;
  std::optional<async::OneShotReceiver<std::string>> guest_done;

  void close() {
    if (host_conn) host_conn->close(0, "test over");
  }
  // Both ends' results ("" for success), waiting at most a few seconds each.
  std::pair<std::string, std::string> wait() {
    auto h = host_done->recv_blocking();
    auto g = guest_done->recv_blocking();
    return {h.value_or("<no result>"), g.value_or("<no result>")};
  }
};

inline asio::awaitable<std::string> run_side(FileSyncContext ctx, quic::Connection conn, quic::BiStream stream,
                                             LocalDeltaFeed feed, Role role) {
  auto walk = walk_file_manifest(ctx.space_root);
  auto entries = co_await std::move(walk);
  if (!entries) co_return "walk: " + entries.error();
  auto op = run_file_sync(std::move(ctx), std::move(conn), std::move(stream), std::move(feed), role, std::move(*entries));
  Status done = co_await std::move(op);
  co_return done ? std::string() : done.error();
}

inline std::unique_ptr<Session> connect(async::Runtime& rt, Side& host, Side& guest) {
  auto session = std::make_unique<Session>();
  auto [host_tx, host_rx] = async::oneshot<std::string>();
  auto [guest_tx, guest_rx] = async::oneshot<std::string>();
  session->host_done = std::move(host_rx);
  session->guest_done = std::move(guest_rx);
  // Feeds are taken before the walks, as the space handshake does.
  auto host_feed = std::make_shared<LocalDeltaFeed>(subscribe_local_changes(host.broadcast, host.ring, guest.id()));
  auto guest_feed = std::make_shared<LocalDeltaFeed>(subscribe_local_changes(guest.broadcast, guest.ring, host.id()));
  using Dialled = std::pair<std::optional<quic::Connection>, std::string>;
  auto dialled = rt.block_on([](quic::Endpoint ep, quic::EndpointAddr to) -> asio::awaitable<Dialled> {
    auto op = ep.connect(to, kSyncAlpn);
    auto c = co_await std::move(op);
    if (!c) co_return Dialled{std::nullopt, c.error()};
    co_return Dialled{std::move(*c), ""};
  }(host.endpoint, guest.endpoint.addr()));
  if (!dialled.first) throw std::runtime_error(dialled.second);
  auto& conn = dialled.first;
  session->host_conn = *conn;
  rt.spawn([](quic::Connection c, FileSyncContext ctx, std::shared_ptr<LocalDeltaFeed> feed,
              async::OneShotSender<std::string> done) -> asio::awaitable<void> {
    auto open = c.open_bi();
    auto stream = co_await std::move(open);
    if (!stream) {
      done.send("open: " + stream.error());
      co_return;
    }
    auto op = run_side(ctx, c, std::move(*stream), std::move(*feed), Role::Host);
    done.send(co_await std::move(op));
  }(*conn, host.context(guest.id()), host_feed, std::move(host_tx)));
  rt.spawn([](quic::Endpoint ep, FileSyncContext ctx, std::shared_ptr<LocalDeltaFeed> feed,
              async::OneShotSender<std::string> done) -> asio::awaitable<void> {
    auto accept = ep.accept();
    auto c = co_await std::move(accept);
    if (!c) {
      done.send("accept: endpoint closed");
      co_return;
    }
    auto accept_bi = c->accept_bi();
    auto stream = co_await std::move(accept_bi);
    if (!stream) {
      done.send("accept_bi: " + stream.error());
      co_return;
    }
    auto op = run_side(ctx, *c, std::move(*stream), std::move(*feed), Role::Guest);
    done.send(co_await std::move(op));
  }(guest.endpoint, guest.context(host.id()), guest_feed, std::move(guest_tx)));
  return session;
}

using protocol::SyncMessage;
using RawBytes = std::vector<std::uint8_t>;
inline RawBytes bytes(std::string_view s) { return RawBytes(s.begin(), s.end()); }

// The raw peer: an endpoint, its connection and stream to the device under test.
struct RawPeer {
  async::Runtime& rt;
  quic::Endpoint endpoint = bind_endpoint();
  std::optional<quic::Connection> conn;
  std::shared_ptr<quic::BiStream> stream;

  void dial(const quic::EndpointAddr& to) {
    auto opened = rt.block_on([](quic::Endpoint ep, quic::EndpointAddr to) -> asio::awaitable<std::optional<std::pair<quic::Connection, quic::BiStream>>> {
      auto op = ep.connect(to, kSyncAlpn);
      auto c = co_await std::move(op);
      if (!c) co_return std::nullopt;
      auto bi = c->open_bi();
      auto s = co_await std::move(bi);
      if (!s) co_return std::nullopt;
      co_return std::make_pair(*c, std::move(*s));
    }(endpoint, to));
    if (!opened) throw std::runtime_error("raw peer could not dial");
    conn = opened->first;
    stream = std::make_shared<quic::BiStream>(std::move(opened->second));
  }
  void send(const SyncMessage& m, std::optional<std::string> space = std::nullopt) {
    RawBytes body = space ? m.encode(*space) : m.encode();
    auto ok = rt.block_on([](std::shared_ptr<quic::BiStream> s, RawBytes b) -> asio::awaitable<bool> {
      auto op = io::write_message(&s->send, std::move(b));
      co_return static_cast<bool>(co_await std::move(op));
    }(stream, std::move(body)));
    if (!ok) throw std::runtime_error("raw peer could not write");
  }
  // The next message; none when the stream ended or nothing came for 30 s (`timed_out`).
  // The wait is generous: a round of several MiB under the sanitizers on a loaded machine
  // can take seconds, and a hang still ends the test.
  std::optional<SyncMessage> receive() {
    auto got = rt.block_on([](std::shared_ptr<quic::BiStream> s, bool* late) -> asio::awaitable<std::optional<SyncMessage>> {
      auto op = async::with_timeout(io::read_message(&s->recv), std::chrono::seconds(30));
      auto body = co_await std::move(op);
      if (!body) {
        *late = true;
        co_return std::nullopt;
      }
      if (!*body) co_return std::nullopt;
      auto decoded = protocol::decode_envelope(**body);
      if (!decoded) co_return std::nullopt;
      co_return std::move(decoded->message);
    }(stream, &timed_out));
    return got;
  }
  bool timed_out = false;
  // Dials the device, which runs file sync as the guest, and sends `manifest` as the
  // host's; gives the device's session result. With `task` the session runs as a session
  // task does, on the task's strand and cancelled by it; the result then says "cancelled"
  // when it was.
  async::OneShotReceiver<std::string> host_session_with(Side& device, SyncMessage manifest,
                                                        std::shared_ptr<SessionTaskHandle> task = nullptr) {
    auto [tx, rx] = async::oneshot<std::string>();
    auto feed = std::make_shared<LocalDeltaFeed>(
        subscribe_local_changes(device.broadcast, device.ring, endpoint.id().to_string()));
    auto done = std::make_shared<async::OneShotSender<std::string>>(std::move(tx));
    auto session = [](quic::Endpoint ep, FileSyncContext ctx, std::shared_ptr<LocalDeltaFeed> feed,
                      std::shared_ptr<async::OneShotSender<std::string>> done) -> asio::awaitable<void> {
      auto accept = ep.accept();
      auto c = co_await std::move(accept);
      if (!c) co_return done->send("no connection");
      auto bi = c->accept_bi();
      auto s = co_await std::move(bi);
      if (!s) co_return done->send(s.error());
      auto op = run_side(ctx, *c, std::move(*s), std::move(*feed), Role::Guest);
      done->send(co_await std::move(op));
    }(device.endpoint, device.context(endpoint.id().to_string()), feed, done);
    if (task) {
      asio::co_spawn(task->executor(), std::move(session),
                     asio::bind_cancellation_slot(task->slot(), [keep = task, done](std::exception_ptr e) {
                       if (e) done->send("cancelled");
                     }));
    } else {
      rt.spawn(std::move(session));
    }
    dial(device.endpoint.addr());
    send(manifest);
    auto theirs = receive();
    EXPECT_TRUE(theirs && theirs->is<SyncMessage::SpaceManifest>());
    return std::move(rx);
  }
  // Reads until the device's end marker; false when the stream ended first.
  bool read_turn() {
    for (int i = 0; i < 10'000; ++i) {
      auto m = receive();
      if (!m) return false;
      if (auto* d = m->get_if<SyncMessage::FileDeleted>(); d && d->relative_path.empty()) return true;
    }
    return false;
  }
};

// The device under test as the guest of a session that a raw peer hosts; the logs are
// shown when the test failed.
struct RawPeerGuest : ::testing::Test {
  log::Capture logs;
  test::TempDir dir;
  async::Runtime rt{2, 4};
  Side b{rt, dir.path() / "space", 5005};
  RawPeer peer{rt};
  std::optional<async::OneShotReceiver<std::string>> guest_done;

  void TearDown() override {
    if (peer.conn) peer.conn->close(0, "test over");
    if (guest_done) guest_done->recv_blocking();
    if (HasFailure()) dump_logs(logs);
  }
};

}  // namespace tarv::sync::manager::file_sync::testing
