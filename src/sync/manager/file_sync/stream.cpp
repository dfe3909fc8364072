// The live session: the read loop, which hands each received body to its kind's handler in
// arrival order, beside the peer writer, which it starts and stops.
#include "sync/manager/file_sync/stream.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>

#include <chrono>

#include "platform/async/task_handle.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/handlers.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/file_sync/peer_change.h"
#include "protocol/frame.h"
#include "watcher/local_changes.h"

namespace tarv::sync::manager::file_sync {

namespace stream {
namespace {

void unexpected_message(const FileSyncContext& ctx) {
  log::warn("Unexpected message type from " + ctx.peer_id + " during streaming", {{"op", "unexpected_stream_message"}});
}

}  // namespace

// Only the tag is read, not the rest of the message. A Delta maps to Edit and a SyncOpaqueUpdate
// to OpaqueUpdate; the other changes keep their names. A tag that is readable but names no change
// falls to the default and gives Unknown, just as an unreadable one does.
watcher::DeltaKey::Kind delta_kind_of_message(std::span<const std::uint8_t> body) {
  using Kind = watcher::DeltaKey::Kind;
  using protocol::Tag;
  const auto tag = protocol::message_tag(body);
  if (!tag) return Kind::Unknown;
  switch (*tag) {
    case Tag::FileUpdate: return Kind::FileUpdate;
    case Tag::FileCreated: return Kind::FileCreated;
    case Tag::FileDeleted: return Kind::FileDeleted;
    case Tag::Delta: return Kind::Edit;
    case Tag::Awareness: return Kind::Awareness;
    case Tag::FileRenamed: return Kind::FileRenamed;
    case Tag::FolderRenamed: return Kind::FolderRenamed;
    case Tag::FolderDeleted: return Kind::FolderDeleted;
    case Tag::FolderCreated: return Kind::FolderCreated;
    case Tag::SyncOpaqueUpdate: return Kind::OpaqueUpdate;
    default: return Kind::Unknown;
  }
}

// Nothing is returned to the read loop: a body that does not decode, or that is meant for another
// space, is logged and dropped, and the session goes on with the next one. `body` is held by value
// in this coroutine's frame because `raw` views it for as long as a handler is awaited.
asio::awaitable<void> handle_body(const FileSyncContext& ctx, const quic::Connection& conn, Bytes body,
                                  std::uint64_t* deltas_recv) {
  auto decoded = protocol::decode_envelope(body);
  if (!decoded) {
    log::error("Bad message from " + ctx.peer_id + ": " + decoded.error() + ". Skipping message to preserve sync stream.",
               {{"op", "bad_stream_message"}, {"peer", ctx.peer_id}});
    co_return;
  }
  // A message that carries no space id passes and is taken as meant for this session's space; only
  // a differing id is dropped. Past this point the id is therefore either absent or equal to ours.
  if (decoded->space_id && *decoded->space_id != ctx.space_id) {
    log::warn("[SYNC] dropped a message addressed to another space",
              {{"op", "foreign_space_message_dropped"}, {"peer", ctx.peer_id}, {"space", text(*decoded->space_id)},
               {"kind", decoded->message.kind_name()}});
    co_return;
  }
  const std::span<const std::uint8_t> raw(body);
  auto& v = decoded->message.variant();
  if (auto* m = std::get_if<SyncMessage::Delta>(&v)) {
    auto op = on_delta(ctx, *m, raw, deltas_recv);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FileUpdate>(&v)) {
    auto op = on_file_update(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FileCreated>(&v)) {
    auto op = on_file_created(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::Awareness>(&v)) {
    // An empty update is ignored. Any other becomes an event and nothing else: no file is touched
    // here.
    if (!m->update.empty()) {
      json::Json p = json::Json::object();
      p["space_id"] = text(ctx.space_id);
      p["relative_path"] = text(m->relative_path);
      workspace::put_event_bytes(p, "update", m->update);
      ctx.event_sink->emit("sync-crdt-awareness", p);
    }
  } else if (auto* m = std::get_if<SyncMessage::SyncOpaqueUpdate>(&v)) {
    // The announcement is dropped without a log line here when the path is screened out or the
    // session has no `tier2`. The pull is called, not awaited, and the callback takes its own copy
    // of the context, so it does not depend on this frame, which may be gone when it runs.
    if (screen(ctx, m->relative_path) && ctx.tier2)
      ctx.tier2->pull_opaque_file(conn.remote_id(), ctx.space_id, ctx.space_root, m->relative_path,
                                  std::move(m->manifest),  // up to 64 MiB, not needed here again
                                  [ctx](std::uint64_t bytes) {
                                    if (ctx.no_room) ctx.no_room->note_failed_write(ctx, bytes);
                                  });
  } else if (auto* m = std::get_if<SyncMessage::FileDeleted>(&v)) {
    // An empty path is the handshake's end marker and has no meaning once the session is live. It
    // must not reach the deletion handler, where it would name no file below the space folder.
    if (m->relative_path.empty()) {
      unexpected_message(ctx);
    } else {
      auto op = on_file_deleted(ctx, *m, decoded->space_id, raw);
      co_await std::move(op);
    }
  } else if (auto* m = std::get_if<SyncMessage::FileRenamed>(&v)) {
    auto op = on_file_renamed(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderCreated>(&v)) {
    auto op = on_folder_created(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderRenamed>(&v)) {
    auto op = on_folder_renamed(ctx, *m, raw);
    co_await std::move(op);
  } else if (auto* m = std::get_if<SyncMessage::FolderDeleted>(&v)) {
    // An empty folder path would stand for the space folder itself, so it is refused before the
    // handler sees it.
    if (m->relative_path.empty()) {
      unexpected_message(ctx);
    } else {
      auto op = on_folder_deleted(ctx, *m, raw);
      co_await std::move(op);
    }
  } else {
    unexpected_message(ctx);
  }
}

}  // namespace stream

// Takes its arguments by value since the coroutine outlives the call. `unread` holds bytes already
// taken off the stream before the session began; the reader gets them first, or the first messages
// would be lost or cut. Returns normally when a read fails, and throws only what was thrown while
// reading or handling, after the writer has ended.
asio::awaitable<void> stream_deltas(FileSyncContext ctx, quic::Connection conn, quic::SendStream send,
                                    quic::RecvStream recv, LocalDeltaFeed feed, protocol::Bytes unread) {
  const auto started = std::chrono::steady_clock::now();
  // Shared and atomic because the writer counts on its own strand while this frame reads the
  // total. The received count below is a plain integer: it is only passed to handlers awaited
  // here, one at a time.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t deltas_recv = 0;
  log::info("[SYNC] stream_deltas: session started with peer " + ctx.peer_id, {{"op", "stream_deltas_started"}});
  // The writer runs on a strand of its own and is stopped there; its completion handler
  // keeps the cancellation signal, which the writer's operations use until its last one.
  // Every way out of this frame stops the writer and waits for its end: a session cancelled
  // mid-read unwinds from the read below, and a writer left parked on the feed it owns
  // would never end (nor free what it holds).
  auto writer = std::make_shared<async::TaskHandle>(co_await asio::this_coro::executor);
  auto [writer_done, writer_ended] = async::oneshot<bool>();
  auto send_half = std::make_shared<quic::SendStream>(std::move(send));
  asio::co_spawn(writer->executor(), stream::run_peer_writer(ctx, conn, send_half, std::move(feed), sent),
                 asio::bind_cancellation_slot(
                     writer->slot(), [keep = writer, done = std::make_shared<async::OneShotSender<bool>>(
                                                         std::move(writer_done))](std::exception_ptr) mutable {
                       // Sent however the writer ends, by return, abort or exception, so the wait
                       // at the end of the session is always answered.
                       done->send(true);
                     }));
  std::string ended;
  std::exception_ptr failure;
  try {
    io::FrameReader reader(&recv, std::move(unread));
    for (;;) {
      auto read = reader.read_message();
      auto body = co_await std::move(read);
      // A failed read is the normal way out of the loop. It is also how a writer's failure ends
      // the session: the writer closes the connection, and this read then fails.
      if (!body) {
        ended = body.error();
        break;
      }
      // Awaited before the next read, which keeps arrival order: a file created and then renamed
      // is created in full before the rename is looked at.
      auto handle = stream::handle_body(ctx, conn, std::move(*body), &deltas_recv);
      co_await std::move(handle);
    }
  } catch (...) {
    // Kept for later because co_await is not allowed inside a catch block, and the writer must
    // still be waited for.
    failure = std::current_exception();
  }
  writer->abort();
  // A cancelled session still waits here for its writer.
  if (failure) co_await asio::this_coro::throw_if_cancelled(false);
  auto wait = writer_ended.recv();
  co_await std::move(wait);
  // Rethrown only now that the writer is gone; a session that ends this way skips the closing log
  // line.
  if (failure) std::rethrow_exception(failure);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  // The writer has ended, so its count is final. It covers edits, announcements of files kept
  // whole and repairs; awareness, relayed bodies and structural changes are written without being
  // counted. The duration is cut to whole seconds: 59.9 logs as 59.
  log::info("Delta streaming session ended: " + ended,
            {{"op", "stream_deltas_ended"}, {"peer", ctx.peer_id}, {"deltas_sent", sent->load()},
             {"deltas_recv", deltas_recv}, {"duration_secs", secs}});
}

}  // namespace tarv::sync::manager::file_sync
