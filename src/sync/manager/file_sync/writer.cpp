// The peer writer: the only writer of this device's changes to a session's stream. Each
// item of the feed goes out as the message its key names; a lag it can name is repaired by
// sending the lost files whole, and one it cannot closes the connection.
#include <algorithm>

#include "platform/log/log.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/peer_change.h"
#include "sync/manager/file_sync/stream.h"
#include "watcher/local_changes.h"

namespace tarv::sync::manager::file_sync::stream {
using protocol::SyncMessage;

namespace {

using Kind = watcher::DeltaKey::Kind;

constexpr std::uint64_t kStructuralLostCode = 1;

// This device's copy of a file kept whole, put into the chunk store and recorded as the
// version offered: the announcement of its chunk hashes, or why there is none.
asio::awaitable<Result<SyncMessage>> opaque_update_of(const FileSyncContext& ctx, const std::string& path,
                                                     bool record = true) {
  if (!ctx.tier2) co_return fail("files kept whole are not moved in this session");
  auto publish = ctx.tier2->publish_opaque_file(ctx.space_root, path, record);
  auto hashes = co_await std::move(publish);
  if (!hashes) co_return std::unexpected(std::move(hashes.error()));
  co_return SyncMessage(SyncMessage::SyncOpaqueUpdate{path, std::move(*hashes)});
}

// Sends one message of the space (counted in `sent`); one too large to send is skipped.
// False when the stream failed.
asio::awaitable<bool> send_counted(const FileSyncContext& ctx, quic::SendStream* send, const SyncMessage& message,
                                   const std::string& path, std::atomic<std::uint64_t>& sent) {
  Bytes body = message.encode(ctx.space_id);
  if (!io::check_send_size(body.size(), path, ctx)) co_return true;
  auto op = io::write_message(send, std::move(body));
  if (!co_await std::move(op)) co_return false;
  ++sent;
  co_return true;
}

// A new version of a file kept whole, announced by its chunk hashes. False when the stream
// failed.
asio::awaitable<bool> send_kept_whole(const FileSyncContext& ctx, quic::SendStream* send, const std::string& path,
                                      std::atomic<std::uint64_t>& sent) {
  // A change this session's handshake has just offered was offered as the handshake
  // does it, without taking the peer to hold it; so is its first announcement here.
  bool offered = false;
  if (ctx.kept_whole) {
    auto& list = *ctx.kept_whole;
    if (auto it = std::find(list.begin(), list.end(), path); it != list.end()) {
      list.erase(it);
      offered = true;
    }
  }
  auto made = opaque_update_of(ctx, path, !offered);
  Result<SyncMessage> update = co_await std::move(made);
  if (!update) {
    log::warn("[SYNC] a file kept whole could not be offered as chunks: " + update.error(),
              {{"op", "kept_whole_publish_failed"}, {"peer", ctx.peer_id}, {"path", text(path)}});
    io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, path, "send", update.error());
    co_return true;
  }
  auto op = send_counted(ctx, send, *update, path, sent);
  co_return co_await std::move(op);
}

// False when the stream failed.
asio::awaitable<bool> send_item(const FileSyncContext& ctx, quic::SendStream* send, const watcher::StampedDelta& stamped,
                                std::atomic<std::uint64_t>& sent) {
  const watcher::LocalDelta& item = stamped.delta;
  if (item.origin_peer && *item.origin_peer == ctx.peer_id) co_return true;
  // A key no writer makes is taken for an edit of the path it spells.
  const auto parsed = watcher::DeltaKey::parse(item.key);
  const watcher::DeltaKey key = parsed ? *parsed : watcher::DeltaKey{Kind::Edit, item.key};
  if (!key.relayed && key.kind == Kind::OpaqueUpdate && item.payload.empty()) {
    auto op = send_kept_whole(ctx, send, key.path, sent);
    co_return co_await std::move(op);
  }
  // Relayed bodies and changes announced here in full go out as they were encoded.
  if (key.relayed || (key.kind != Kind::Edit && key.kind != Kind::Awareness)) {
    if (!io::check_send_size(item.payload.size(), key.path, ctx)) co_return true;
    auto op = io::write_message(send, item.payload);
    co_return static_cast<bool>(co_await std::move(op));
  }
  if (key.kind == Kind::Awareness) {
    SyncMessage m = SyncMessage::Awareness{key.path, item.payload};
    auto op = io::send_file_message(send, m.encode(ctx.space_id), item.key, ctx);
    co_return static_cast<bool>(co_await std::move(op));
  }
  const std::string& path = key.path;
  auto found = actors::lookup(ctx, path);
  auto actor = co_await std::move(found);
  std::optional<SyncMessage> message;
  if (actor && is_whole_history_file(path)) {
    auto op = actors::request_full_state(*actor);
    auto state = co_await std::move(op);
    if (!state) {
      log::warn("[SYNC] a file kept whole was not sent live: " + state.error(),
                {{"op", "whole_file_history_unavailable"}, {"path", text(path)}});
      co_return true;
    }
    message = SyncMessage::FileUpdate{path, std::move(*state)};
  } else {
    std::optional<std::string> id;
    if (actor) {
      auto op = actors::request_file_id(*actor);
      id = co_await std::move(op);
    }
    message = SyncMessage::Delta{path, item.payload, std::move(id)};
  }
  auto op = send_counted(ctx, send, *message, path, sent);
  co_return co_await std::move(op);
}

asio::awaitable<bool> repair(const FileSyncContext& ctx, quic::SendStream* send, const LocalDeltaFeed::LagRecoverable& lag,
                             std::atomic<std::uint64_t>& sent) {
  log::warn("[SYNC] writer fell behind by " + std::to_string(lag.skipped) + " message(s); nothing structural was lost, "
                "re-sending " + std::to_string(lag.targets.size()) + " file(s)",
            {{"op", "delta_lagged_recoverable"}, {"peer", ctx.peer_id}, {"skipped", lag.skipped},
             {"repairing", lag.targets.size()}});
  std::uint64_t unrepaired = 0;
  for (const auto& [whole, path] : lag.targets) {
    std::optional<SyncMessage> message;
    if (whole) {
      auto made = opaque_update_of(ctx, path);
      Result<SyncMessage> update = co_await std::move(made);
      if (!update) {
        ++unrepaired;
        continue;
      }
      message = std::move(*update);
    } else {
      auto found = actors::lookup(ctx, path);
      auto actor = co_await std::move(found);
      if (!actor) {
        ++unrepaired;
        continue;
      }
      auto op = actors::request_full_state(*actor);
      auto state = co_await std::move(op);
      if (!state) {
        ++unrepaired;
        continue;
      }
      message = SyncMessage::FileUpdate{path, std::move(*state)};
    }
    Bytes body = message->encode();
    if (!io::check_send_size(body.size(), path, ctx)) continue;
    auto op = io::write_message(send, std::move(body));
    if (!co_await std::move(op)) co_return false;
    ++sent;
  }
  if (unrepaired > 0)
    log::warn("[SYNC] " + std::to_string(unrepaired) + " of the lost file(s) had nothing here to send again (no history, "
                  "or no stored chunk manifest); only the next handshake can repair them",
              {{"op", "delta_lag_repair_incomplete"}, {"peer", ctx.peer_id}, {"unrepaired", unrepaired}});
  co_return true;
}

}  // namespace

