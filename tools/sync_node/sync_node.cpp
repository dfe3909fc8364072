// One device's side of a space: its QUIC endpoint on 127.0.0.1 (key kept in the data
// directory), every file loaded into its CRDT actor, the watcher and the local watcher,
// and file synchronisation with every peer that dials in and with the peers given to dial
// (redialled whenever a session ends), with the CRDT engine's own writes forwarded to the
// peers as `serve` forwards them. No pairing: this drives file synchronisation only.
// Files too large for one message move as chunks: the node serves its chunk store to the
// peers it has had a session with, and pulls what they announce.
//
//   tarv-sync-node --space DIR --data DIR --addr-file FILE [--port N] [--settle-ms N]
//                  [--peer ID@HOST:PORT]... [--log FILE] [--exit-after-received N]
//
// With --exit-after-received, the process ends at once (as a crash would, exit status
// 137) right after the N-th file a handshake received is written, before the ids of its
// round are recorded.
//
// The address file receives "ID HOST:PORT" once the endpoint listens. SIGTERM or SIGINT
// ends the process.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <set>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "crdt/client_id.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/file_sync/receipts.h"
#include "sync/manager/space_load.h"
#include "sync/manager/tasks.h"
#include "protocol/frame.h"
#include "sync/tier2/server.h"
#include "sync/tier2/wiring.h"
#include "watcher/engine.h"
#include "watcher/local_watcher.h"
#include "workspace/endpoint_key.h"

namespace {

using namespace std::chrono_literals;
using namespace tarv;
using namespace tarv::sync::manager;
namespace stdfs = std::filesystem;

constexpr const char* kAlpn = "/tarv-sync/1";
constexpr const char* kSpaceId = "sync-node-space";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  stdfs::path space, data, addr_file, log_file;
  std::uint16_t port = 0;
  int settle_ms = 300;
  int exit_after_received = 0;
  std::vector<std::string> peers;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--space") o.space = v;
    else if (k == "--data") o.data = v;
    else if (k == "--addr-file") o.addr_file = v;
    else if (k == "--log") o.log_file = v;
    else if (k == "--port") o.port = static_cast<std::uint16_t>(std::stoi(v));
    else if (k == "--settle-ms") o.settle_ms = std::stoi(v);
    else if (k == "--peer") o.peers.push_back(v);
    else if (k == "--exit-after-received") o.exit_after_received = std::stoi(v);
    else return false;
  }
  return !o.space.empty() && !o.data.empty() && !o.addr_file.empty();
}

std::optional<quic::EndpointAddr> parse_peer(const std::string& text) {
  const auto at = text.find('@'), colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return std::nullopt;
  auto id = quic::EndpointId::parse(text.substr(0, at));
  if (!id) return std::nullopt;
  std::error_code ec;
  auto address = asio::ip::make_address(text.substr(at + 1, colon - at - 1), ec);
  if (ec) return std::nullopt;
  return quic::EndpointAddr{*id, {{address, static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)))}}};
}

