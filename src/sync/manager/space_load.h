// Starting sync loads every file of a space into its CRDT actor before the watcher starts.
// The sync manager's start and the sync node share this step.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "sync/manager/file_sync_hook.h"
#include "watcher/actor_registry.h"

namespace tarv::sync::manager {

// How many files' actors are started per hold of the registry's lock.
inline constexpr std::size_t kLoadsPerLock = 256;

// Loads each listed file (relative to `space`; folder entries, ending in "/", and empty
// paths are skipped) into a new actor registered under its path, all of them at once; a
// file that has an actor already keeps it. The ids of files without one are claimed
// first, in shared manifest cycles: those of `without_ids` when given (what a listing
// just read from the manifest), else those the manifest shows without one. A file whose
// load fails is logged at warn level ("Failed to load file <path>: <error>") and has no
// actor; one whose first bytes show it is no text has its load made, and refused, on the
// blocking pool, with no actor's thread started for it. Returns once every load has
// answered.
asio::awaitable<void> load_files_into_actors(watcher::SharedActorRegistry actors, std::filesystem::path space,
                                             std::vector<std::string> relative_paths,
                                             std::optional<std::vector<std::string>> without_ids = std::nullopt);

// The start's load: the files that the hooks' listing of `space` finds (their walk when
// they have no listing), through load_files_into_actors. A failed listing loads nothing.
asio::awaitable<void> load_space_files(std::shared_ptr<FileSyncHooks> hooks, watcher::SharedActorRegistry actors,
                                       std::filesystem::path space);

}  // namespace tarv::sync::manager
