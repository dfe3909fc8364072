// The entry point of file synchronisation: the space handshake, once it has settled who
// hosts, hands its stream here. Exchanges manifests in the fixed order (the host sends
// first), runs the file handshake of its role and then the live session until the
// stream ends.
#pragma once

#include <vector>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/handshake.h"
#include "sync/manager/file_sync/manifest_exchange.h"
#include "sync/manager/file_sync/stream.h"
#include "sync/manager/file_sync_hook.h"

namespace tarv::sync::manager::file_sync {

enum class Role { Host, Guest };

// `our_entries` is this device's walk (walk_file_manifest), made before the hello that
// settled the roles; `feed` was subscribed before that walk. An error ends the session
// before the live session (a failed exchange or handshake); success once the live
// session's stream has ended.
asio::awaitable<Status> run_file_sync(FileSyncContext ctx, quic::Connection conn, quic::BiStream stream,
                                      LocalDeltaFeed feed, Role role,
                                      std::vector<protocol::FileManifestEntry> our_entries);

// The peer sessions' way in (FileSyncHooks::run): the session's tail mapped onto a
// context over the manager's shared pieces, then run_file_sync.
asio::awaitable<Status> run_session(FileSyncSession session, std::shared_ptr<OpaquePuller> tier2);

// Hooks for SpaceSyncManager::Options::file_sync: the walk on the blocking pool and
// run_session with the given kept-whole file puller (none: such files are not pulled).
std::shared_ptr<FileSyncHooks> make_file_sync_hooks(std::shared_ptr<OpaquePuller> tier2 = nullptr);

}  // namespace tarv::sync::manager::file_sync