// Without pairing, the peers this node trusts with its chunks, as members of its one
// space, are those it has had a sync session with.
class SessionPeers final : public tarv::sync::tier2::PeerAccess {
 public:
  void add(const std::string& id) {
    std::lock_guard l(mu_);
    ids_.insert(id);
  }
  asio::awaitable<bool> explicitly_disconnected(std::string) override { co_return false; }
  asio::awaitable<bool> trusted(std::string id) override {
    std::lock_guard l(mu_);
    co_return ids_.contains(id);
  }
  asio::awaitable<bool> member(std::string id) override {
    std::lock_guard l(mu_);
    co_return ids_.contains(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

struct Node {
  file_sync::FileSyncContext base;
  quic::Endpoint endpoint;
  std::shared_ptr<SessionPeers> peers = std::make_shared<SessionPeers>();
  // True once the watcher's first pass is done: sessions wait for it, as the sync manager's
  // sessions do, while the endpoint already answers.
  async::WatchReceiver<bool> first_pass;
  // The hooks `tarv serve` gives its sync manager: the chunk-wired walk.
  std::shared_ptr<FileSyncHooks> hooks = tarv::sync::tier2::make_wiring().file_sync;

  file_sync::FileSyncContext context_for(const std::string& peer) const {
    auto ctx = base;
    ctx.peer_id = peer;
    return ctx;
  }
};

// Waits (at most 10 s, as the watcher's first pass of a large space may take) until the
// watcher's first pass is done.
asio::awaitable<void> first_pass_done(std::shared_ptr<Node> node) {
  async::WatchReceiver<bool> done = node->first_pass;  // a receiver of this session's own
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (int i = 0; i < 100 && !done.borrow(); ++i) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= 0s) break;
    auto changed = async::with_timeout(done.changed(), left);
    auto outcome = co_await std::move(changed);
    if (!outcome || !*outcome) break;  // timed out, or the watcher is gone
  }
}

asio::awaitable<void> run_one(std::shared_ptr<Node> node, quic::Connection conn, quic::BiStream stream,
                              file_sync::Role role) {
  auto ready = first_pass_done(node);
  co_await std::move(ready);
  const std::string peer = conn.remote_id().to_string();
  node->peers->add(peer);
  file_sync::LocalDeltaFeed feed = file_sync::subscribe_local_changes(node->base.broadcast, node->base.ring, peer);
  // The walk the sync manager's sessions run (files that go as chunks start going into the
  // chunk store as soon as it has found them).
  auto walk = node->hooks->walk(node->base.space_root);
  auto entries = co_await std::move(walk);
  if (!entries) {
    log::error("[NODE] walk failed: " + entries.error(), {{"op", "node_walk_failed"}});
    if (role == file_sync::Role::Host) co_return;
    entries = std::vector<tarv::protocol::FileManifestEntry>{};
  }
  auto op = file_sync::run_file_sync(node->context_for(peer), conn, std::move(stream), std::move(feed), role,
                                     std::move(*entries));
  Status done = co_await std::move(op);
  log::info("[NODE] session ended: " + (done ? std::string("ok") : done.error()), {{"op", "node_session_ended"}, {"peer", peer}});
  conn.close(0, "session over");
}

asio::awaitable<void> accept_loop(std::shared_ptr<Node> node) {
  for (;;) {
    auto accept = node->endpoint.accept();
    auto conn = co_await std::move(accept);
    if (!conn) co_return;
    auto ex = co_await asio::this_coro::executor;
    if (conn->alpn() == kTier2Alpn) {
      asio::co_spawn(ex, tarv::sync::tier2::server::serve_peer_connection(node->base.space_root, *conn, node->peers),
                     asio::detached);
      continue;
    }
    asio::co_spawn(ex, [](std::shared_ptr<Node> n, quic::Connection c) -> asio::awaitable<void> {
      auto bi = async::with_timeout(c.accept_bi(), 10s);
      auto stream = co_await std::move(bi);
      if (!stream || !*stream) co_return;
      auto op = run_one(n, c, std::move(**stream), file_sync::Role::Guest);
      co_await std::move(op);
    }(node, *conn), asio::detached);
  }
}

asio::awaitable<void> dial_loop(std::shared_ptr<Node> node, quic::EndpointAddr peer) {
  while (!g_stop) {
    auto dial = async::with_timeout(node->endpoint.connect(peer, kAlpn), 8s);
    auto conn = co_await std::move(dial);
    if (conn && *conn) {
      auto bi = (*conn)->open_bi();
      auto stream = co_await std::move(bi);
      if (stream) {
        auto op = run_one(node, **conn, std::move(*stream), file_sync::Role::Host);
        co_await std::move(op);
      }
    }
    auto pause = async::sleep_for(500ms);
    co_await std::move(pause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::cerr << "usage: tarv-sync-node --space DIR --data DIR --addr-file FILE [--port N] [--settle-ms N] "
                 "[--peer ID@HOST:PORT]... [--log FILE] [--exit-after-received N]\n";
    return 2;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  stdfs::create_directories(o.data);
  stdfs::create_directories(o.space / ".tarv/states");
  if (!o.log_file.empty()) log::init_file(o.log_file, log::Level::Info);
  crdt::client_id::init(o.data);
  const workspace::EndpointSecret secret = tarv::workspace::helpers::load_or_create_endpoint_key(o.data);
  auto key = quic::SecretKey::from_bytes(secret.bytes());
  if (!key) {
    std::cerr << "bad endpoint key\n";
    return 1;
  }
  async::Runtime rt(4, 4);
  quic::EndpointConfig config(*key, {kAlpn, kTier2Alpn});
  config.bind_address = {asio::ip::make_address("127.0.0.1"), o.port};
  // Pulls of kept-whole files dial the announcing peer by id: the peers given to dial are
  // known by address (a peer that only dials in cannot be pulled from).
  auto lookup = std::make_shared<quic::StaticAddressLookup>();
  std::vector<quic::EndpointAddr> dial;
  for (const auto& text : o.peers) {
    auto peer = parse_peer(text);
    if (!peer) {
      std::cerr << "bad --peer " << text << "\n";
      return 2;
    }
    lookup->add(*peer);
    dial.push_back(*peer);
  }
  config.address_lookup = lookup;
  config.idle_timeout = 5000ms;
  config.keep_alive = 1000ms;
  auto endpoint = quic::Endpoint::bind(std::move(config));
  if (!endpoint) {
    std::cerr << "bind: " << endpoint.error() << "\n";
    return 1;
  }
  auto [first_tx, first_rx] = async::watch<bool>(false);
  auto node = std::make_shared<Node>(Node{
      file_sync::FileSyncContext{kSpaceId, stdfs::absolute(o.space), "", std::make_shared<workspace::RecordingEventSink>(),
                                 watcher::local_change_broadcast(), std::make_shared<watcher::DeltaReplayRing>(),
                                 std::make_shared<tarv::watcher::anti_loop::AntiLoop>(), std::make_shared<watcher::ActorRegistry>(), nullptr,
                                 std::nullopt, "", nullptr},
      *endpoint, std::make_shared<SessionPeers>(), std::move(first_rx)});
  // The recording sink would grow without end in a long run; events go nowhere here.
  struct Quiet final : workspace::EventSink {
    void emit(std::string_view, const json::Json&) override {}
  };
  node->base.event_sink = std::make_shared<Quiet>();
  if (o.exit_after_received > 0) {
    auto written = std::make_shared<std::atomic<int>>(0);
    node->base.after_received_write = [written, last = o.exit_after_received] {
      if (++*written >= last) std::_Exit(137);
    };
  }
  node->base.tier2 = tarv::sync::tier2::make_chunk_transfer(node->endpoint, rt.executor(), node->base.space_root,
                                                            node->base.event_sink, node->base.anti_loop,
                                                            node->base.broadcast, node->base.ring);
  // The endpoint answers, and peers may dial, while the files load and the first pass runs:
  // a peer starting at the same time gets ready meanwhile, and the sessions begin once the
  // pass is done.
  rt.spawn(accept_loop(node));
  for (const auto& peer : dial) rt.spawn(dial_loop(node, peer));
  {
    const auto local = node->endpoint.local_address();
    const stdfs::path tmp = o.addr_file.string() + ".tmp";
    std::ofstream(tmp) << node->endpoint.id().to_string() << " 127.0.0.1:" << local.port() << "\n";
    stdfs::rename(tmp, o.addr_file);
  }

  // What the actors write by themselves (an edit on disk taken in before a peer's change,
  // board conflict records) goes to the peers as `serve` sends it.
  auto space_folder = [folder = node->base.space_root.string()]() -> asio::awaitable<std::string> { co_return folder; };
  rt.spawn(tasks::forward_own_writes(
      tasks::OwnWriteTarget{kSpaceId, std::move(space_folder), node->base.event_sink, node->base.broadcast, node->base.ring},
      tarv::crdt::own_writes::channel().subscribe()));

  // Every file of the walk into its actor, as starting sync does (the walk begins by putting
  // the files that go as chunks into the chunk store), once the files received just before
  // the last stop have taken the ids they were written with.
  const stdfs::path root = node->base.space_root;
  if (auto settled = file_sync::receipts::recover(root); !settled)
    log::warn("[NODE] " + settled.error(), {{"op", "node_received_settle_failed"}});
  rt.block_on(load_space_files(node->hooks, node->base.registry, root));

  auto [events_tx, events_rx] = watcher::workspace_event_channel();
  watcher::LocalWatcherContext wctx{kSpaceId, root.string(), node->base.registry, node->base.anti_loop, node->base.event_sink,
                           node->base.broadcast, node->base.ring};
  rt.spawn(watcher::local_watcher::run_event_loop(wctx, std::move(events_rx)));
  auto watcher = watcher::engine::start(rt.executor(), root, kSpaceId, std::move(events_tx), node->base.anti_loop,
                                        std::move(first_tx),
                                        watcher::engine::EngineOptions{std::chrono::milliseconds(o.settle_ms)});
  if (!watcher) {
    std::cerr << "watch: " << watcher.error() << "\n";
    return 1;
  }
  while (!g_stop) std::this_thread::sleep_for(50ms);
  node->endpoint.close();
  std::this_thread::sleep_for(200ms);
  log::shutdown();
  std::_Exit(0);  // actors and tasks are abandoned; everything they wrote is on disk
}
