/*
 * Carries one peer session over a single stream: manifests are exchanged, the role's handshake
 * runs, files it left to go as chunks are announced, and the live session takes over the stream. A
 * failed step before the live session returns its error and skips the rest. The context is shared
 * by these steps, and its list of kept-whole files is created before the handshake and read after
 * it. Beside them a detached coroutine waits for disk room and may close the connection. One
 * buffered reader serves both the exchange and the handshake, so its leftover bytes must go to the
 * live session.
 */
#include "sync/manager/file_sync/file_sync.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "platform/log/log.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/state.h"
#include "watcher/sync_events.h"
#include "workspace/chunk_manifest.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync {
namespace {

using protocol::Bytes;
using protocol::SyncMessage;

// Our entries carry the ids as they were walked; agreement may have changed some.
void refresh_ids(const std::filesystem::path& root, std::vector<protocol::FileManifestEntry>& entries) {
  // Without a readable manifest the entries keep the ids they were walked with. The same holds for
  // a file the manifest does not list or lists with an empty id.
  auto m = workspace::load_manifest_shared(root);
  if (!m || !*m) return;
  for (auto& e : entries) {
    if (e.relative_path.ends_with('/')) continue;
    auto it = (**m).files.find(e.relative_path);
    if (it != (**m).files.end() && !it->second.crdt_id.empty()) e.file_id = it->second.crdt_id;
  }
}

// Publishes each file the handshake left to go as chunks and announces its hashes, so
// that the peer's live session pulls it. A file that cannot be published is reported and
// waits for the next handshake; only a failed write ends the session.
asio::awaitable<Status> announce_kept_whole(const FileSyncContext& ctx, quic::SendStream* send) {
  for (const std::string& rel : *ctx.kept_whole) {
    // A file on record keeps the version both devices last held as its record: the peer
    // may have changed it too while they were apart, and its landing here must see both.
    const bool on_record = workspace::chunk_manifest::read(ctx.space_root, rel).has_value();
    // A file without a chunk record passes true here, one with a record passes false.
    auto publish = ctx.tier2->publish_opaque_file(ctx.space_root, rel, !on_record);
    auto hashes = co_await std::move(publish);
    if (!hashes) {
      log::warn("[SYNC] a file kept whole could not be offered as chunks: " + hashes.error(),
                {{"op", "kept_whole_publish_failed"}, {"peer", ctx.peer_id}, {"path", rel}});
      watcher::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "send", hashes.error());
      continue;
    }
    // Counted before the hashes are moved into the message, because the log line below still needs
    // the number.
    const std::size_t count = hashes->size();
    Bytes body = SyncMessage(SyncMessage::SyncOpaqueUpdate{rel, std::move(*hashes)}).encode(ctx.space_id);
    // The check has already logged and reported an oversized message, so the loop just goes on to
    // the next file.
    if (!io::check_send_size(body.size(), rel, ctx)) continue;
    auto write = io::write_message(send, std::move(body));
    if (Status written = co_await std::move(write); !written) co_return written;
    log::info("[SYNC] offered " + rel + " as " + std::to_string(count) + " chunks",
              {{"op", "kept_whole_announced"}, {"peer", ctx.peer_id}, {"path", rel}, {"chunks", count}});
  }
  co_return Status{};
}

// Ends the session once the disk has room for the files it could not write: the next
// connection's handshake brings them.
asio::awaitable<void> end_when_room(std::shared_ptr<NoRoom> no_room, std::filesystem::path root, quic::Connection conn,
                                    std::shared_ptr<const std::atomic<bool>> ended, std::string peer) {
  auto wait = no_room->wait_for_room(root, ended);
  // False means there is nothing to close for, so the connection is left alone.
  if (!co_await std::move(wait)) co_return;
  log::info("[SYNC] the disk has room again; ending this session so that the next handshake brings the files that "
            "could not be written",
            {{"op", "disk_room_again"}, {"peer", peer}, {"space", root}});
  conn.close(0, "disk has room again");
}

// Tells the waiter of end_when_room that the session is over, however it ends.
struct SessionOver {
  // Shared rather than a plain member: the detached waiter may still look at the flag after the
  // session's frame is gone.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  ~SessionOver() { ended->store(true); }
};

}  // namespace

