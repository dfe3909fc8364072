// The command executor of the leader: serves requests against the process's core state.
// Sync commands go to a manager behind `SyncControl`; without one they answer as idle.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "core/channel.h"

namespace tarv::core {

// What the executor needs of a running sync manager.
class SyncControl {
 public:
  virtual ~SyncControl() = default;
  virtual std::string space_name() const = 0;
  virtual std::string space_id() const = 0;
  virtual std::uint64_t session_count() const = 0;
};

class Executor {
 public:
  Executor() = default;
  CommandResult execute(CommandRequest request);

  // The folder the file and folder requests work in, as stored.
  std::optional<std::filesystem::path> current_space() const;
  // An absolute, canonical path inside the current space.
  std::expected<std::filesystem::path, CoreError> resolve_in_space(const std::string& relative) const;

  void set_sync(std::shared_ptr<SyncControl> sync);

 private:
  CommandResult read_file(const request::ReadFile& r) const;
  CommandResult list_directory(const request::ListDirectory& r) const;
  CommandResult set_current_space(const request::SetCurrentSpace& r);
  CommandResult run_in_space(const request::RunInSpace& r);
  CommandResult sync_status() const;

  mutable std::shared_mutex mutex_;
  // Held by SetCurrentSpace and for the whole of a RunInSpace, so the pair is one step.
  std::recursive_mutex space_step_;
  std::optional<std::filesystem::path> current_space_;
  std::shared_ptr<SyncControl> sync_;
};

}  // namespace tarv::core
