/*
 * Exchanges file manifests with a peer: builds this side's entries on the blocking pool, sends
 * them as one SpaceManifest message, and takes in the peer's. Receiving also settles file
 * identities against the peer's entries, then has the actors of the changed files reload from disk
 * before the caller gets the manifest. A read or decoding error, or another kind of message, fails
 * the receive, while trouble with identities is only logged.
 */
#include "sync/manager/file_sync/manifest_exchange.h"

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"

namespace tarv::sync::manager::file_sync {

asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> walk_file_manifest(std::filesystem::path space_root) {
  // The path is moved into the closure, so the pool's work owns it.
  auto op = async::run_blocking([root = std::move(space_root)] { return manifest_walk::build_file_manifest(root); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> list_file_manifest(std::filesystem::path space_root) {
  auto op = async::run_blocking([root = std::move(space_root)] { return manifest_walk::build_file_listing(root); });
  co_return co_await std::move(op);
}

namespace io {

asio::awaitable<Status> send_space_manifest(quic::SendStream* send, std::vector<protocol::FileManifestEntry> entries,
                                            std::vector<protocol::DeletionEntry> deletions,
                                            std::vector<protocol::RenameEntry> renames) {
  protocol::SyncMessage message =
      protocol::SyncMessage::SpaceManifest{std::move(entries), std::move(deletions), std::move(renames)};
  // An oversized manifest is refused by write_message before anything is written, so the error
  // then leaves no partial frame on the stream.
  auto op = write_message(send, message.encode());
  co_return co_await std::move(op);
}

asio::awaitable<void> refresh_actor_identities(const FileSyncContext& ctx, std::vector<std::string> paths) {
  for (auto& path : paths) {
    auto found_op = actors::lookup(ctx, path);
    auto sender = co_await std::move(found_op);
    // A path without an actor is skipped; a failed reload below is logged and the remaining paths
    // still get their turn.
    if (!sender) continue;
    auto load = actors::load_from_disk(*sender, ctx.full_path(path).string());
    Status reloaded = co_await std::move(load);
    if (!reloaded)
      log::warn("[SYNC] the file's actor could not take on its agreed identity: " + reloaded.error(),
                {{"op", "file_id_actor_refresh_failed"}, {"path", path}});
  }
}

asio::awaitable<Result<PeerManifest>> receive_space_manifest(FrameReader* recv, const FileSyncContext& ctx) {
  auto read = recv->read_message();
  auto body = co_await std::move(read);
  if (!body) co_return std::unexpected(body.error());
  auto decoded = protocol::decode_envelope(*body);
  if (!decoded) co_return std::unexpected(decoded.error());
  auto* manifest = decoded->message.get_if<protocol::SyncMessage::SpaceManifest>();
  if (!manifest) co_return fail("Expected SpaceManifest, got " + protocol::debug_form(decoded->message));
  PeerManifest peer{std::move(manifest->file_manifest), std::move(manifest->deletions), std::move(manifest->renames)};
  // `entries` points into `peer` in this coroutine's frame, so the work must be awaited before
  // `peer` is returned.
  auto agree = async::run_blocking([root = ctx.space_root, entries = &peer.entries] {
    return manifest_walk::agree_file_identities(root, *entries, false);
  });
  auto agreed = co_await std::move(agree);
  if (!agreed) {
    log::warn("[SYNC] could not agree file identities with this peer; falling back to path matching: " + agreed.error(),
              {{"op", "file_id_reconcile_failed"}, {"space", ctx.space_root}});
  } else if (!agreed->changed_paths.empty()) {
    // Runs only after the agreement has finished, so that the actors reload what it left on disk.
    auto refresh = refresh_actor_identities(ctx, agreed->changed_paths);
    co_await std::move(refresh);
  }
  co_return peer;
}

}  // namespace io
}  // namespace tarv::sync::manager::file_sync