asio::awaitable<Status> run_file_sync(FileSyncContext ctx, quic::Connection conn, quic::BiStream stream,
                                      LocalDeltaFeed feed, Role role, std::vector<protocol::FileManifestEntry> our_entries) {
  handshake::HandshakeInputs in;
  io::FrameReader reader(&stream.recv);
  // Both are set before the context is lent or copied anywhere, so the steps of this session see
  // the same list and the same NoRoom.
  ctx.kept_whole = std::make_shared<std::vector<std::string>>();
  ctx.no_room = std::make_shared<NoRoom>();
  // Lives in this coroutine's frame, so each early co_return below also sets the flag.
  SessionOver over;
  auto executor = co_await asio::this_coro::executor;
  // The waiter gets its own copies of the path, connection and pointers, since the context and
  // connection are moved away further down while it may still be waiting.
  asio::co_spawn(executor, end_when_room(ctx.no_room, ctx.space_root, conn, over.ended, ctx.peer_id), asio::detached);
  if (role == Role::Host) {
    auto send = io::send_space_manifest(&stream.send, our_entries, manifest_walk::deletions_for_wire(ctx.space_root),
                                        manifest_walk::renames_for_wire(ctx.space_root));
    if (Status sent = co_await std::move(send); !sent) co_return sent;
    auto receive = io::receive_space_manifest(&reader, ctx);
    auto peer = co_await std::move(receive);
    if (!peer) co_return std::unexpected(peer.error());
    in.peer = std::move(*peer);
  } else {
    // The guest reads before it writes, mirroring the host's branch; if both sides read first,
    // each would wait for the other.
    auto receive = io::receive_space_manifest(&reader, ctx);
    auto peer = co_await std::move(receive);
    if (!peer) co_return std::unexpected(peer.error());
    in.peer = std::move(*peer);
    auto send = io::send_space_manifest(&stream.send, our_entries, manifest_walk::deletions_for_wire(ctx.space_root),
                                        manifest_walk::renames_for_wire(ctx.space_root));
    if (Status sent = co_await std::move(send); !sent) co_return sent;
  }
  // Done after the exchange, so the peer was sent the ids as walked while the handshake works with
  // those now in the manifest.
  refresh_ids(ctx.space_root, our_entries);
  in.our_entries = std::move(our_entries);
  if (role == Role::Host) {
    auto op = handshake::run_file_handshake_as_host(ctx, &stream.send, &reader, std::move(in));
    if (Status done = co_await std::move(op); !done) co_return done;
  } else {
    auto op = handshake::run_file_handshake_as_guest(ctx, &stream.send, &reader, std::move(in));
    if (Status done = co_await std::move(op); !done) co_return done;
  }
  log::info(ctx.handshake_complete_line.empty() ? "[SYNC] file handshake done with " + ctx.peer_id
                                               : ctx.handshake_complete_line,
            {{"op", "file_handshake_done"}, {"peer", ctx.peer_id}});
  // Without a puller nothing is announced, even when the list has entries. This has to finish
  // before the context and the send stream are moved into the live session.
  if (ctx.tier2 && !ctx.kept_whole->empty()) {
    auto announce = announce_kept_whole(ctx, &stream.send);
    if (Status done = co_await std::move(announce); !done) co_return done;
  }
  // The reader asks for up to 1 MiB at a time and may hold bytes past the last handshake frame. If
  // a read brought that frame and 40 bytes of the next, those 40 are handed on here; dropped, they
  // would leave the live session starting in the middle of a frame. Taking them touches only the
  // reader's buffer, so it does not matter that the receive stream is moved in the same call.
  auto live = stream_deltas(std::move(ctx), std::move(conn), std::move(stream.send), std::move(stream.recv), std::move(feed),
                            reader.take_unread());
  co_await std::move(live);
  co_return Status{};
}

asio::awaitable<Status> run_session(FileSyncSession session, std::shared_ptr<OpaquePuller> tier2) {
  const SpaceSyncManager& m = *session.manager;
  // The values are matched to the context's fields by position, so a change in field order must be
  // repeated here. The session's own event sink wins over the manager's. run_file_sync fills in
  // kept_whole and no_room itself.
  FileSyncContext ctx{session.space_id,
                      session.space_folder,
                      session.peer,
                      session.event_sink ? session.event_sink : m.event_sink,
                      m.local_changes,
                      m.replay_ring,
                      m.anti_loop,
                      m.actors,
                      std::move(tier2),
                      std::nullopt,
                      std::move(session.handshake_complete_line),
                      nullptr};
  const Role role = session.role == SpaceRole::Host ? Role::Host : Role::Guest;
  auto op = run_file_sync(std::move(ctx), std::move(session.connection), std::move(session.stream),
                          std::move(session.feed), role, std::move(session.entries));
  co_return co_await std::move(op);
}

std::shared_ptr<FileSyncHooks> make_file_sync_hooks(std::shared_ptr<OpaquePuller> tier2) {
  auto hooks = std::make_shared<FileSyncHooks>();
  hooks->walk = [](std::filesystem::path root) { return walk_file_manifest(std::move(root)); };
  hooks->list = [](std::filesystem::path root) { return list_file_manifest(std::move(root)); };
  // Each session gets a copy of the pointer, so they all share one puller. run_session takes its
  // arguments by value, so its coroutine does not depend on this lambda's captures.
  hooks->run = [tier2](FileSyncSession session) { return run_session(std::move(session), tier2); };
  return hooks;
}

}  // namespace tarv::sync::manager::file_sync
