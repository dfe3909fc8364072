// The command executor of the leader: serves every request against the process's core state
// (Transport's in-process side). Requests run on the caller's thread; the ones that talk to
// the sync manager wait for it on the core runtime, so the caller must not be one of that
// runtime's threads. Locks: the sync-manager slot before the current space, never the other
// way round; StartSync and StopSync hold the slot for writing across the manager's start or
// stop, every other user of the manager holds it for reading.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <string>

#include "core/channel.h"
#include "core/state.h"

namespace tarv::core {

class Executor {
 public:
  // A core of its own: no data directory, no events.
  Executor();
  explicit Executor(std::shared_ptr<CoreState> state);

  CommandResult execute(CommandRequest request);

  // The folder the file and folder requests work in, as stored.
  std::optional<std::filesystem::path> current_space() const;
  // An absolute, canonical path inside the current space.
  std::expected<std::filesystem::path, CoreError> resolve_in_space(const std::string& relative) const;
  // As resolve_in_space, but a link at the end is kept as the link itself.
  std::expected<std::filesystem::path, CoreError> resolve_leaf_in_space(const std::string& relative) const;

  const std::shared_ptr<CoreState>& state() const { return state_; }

 private:
  CommandResult read_file(const request::ReadFile& r) const;
  CommandResult list_directory(const request::ListDirectory& r) const;
  CommandResult list_spaces() const;
  CommandResult create_space(const request::CreateSpace& r);
  // Refuses a folder that must not become a space, naming why.
  std::expected<void, CoreError> check_new_space(const std::filesystem::path& folder,
                                                 const std::filesystem::path& spaces_folder) const;
  CommandResult set_current_space(const request::SetCurrentSpace& r);
  CommandResult run_in_space(const request::RunInSpace& r);
  CommandResult sync_status();
  CommandResult perf_stats();

  CommandResult start_sync(const request::StartSync& r);
  CommandResult stop_sync();
  CommandResult discover_peers();
  CommandResult connect_to_peer(const request::ConnectToPeer& r);
  CommandResult connected_peers();
  CommandResult respond_to_pin(const request::RespondToPin& r);
  CommandResult respond_to_offer(const request::RespondToSpaceOffer& r);
  CommandResult revoke_peer(const request::RevokeTrustedPeer& r);
  CommandResult disconnect_peer(const request::DisconnectPeer& r);

  CommandResult rename_folder(const request::RenameFolder& r);
  CommandResult delete_folder(const request::DeleteFolder& r);
  CommandResult trash_list();
  CommandResult trash_restore(const request::TrashRestore& r);
  CommandResult trash_purge(const request::TrashPurge& r);
  CommandResult trash_empty(const request::TrashEmpty& r);
  CommandResult fingerprint_space();
  CommandResult launch_core_app(const request::LaunchCoreApp& r);
  CommandResult execute_wasm(const request::ExecuteWasm& r);
  CommandResult install_extension(const request::InstallExtension& r);

  std::shared_ptr<CoreState> state_;
  // Held by SetCurrentSpace and for the whole of a RunInSpace, so the pair is one step.
  std::recursive_mutex space_step_;
};

// "tarv://<app>/?path=<path, percent-encoded>": only the built-in apps, only a path that lies
// inside `space`. Exposed for the front ends that show the link.
std::expected<std::string, CoreError> launch_url(const std::string& app, const std::string& path,
                                                 const std::filesystem::path& space);

// The built-in apps a deep link may name.
inline constexpr std::string_view kCoreApps[] = {"text", "vg", "htmlviewer", "folderbrowser"};

}  // namespace tarv::core
