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
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync_hook.h"
#include "sync/manager/service.h"
#include "sync/tier2/publish.h"
#include "sync/tier2/server.h"
#include "sync/tier2/storage.h"
#include "watcher/anti_loop.h"
#include "workspace/event_sink.h"

namespace tarv::sync::tier2 {

// One session's chunk transfer: pulls run as detached tasks on `executor` over
// `endpoint`; chunks go to and come from the store the environment gives for
// `space_root`. A version put in place is announced back on `broadcast` to every peer of the
// space, so that the one that offered it records it as shared. None (logged) when no store
// can be built.
std::shared_ptr<manager::file_sync::OpaquePuller> make_chunk_transfer(quic::Endpoint endpoint,
                                                                      asio::any_io_executor executor,
                                                                      const std::filesystem::path& space_root,
                                                                      std::shared_ptr<workspace::EventSink> events,
                                                                      std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop,
                                                                      watcher::LocalChangeSender broadcast,
                                                                      watcher::SharedReplayRing ring);

// publish_kept_whole_early of the files a listing of the space finds, begun as soon as the
// listing is done: the listing (names and sizes only: no file is read) runs on the blocking
// pool while the caller goes on, so that the chunks go into the store while the rest of the
// space is looked at. Alongside, on one blocking thread, the same files are hashed in both
// forms (hash_whole_file), which the watcher's first pass and the walk then take from
// memory. Skips what the walk leaves out: hidden entries, links, and what `.tarvignore`
// excludes. The walk hook of make_wiring begins with it on the process's first walk of a
// space, and so the product's start does.
void publish_kept_whole_at_sight(asio::any_io_executor executor, std::filesystem::path space_root);

// The chunk server's view of the manager's peer sets.
std::shared_ptr<PeerAccess> manager_peer_access(manager::SharedManager manager);

struct Wiring {
  std::shared_ptr<manager::FileSyncHooks> file_sync;
  manager::Tier2Server server;
};
// The hooks (the walk of `base`, or the real one when none is given, alongside
// publish_kept_whole_at_sight on the first walk of a space and followed by
// publish_kept_whole_early of what it found;
// every session run with a chunk transfer) and the chunk server.
Wiring make_wiring(std::shared_ptr<manager::FileSyncHooks> base = nullptr);
// make_wiring(options.file_sync) put into the options.
void wire(manager::StartOptions& options);

}  // namespace tarv::sync::tier2
