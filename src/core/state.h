// The core state of a leading process: built once at start-up, shared by every transport
// of the process (the front end's and the control channel's), so a request does the same
// whichever way it came. Everything that changes sits behind one of the two locks (the
// sync-manager slot, then the current space: never the other way round) or in AntiLoop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/util/result.h"
#include "watcher/anti_loop.h"
#include "workspace/event_sink.h"
#include "workspace/registry.h"

namespace tarv::sync::manager {
class SyncManager;
struct StartOptions;
}  // namespace tarv::sync::manager

namespace tarv::core {

// The parts of the core that other libraries provide. Each slot, while empty, makes its
// request answer a clear error (or, for agents, skip the step).
struct CoreHooks {
  // Installs the extension archive at `archive` into `extensions_dir`; gives its id.
  std::function<Result<std::string>(const std::filesystem::path& archive,
                                    const std::filesystem::path& extensions_dir)>
      install_extension;
  // Runs an extension's action; none: the built-in WebAssembly runner.
  std::function<Result<std::string>(const std::string& ext_id, const std::string& action,
                                    const std::string& payload,
                                    const std::optional<std::filesystem::path>& space)>
      execute_wasm;
  // Puts this program's instructions into every detected coding agent's configuration of
  // the project folder; outcomes are the hook's own business.
  std::function<void(const std::filesystem::path& project_dir)> install_agents;
  // Adjusts a manager's start options before it starts (tests bind to 127.0.0.1, shorten
  // timings or give an address lookup).
  std::function<void(sync::manager::StartOptions&)> tune_sync;
};

struct CoreState {
  // `runtime_threads` run the manager.
  CoreState(std::filesystem::path data_dir, std::shared_ptr<workspace::EventSink> sink, CoreHooks hooks = {},
            std::size_t runtime_threads = 2);
  // Stops a running manager and waits (bounded) for background connects to end.
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  const std::filesystem::path data_dir;
  const std::shared_ptr<workspace::EventSink> event_sink;  // never null
  const std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  const CoreHooks hooks;

  // The sync-manager slot; StartSync fills it, StopSync empties it.
  mutable std::shared_mutex sync_mutex;
  std::shared_ptr<sync::manager::SyncManager> sync_manager;

  // The space file, folder, trash and doctor requests act on.
  mutable std::shared_mutex space_mutex;
  std::optional<std::filesystem::path> current_space;

  // Runs the manager's tasks, made on first use; commands wait on it from their own
  // threads, never from one of its threads.
  async::Runtime& runtime();

  // Counts background connects so that shutdown can wait for them.
  void connect_started();
  void connect_ended();
  // Stops the manager, if any, and waits up to `wait` for background connects.
  void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  std::mutex connects_mutex_;
  std::condition_variable connects_done_;
  std::uint64_t connects_ = 0;
  const std::size_t runtime_threads_;
  std::mutex runtime_mutex_;
  // Last, so that it goes first: its threads end before anything they may touch.
  std::unique_ptr<async::Runtime> runtime_;
};

}  // namespace tarv::core
