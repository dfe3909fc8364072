// Dialling a peer that is already trusted, up to the hand-over to file synchronisation, on
// two real endpoints on 127.0.0.1 driven by one runtime, with the product's timings (the
// handshake's 100 ms pause included); and, in the same run, the bare QUIC handshake
// between the same endpoints. Medians of N dials. Prints:
//   dial_ms <connect_to_peer returned: connected, registered, session started>
//   session_ms <both sides handed the stream to file synchronisation>
//   quic_ms <bare QUIC handshake>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/runtime.h"
#include "sync/manager/file_sync_hook.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/peer_session/lifecycle.h"
#include "sync/manager/state.h"
#include "workspace/workspace_config.h"

using namespace tarv;
using namespace tarv::sync::manager;
using Clock = std::chrono::steady_clock;

namespace {

// Swallows the events, so the manager has a sink to call and reporting adds next to nothing to the
// figures.
class NullSink final : public workspace::EventSink {
 public:
  void emit(std::string_view, const json::Json&) override {}
};

// One end of the pair. The counter is shared because the run hook keeps its own pointer to it
// while the Side itself is returned by value, and atomic because the hook runs on the runtime
// while main polls it.
struct Side {
  SharedManager manager;
  std::shared_ptr<std::atomic<int>> handed_over = std::make_shared<std::atomic<int>>(0);
};

Side make_side(async::Runtime& rt, std::shared_ptr<quic::StaticAddressLookup> book, const std::filesystem::path& root) {
  quic::EndpointConfig config(quic::SecretKey::generate(), {kSyncAlpn, kProbeAlpn, kTier2Alpn});
  // Port 0 lets the system pick a free port, so two endpoints fit on one host. The port chosen is
  // known after the bind, which is why the address enters the book only then.
  config.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  config.address_lookup = book;
  config.executor = rt.executor();
  auto ep = quic::Endpoint::bind(std::move(config));
  if (!ep) throw std::runtime_error(ep.error());
  book->add(ep->addr());
  Side side;
  auto hooks = std::make_shared<FileSyncHooks>();
  hooks->walk = [](std::filesystem::path) -> asio::awaitable<Result<std::vector<tarv::protocol::FileManifestEntry>>> {
    co_return std::vector<tarv::protocol::FileManifestEntry>{};
  };
  // Counts the hand-over and ends at once, so no file work enters the session time. The counter's
  // change is the signal main waits for.
  hooks->run = [count = side.handed_over](FileSyncSession) -> asio::awaitable<Status> {
    ++*count;
    co_return Status{};
  };
  SpaceSyncManager::Options o{.data_dir = root / "data",
                              .space_id = "bench-space",
                              .space_name = "Bench",
                              .space_path = (root / "space").string(),
                              .endpoint = std::move(*ep),
                              .event_sink = std::make_shared<NullSink>(),
                              .executor = rt.executor(),
                              .settings = {},
                              .file_sync = hooks};
  side.manager = std::make_shared<SpaceSyncManager>(std::move(o));
  // The manager is passed as a parameter and not captured: parameters are kept in the coroutine's
  // frame, while captures would go with the lambda object at the end of this statement. The loop
  // ends when accept yields nothing.
  rt.spawn([](SharedManager m) -> asio::awaitable<void> {
    for (;;) {
      auto accept = m->endpoint.accept();
      auto c = co_await std::move(accept);
      if (!c) co_return;
      // Handled in a coroutine of its own, so the loop is back at accept while this connection's
      // handshake still runs.
      asio::co_spawn(m->executor, peer_session::handle_accepted_connection(m, std::move(*c)), asio::detached);
    }
  }(side.manager));
  return side;
}

// Writes the config of one side's space, with the other side as its trusted peer. The id has to
// match the one given to the manager in make_side, and the managers must exist first because the
// peer ids come from them.
void make_space(const std::filesystem::path& folder, const std::string& member) {
  workspace::WorkspaceConfig c;
  c.id = "bench-space";
  c.name = "Bench";
  c.created_at = "0";
  workspace::SyncConfig s = helpers::default_sync_section();
  s.trusted_peers = {member};
  c.sync = s;
  if (!c.save(folder)) throw std::runtime_error("cannot write the bench space");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  // The process id keeps the folders of runs at the same time apart.
  const auto root = std::filesystem::temp_directory_path() / ("tarv-pair-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::vector<double> dial, session, bare;
  {
    // Declared first in this block so that it is destroyed last, after the sides whose endpoints
    // and managers run on its executor.
    async::Runtime rt{2, 2};
    auto book = std::make_shared<quic::StaticAddressLookup>();
    Side a = make_side(rt, book, root / "a");
    Side b = make_side(rt, book, root / "b");
    const std::string ida = a.manager->own_id(), idb = b.manager->own_id();
    make_space(root / "a" / "space", idb);
    make_space(root / "b" / "space", ida);
    // Fills the managers' state in memory: each trusts the other, but only a is told b's endpoint
    // id, since a does all the dialling. block_on returns once this is in place, before the first
    // dial.
    rt.block_on([](SharedManager a, SharedManager b) -> asio::awaitable<void> {
      auto t1 = a->trusted.with([&](auto& s) { s.insert(b->own_id()); });
      co_await std::move(t1);
      auto t2 = b->trusted.with([&](auto& s) { s.insert(a->own_id()); });
      co_await std::move(t2);
      auto d = a->discovered.with([&](auto& m) { m[b->own_id()] = b->endpoint.id(); });
      co_await std::move(d);
    }(a.manager, b.manager));

    for (int i = 0; i < n; ++i) {
      // The counters are never reset, so each round compares with the values just before its dial.
      // The first starts from 0 and 0 and waits until both have moved.
      const int before_a = *a.handed_over, before_b = *b.handed_over;
      const auto start = Clock::now();
      auto dialled = rt.block_on(peer_session::connect_to_peer(a.manager, idb));
      const auto registered = Clock::now();
      if (!dialled) throw std::runtime_error(dialled.error());
      // Sleeps 50 µs between looks, so a session time can come out late by about one sleep.
      // 100,000 looks bound the wait at a little over 5 s.
      for (int spin = 0; spin < 100'000 && (*a.handed_over == before_a || *b.handed_over == before_b); ++spin)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      const auto handed = Clock::now();
      // Both figures count from the same start, so session_ms contains dial_ms.
      dial.push_back(std::chrono::duration<double, std::milli>(registered - start).count());
      session.push_back(std::chrono::duration<double, std::milli>(handed - start).count());
      // Let the session end before the next dial.
      for (int spin = 0; spin < 2000; ++spin) {
        // The sessions are asked for through the runtime, as access to them is awaited. Up to
        // 2,000 tries 1 ms apart give the session at least 2 s to go.
        const bool idle = rt.block_on([](SharedManager m) -> asio::awaitable<bool> {
          auto op = m->sessions.with([](auto& s) { return s.empty(); });
          co_return co_await std::move(op);
        }(a.manager));
        if (idle) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }

      // The bare handshake is timed in the same round as the full dial, so a slow spell of the
      // machine tends to touch both figures.
      const auto q0 = Clock::now();
      auto c = rt.block_on([](SharedManager m, quic::EndpointId peer) -> asio::awaitable<bool> {
        auto op = m->endpoint.connect(peer, kTier2Alpn);
        auto conn = co_await std::move(op);
        co_return conn.has_value();
      }(a.manager, b.manager->endpoint.id()));
      bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - q0).count());
      if (!c) throw std::runtime_error("bare QUIC dial failed");
    }
    a.manager->endpoint.close();
    b.manager->endpoint.close();
    // Gives coroutines still running after the close a moment to finish before the sides and the
    // runtime are torn down.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::error_code ec;
  // The overload with an error code does not throw on a failed removal, so the figures below are
  // still printed.
  std::filesystem::remove_all(root, ec);
  std::printf("dial_ms %.2f\nsession_ms %.2f\nquic_ms %.2f\n", median(dial), median(session), median(bare));
  return 0;
}
