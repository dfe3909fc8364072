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

namespace tarv::sync::manager::file_sync {

enum class Role { Host, Guest };

// `our_entries` is this device's walk (walk_file_manifest), made before the hello that
// settled the roles; `feed` was subscribed before that walk. An error ends the session
// before the live session (a failed exchange or handshake); success once the live
// session's stream has ended.
asio::awaitable<Status> run_file_sync(FileSyncContext ctx, quic::Connection conn, quic::BiStream stream,
                                      LocalDeltaFeed feed, Role role,
                                      std::vector<protocol::FileManifestEntry> our_entries);

}  // namespace tarv::sync::manager::file_sync
