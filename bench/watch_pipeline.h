// A watched space as the sync manager runs one, for the benchmarks: every file loaded
// into its actor, the watcher engine, the local watcher, and one subscriber standing in
// for a peer's writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>

#include "platform/async/runtime.h"
#include "watcher/engine.h"
#include "watcher/local_watcher.h"

namespace tarv::bench {

struct WatchedSpace {
  std::filesystem::path root;
  async::Runtime rt{2, 4};
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop = std::make_shared<watcher::anti_loop::AntiLoop>();
  std::shared_ptr<workspace::RecordingEventSink> sink = std::make_shared<workspace::RecordingEventSink>();
  tarv::watcher::LocalChangeSender broadcast = tarv::watcher::local_change_broadcast();
  std::shared_ptr<tarv::watcher::DeltaReplayRing> ring = std::make_shared<tarv::watcher::DeltaReplayRing>();
  std::shared_ptr<tarv::watcher::ActorRegistry> registry = std::make_shared<tarv::watcher::ActorRegistry>();
  std::optional<async::BroadcastReceiver<tarv::watcher::StampedDelta>> peer;
  std::optional<watcher::engine::WatcherHandle> handle;
  std::optional<async::OneShotReceiver<bool>> loop_ended;

  explicit WatchedSpace(std::filesystem::path r) : root(std::move(r)) {
    std::filesystem::create_directories(root / ".tarv/states");
  }
  ~WatchedSpace() { stop(); }

  bool start(std::chrono::nanoseconds settle = watcher::engine::kSettleWindow) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string rel = e.path().lexically_relative(root).string();
      if (!e.is_regular_file() || rel.starts_with(".")) continue;
      rt.block_on([](tarv::watcher::ActorRegistry& reg, std::string rel, std::string full) -> asio::awaitable<void> {
        auto op = tarv::watcher::spawn_crdt_actor(std::nullopt, reg, rel, full);
        (void)co_await std::move(op);
      }(*registry, rel, e.path().string()));
    }
    auto [tx, rx] = watcher::workspace_event_channel();
    peer.emplace(broadcast.subscribe());
    tarv::watcher::LocalWatcherContext ctx{"bench", root.string(), registry, anti_loop, sink, broadcast, ring};
    auto [ended, ended_rx] = async::oneshot<bool>();
    loop_ended.emplace(std::move(ended_rx));
    rt.spawn([](tarv::watcher::LocalWatcherContext c, watcher::WorkspaceEventReceiver r,
                async::OneShotSender<bool> done) -> asio::awaitable<void> {
      auto loop = tarv::watcher::local_watcher::run_event_loop(std::move(c), std::move(r));
      co_await std::move(loop);
      done.send(true);
    }(std::move(ctx), std::move(rx), std::move(ended)));
    auto [signal, signal_rx] = async::watch<bool>(false);
    auto h = watcher::engine::start(rt.executor(), root, "bench", std::move(tx), anti_loop, std::move(signal),
                                    watcher::engine::EngineOptions{settle});
    if (!h) return false;
    handle.emplace(std::move(*h));
    for (int i = 0; i < 500 && !signal_rx.borrow(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return signal_rx.borrow();
  }

  void stop() {
    handle.reset();
    if (loop_ended) (void)loop_ended->recv_blocking();
    loop_ended.reset();
    peer.reset();
  }

  // The next item, or none after `limit`.
  std::optional<tarv::watcher::StampedDelta> next(std::chrono::milliseconds limit, std::uint64_t* lagged = nullptr) {
    for (;;) {
      // What is queued already is taken without a trip through the runtime.
      auto ready = peer->try_recv();
      if (lagged) *lagged += ready.lagged;
      if (ready.value) return std::move(ready.value);
      if (ready.closed) return std::nullopt;
      if (ready.lagged) continue;
      auto got = rt.block_on(peer->recv_for(limit));
      if (!got) return std::nullopt;
      if (lagged) *lagged += got->lagged;
      if (got->value) return std::move(got->value);
      if (got->closed) return std::nullopt;
    }
  }

  // Takes the broadcast's items as a peer's writer does: a task on the runtime that awaits
  // each one (no timer per item). `take` sees every item with the count lagged before it,
  // on a runtime thread, and answers true once it has all it wants. False when `limit`
  // passed first (the task is then cancelled) or the broadcast closed.
  bool take_until(std::function<bool(const tarv::watcher::StampedDelta&, std::uint64_t)> take,
                  std::chrono::milliseconds limit) {
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool ended = false;
      bool satisfied = false;
    };
    auto shared = std::make_shared<Shared>();
    auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal cancel;
    auto task = [](async::BroadcastReceiver<tarv::watcher::StampedDelta>& rx,
                   std::function<bool(const tarv::watcher::StampedDelta&, std::uint64_t)> take) -> asio::awaitable<bool> {
      for (;;) {
        auto ready = rx.try_recv();
        if (ready.empty) {
          auto wait = rx.recv();
          ready = co_await std::move(wait);
        }
        if (ready.closed) co_return false;
        if (ready.value && take(*ready.value, ready.lagged)) co_return true;
        if (!ready.value && ready.lagged && take(tarv::watcher::StampedDelta{}, ready.lagged)) co_return true;
      }
    };
    asio::co_spawn(strand, task(*peer, std::move(take)),
                   asio::bind_cancellation_slot(cancel.slot(), [shared](std::exception_ptr e, bool done) {
                     std::lock_guard lock(shared->mu);
                     shared->ended = true;
                     shared->satisfied = !e && done;
                     shared->cv.notify_all();
                   }));
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->ended; })) {
      lock.unlock();
      asio::post(strand, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
      lock.lock();
      shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared->ended; });
    }
    return shared->ended && shared->satisfied;
  }

  std::uint64_t recorded() {
    std::lock_guard lock(ring->mu);
    return ring->recorded_total;
  }
};

}  // namespace tarv::bench
