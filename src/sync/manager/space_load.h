// Starting sync loads every file of a space into its CRDT actor before the watcher starts.
// The sync manager's start and the sync node share this step.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "sync/manager/file_sync_hook.h"
#include "watcher/actor_registry.h"

namespace tarv::sync::manager {

// How many loads are in flight at once. The loads' first ids are claimed in shared
// manifest cycles: the more claims wait together, the fewer cycles (each of which
// rewrites the whole manifest).
inline constexpr std::size_t kLoadsInFlight = 4096;

// Loads each listed file (relative to `space`; folder entries, ending in "/", and empty
// paths are skipped) into a new actor registered under its path, up to kLoadsInFlight at
// once on `executor`. A file whose load fails is logged at warn level ("Failed to load
// file <path>: <error>") and has no actor. Returns once every load has answered.
asio::awaitable<void> load_files_into_actors(SharedActorRegistry actors, std::filesystem::path space,
                                             std::vector<std::string> relative_paths, asio::any_io_executor executor);

// The start's load: the files that the hooks' listing of `space` finds (their walk when
// they have no listing), through load_files_into_actors. A failed listing loads nothing.
asio::awaitable<void> load_space_files(std::shared_ptr<FileSyncHooks> hooks, SharedActorRegistry actors,
                                       std::filesystem::path space, asio::any_io_executor executor);

}  // namespace tarv::sync::manager