asio::awaitable<void> run_peer_writer(FileSyncContext ctx, quic::Connection conn, std::shared_ptr<quic::SendStream> send,
                                      LocalDeltaFeed feed, std::shared_ptr<std::atomic<std::uint64_t>> sent) {
  for (;;) {
    auto next_op = feed.next();
    auto outcome = co_await std::move(next_op);
    if (auto* item = std::get_if<LocalDeltaFeed::Item>(&outcome)) {
      auto op = send_item(ctx, send.get(), item->item, *sent);
      if (!co_await std::move(op)) {
        // The stream is broken: end the connection so that the session ends with it.
        conn.close(kStructuralLostCode, "sync stream write failed");
        co_return;
      }
    } else if (auto* lag = std::get_if<LocalDeltaFeed::LagRecoverable>(&outcome)) {
      auto op = repair(ctx, send.get(), *lag, *sent);
      if (!co_await std::move(op)) {
        conn.close(kStructuralLostCode, "sync stream write failed");
        co_return;
      }
    } else if (auto* gone = std::get_if<LocalDeltaFeed::LagUnnameable>(&outcome)) {
      log::error("[SYNC] writer fell behind by " + std::to_string(gone->skipped) +
                     " message(s), further back than this channel remembers; ending the session so the handshake repairs it",
                 {{"op", "delta_lagged_unnameable"}, {"peer", ctx.peer_id}, {"skipped", gone->skipped}});
      conn.close(kStructuralLostCode, "delta lag beyond replay ring");
      co_return;
    } else if (auto* lost = std::get_if<LocalDeltaFeed::StructuralLost>(&outcome)) {
      log::error("[SYNC] dropped " + std::to_string(lost->skipped) + " message(s) to " + ctx.peer_id + " and " +
                     std::to_string(lost->missed) +
                     " of them announced a file or folder created, deleted or renamed. That cannot heal on its own, so "
                     "this session is being ended to force a full re-exchange.",
                 {{"op", "structural_delta_lost"}, {"peer", ctx.peer_id}, {"skipped", lost->skipped}, {"missed", lost->missed}});
      conn.close(kStructuralLostCode, "structural delta lost");
      co_return;
    } else {
      co_return;
    }
  }
}

}  // namespace tarv::sync::manager::file_sync::stream
