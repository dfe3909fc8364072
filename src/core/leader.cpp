/*
 * Ties the election over a data directory to the core that answers requests. start() builds state,
 * executor and coordinator in that order, because the coordinator's handler needs the executor as
 * soon as it serves; shutdown() stops the coordinator before the state it feeds.
 */
#include "core/leader.h"

#include <cstdlib>

#include "paths/app_paths.h"

namespace tarv::core {

Result<std::filesystem::path> resolve_data_dir() {
  // A variable set to empty text counts as unset and the search goes on.
  if (const char* set = std::getenv("TARV_DATA_DIR"); set && *set) return std::filesystem::path(set);
  if (auto data = paths::platform_data_dir()) return *data / "tarv";
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && std::filesystem::path(run).is_absolute())
    return std::filesystem::path(run) / "tarv";
  return fail("no per-user folder for Tarv's data: set TARV_DATA_DIR, XDG_DATA_HOME or HOME");
}

Leader::Leader(LeaderOptions options) : options_(std::move(options)) {}

Leader::~Leader() { shutdown(); }

ipc::ChannelResult<void> Leader::start() {
  state_ = std::make_shared<CoreState>(options_.data_dir, options_.event_sink, options_.hooks);
  executor_ = std::make_shared<Executor>(state_);
  // The handler holds the executor weakly, so it does not keep the core alive: a request arriving
  // after the executor is released gets an error.
  std::weak_ptr<Executor> weak = executor_;
  coordinator_ = std::make_unique<ProcessCoordinator>([weak](CommandRequest request) -> CommandResult {
    auto ex = weak.lock();
    if (!ex) return std::unexpected(CoreError::ipc("the leader is shutting down"));
    return ex->execute(std::move(request));
  });
  auto started = coordinator_->start(options_.data_dir);
  if (!started || !coordinator_->is_leader()) {
    // A follower has no core of its own.
    executor_.reset();
    state_.reset();
  }
  return started;
}

bool Leader::is_leader() const { return coordinator_ && coordinator_->is_leader(); }

std::shared_ptr<Transport> Leader::transport() const {
  return coordinator_ ? coordinator_->transport() : nullptr;
}

CommandResult Leader::start_sync(std::string space_path, std::optional<std::string> relay_url) {
  auto t = transport();
  if (!t) return std::unexpected(CoreError::ipc("not started"));
  return t->execute(request::StartSync{std::move(space_path), std::move(relay_url)});
}

void Leader::shutdown() {
  // The null checks let this run again, after a failed start, or without any start.
  if (coordinator_) coordinator_->shutdown();  // no new requests from other processes
  if (state_) state_->shutdown();
  coordinator_.reset();
  executor_.reset();
  state_.reset();
}

}  // namespace tarv::core
