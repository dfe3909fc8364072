/*
 * Owns what a leading process shares between requests: the sync manager's slot, the runtime made
 * on demand and the count of background connects. Each connect_started() needs one matching
 * connect_ended(), or shutdown() waits its full time and logs the rest.
 */
#include "core/state.h"

#include "core/events.h"
#include "platform/log/log.h"
#include "sync/manager/service.h"

namespace tarv::core {

CoreState::CoreState(std::filesystem::path dir, std::shared_ptr<workspace::EventSink> sink, CoreHooks h,
                     std::size_t runtime_threads)
    : data_dir(std::move(dir)),
      event_sink(sink ? std::move(sink) : std::make_shared<events::NullEventSink>()),
      anti_loop(std::make_shared<watcher::anti_loop::AntiLoop>()),
      hooks(std::move(h)),
      runtime_threads_(runtime_threads) {}

CoreState::~CoreState() { shutdown(); }

async::Runtime& CoreState::runtime() {
  // The lock keeps two first callers from each making a runtime.
  std::lock_guard lock(runtime_mutex_);
  if (!runtime_) runtime_ = std::make_unique<async::Runtime>(runtime_threads_);
  return *runtime_;
}

void CoreState::connect_started() {
  std::lock_guard lock(connects_mutex_);
  ++connects_;
}

void CoreState::connect_ended() {
  std::lock_guard lock(connects_mutex_);
  if (connects_ > 0) --connects_;
  connects_done_.notify_all();
}

void CoreState::shutdown(std::chrono::milliseconds wait) {
  std::shared_ptr<sync::manager::SyncManager> manager;
  {
    std::unique_lock lock(sync_mutex);
    // Emptying the slot under the lock gives the manager to one caller only; the stop itself runs
    // after the lock is released, so it does not hold up others who need the slot.
    manager = std::exchange(sync_manager, nullptr);
  }
  if (manager && !manager->stopped()) {
    auto stopped = runtime().block_on(manager->stop());
    if (!stopped)
      log::warn("[CORE] the sync manager did not stop cleanly: " + stopped.error(),
                {{"op", "core_sync_stop_failed"}});
  }
  manager.reset();
  std::unique_lock lock(connects_mutex_);
  // Waiting releases the mutex, which lets connect_ended() lower the count.
  if (!connects_done_.wait_for(lock, wait, [&] { return connects_ == 0; }))
    log::warn("[CORE] background connects still running at shutdown",
              {{"op", "core_connects_outstanding"}, {"count", connects_}});
}

}  // namespace tarv::core
