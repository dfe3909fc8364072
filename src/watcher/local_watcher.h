// The local watcher of one space: takes the engine's WorkspaceEvents in order, drops
// those the ignore file excludes and those that are the echo of the program's own writes
// (anti-loop credits), and hands the rest to the handler of their kind. Creations queued
// one behind another (a burst of new files) are handled together: their actors load side
// by side and each file is announced in arrival order. Modifications of different files
// are handled side by side, those of one file in order; every other event waits for the
// modifications before it. Runs until the engine's channel closes; no failure ends it.
// Threads: one task per space on the runtime; nothing here is shared between spaces.
#pragma once

#include <filesystem>
#include <string_view>

#include "watcher/local_changes.h"
#include "watcher/workspace_event.h"

namespace tarv::watcher::local_watcher {

asio::awaitable<void> run_event_loop(LocalWatcherContext ctx, watcher::WorkspaceEventReceiver events);

// True when the space's `.tarvignore` excludes the path (read afresh on every call).
bool is_ignored(const std::filesystem::path& space_root, std::string_view relative_path);

}  // namespace tarv::watcher::local_watcher
