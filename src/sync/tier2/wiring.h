// Kept-whole files wired into the sync manager: the chunk transfer that file
// synchronisation uses in each session (pulls of announced versions, publishing of this
// device's large files) and the chunk server that the accept loop runs for each
// "tarv/tier2/1" connection.
//
// Contract for whoever builds a SyncManager:
//
//   StartOptions options = ...;
//   tier2::wire(options);              // before SyncManager::start
//   auto manager = co_await SyncManager::start(std::move(options));
//
// wire() replaces options.file_sync by hooks that give every session a chunk transfer
// over the manager's endpoint (chunks kept in the space's chunk store, chosen by the
// environment: `.tarv/blobs` of the space by default) and sets options.tier2_server to
// the chunk server, which serves only peers in the manager's trusted set that the user
// has not disconnected, from the same store. A manager without a space serves no chunks.
// Nothing needs to be done after start or at stop: the endpoint's close ends both.
#pragma once

#include <filesystem>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync_hook.h"
#include "sync/manager/service.h"
#include "sync/tier2/server.h"
#include "sync/tier2/storage.h"
#include "watcher/anti_loop.h"
#include "workspace/event_sink.h"

namespace tarv::sync::tier2 {

// One session's chunk transfer: pulls run as detached tasks on `executor` over
// `endpoint`; chunks go to and come from the store the environment gives for
// `space_root`. None (logged) when no store can be built.
std::shared_ptr<manager::file_sync::OpaquePuller> make_chunk_transfer(quic::Endpoint endpoint,
                                                                      asio::any_io_executor executor,
                                                                      const std::filesystem::path& space_root,
                                                                      std::shared_ptr<EventSink> events,
                                                                      std::shared_ptr<anti_loop::AntiLoop> anti_loop);

// Puts this device's copy of `relative_path` into `store`, chunk by chunk (chunks already
// there are not written again), and records its hashes as the file's stored chunk
// manifest. The file is opened beneath the root without following a link and must be a
// regular file; one that changes while it is read is refused.
asio::awaitable<Result<ChunkManifest>> publish_file(ChunkStore store, std::filesystem::path space_root,
                                                    std::string relative_path);

// The chunk server's view of the manager's peer sets.
std::shared_ptr<PeerAccess> manager_peer_access(manager::SharedManager manager);

struct Wiring {
  std::shared_ptr<manager::FileSyncHooks> file_sync;
  manager::Tier2Server server;
};
// The hooks (the walk of `base`, or the real one when none is given; every session run
// with a chunk transfer) and the chunk server.
Wiring make_wiring(std::shared_ptr<manager::FileSyncHooks> base = nullptr);
// make_wiring(options.file_sync) put into the options.
void wire(manager::StartOptions& options);

}  // namespace tarv::sync::tier2
