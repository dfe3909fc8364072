// The two halves of the manifest exchange on the session's stream, and the blocking walk
// run on the blocking pool.
#pragma once

#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "platform/quic/endpoint.h"

namespace tarv::sync::manager::file_sync {

struct PeerManifest {
  std::vector<protocol::FileManifestEntry> entries;
  std::vector<protocol::DeletionEntry> deletions;
  std::vector<protocol::RenameEntry> renames;
};

// build_file_manifest on the blocking pool.
asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> walk_file_manifest(std::filesystem::path space_root);
// build_file_listing on the blocking pool.
asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> list_file_manifest(std::filesystem::path space_root);

namespace io {

asio::awaitable<Status> send_space_manifest(quic::SendStream* send, std::vector<protocol::FileManifestEntry> entries,
                                            std::vector<protocol::DeletionEntry> deletions,
                                            std::vector<protocol::RenameEntry> renames);

// Reads the peer's manifest and agrees file ids with it (the smaller id wins); loaded
// actors of files whose id changed reload under the new one. A failed agreement is
// logged and files are then matched by path.
asio::awaitable<Result<PeerManifest>> receive_space_manifest(FrameReader* recv, const FileSyncContext& ctx);

// Reloads the actors of the paths so that they hold and announce their new file ids.
asio::awaitable<void> refresh_actor_identities(const FileSyncContext& ctx, std::vector<std::string> paths);

}  // namespace io
}  // namespace tarv::sync::manager::file_sync
