// What a process that may lead holds: the election over one data directory and, when this
// process wins it, the core state, the executor and the control-channel server.
//
// Contract:
// - start() creates the data directory private to the user (0700), then takes
//   `instance.lock` and serves `ipc.sock` (leader) or connects to the process that holds it
//   (follower). Its error is the election's, for the caller to print.
// - transport() is what the front end sends every request through, in either role. A
//   leader's requests run here; a follower's go to the leader.
// - start_sync(space, relay) sends StartSync through that transport: the leader starts its
//   manager for the space ("" for none); a follower gets the leader's answer (for `serve`
//   run in a follower, an error such as "Sync already initialized").
// - shutdown() (also run by the destructor) stops a running manager, stops serving and
//   lets the lock go; it is idempotent and bounded in time.
// - Call transport()->execute() from any thread but the core runtime's own.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/channel.h"
#include "core/executor.h"
#include "core/state.h"
#include "platform/util/result.h"

namespace tarv::core {

// The data directory: `TARV_DATA_DIR` when set, else "tarv" under the per-user data folder
// (`XDG_DATA_HOME`, else ~/.local/share), else under the per-user runtime folder
// (`XDG_RUNTIME_DIR`). Never a shared temporary folder: without any of these it refuses.
// Nothing is created.
Result<std::filesystem::path> resolve_data_dir();

struct LeaderOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<workspace::EventSink> event_sink;  // null: no events
  CoreHooks hooks;
};

class Leader {
 public:
  explicit Leader(LeaderOptions options);
  ~Leader();
  Leader(const Leader&) = delete;
  Leader& operator=(const Leader&) = delete;

  ipc::ChannelResult<void> start();
  bool is_leader() const;
  std::shared_ptr<Transport> transport() const;
  // Null in a follower.
  std::shared_ptr<CoreState> state() const { return state_; }

  CommandResult start_sync(std::string space_path, std::optional<std::string> relay_url);
  void shutdown();

 private:
  LeaderOptions options_;
  std::shared_ptr<CoreState> state_;
  std::shared_ptr<Executor> executor_;
  std::unique_ptr<ProcessCoordinator> coordinator_;
};

}  // namespace tarv::core
