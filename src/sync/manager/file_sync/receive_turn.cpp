#include "sync/manager/file_sync/receive_turn.h"

#include <unordered_map>
#include <unordered_set>

#include "paths/unicode_text.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "sync/manager/file_sync/receive_round.h"
#include "sync/manager/file_sync/round_in_flight.h"
#include "sync/manager/file_sync/turn_files.h"
#include "protocol/frame.h"
#include "watcher/local_changes.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
namespace stdfs = std::filesystem;
using io::exists_no_follow;
using protocol::SyncMessage;

// What the receive turn needs of this device's manifest, read once when the turn starts
// and kept current with the ids the turn itself hands out: the path that holds each id,
// and our renames.
struct ReceiveIndex {
  std::unordered_map<std::string, std::string> holder;  // file id -> the path that holds it
  std::vector<protocol::RenameEntry> our_renames;

  static ReceiveIndex load(const stdfs::path& root) {
    ReceiveIndex index;
    if (auto m = workspace::read_manifest_shared(root)) index.holder = m->paths_by_file_id();
    index.our_renames = manifest_walk::renames_for_wire(root);
    return index;
  }
  std::optional<std::string> held(const std::string& file_id) const {
    if (file_id.empty()) return std::nullopt;
    auto it = holder.find(file_id);
    if (it == holder.end()) return std::nullopt;
    return it->second;
  }
};

// The peer sends a renamed file whole when its rename is the newer one; this device then
// takes the rename over in its own turn, so the file must not also be created here.
bool rename_we_will_adopt(const ReceiveIndex& index, const HandshakeInputs& in, const std::string& file_id,
                          const std::string& rel) {
  auto held = index.held(file_id);
  if (!held || *held == rel) return false;
  std::uint64_t peer_seq = 0, our_seq = 0;
  for (const auto& r : in.peer.renames)
    if (r.file_id == file_id) peer_seq = r.to == rel ? r.seq : 0;
  for (const auto& r : index.our_renames)
    if (r.file_id == file_id) our_seq = r.to == *held ? r.seq : 0;
  if (peer_seq == 0 && our_seq == 0) return false;
  return peer_seq > our_seq || (peer_seq == our_seq && rel > *held);
}

// One receive turn's state while it reads the peer's messages.
class ReceiveTurn {
 public:
  ReceiveTurn(const FileSyncContext& ctx, const HandshakeInputs& in)
      : ctx_(ctx), in_(in), index_(ReceiveIndex::load(ctx.space_root)), rules_(workspace::IgnoreRules::load(ctx.space_root)) {}

  // Until the end marker; the stream's error otherwise, once what came before it settled.
  asio::awaitable<Status> read_all(io::FrameReader* recv, bool guest) {
    for (;;) {
      auto read = recv->read_message();
      auto body = co_await std::move(read);
      auto decoded = body ? protocol::decode_envelope(*body) : Result<protocol::EnvelopeContents>(std::unexpected(body.error()));
      if (!decoded) {
        // What was written so far is kept and settled; the turn itself failed.
        auto settle = settle_all(ctx_, in_flight_, batch_, written_);
        co_await std::move(settle);
        co_return std::unexpected(decoded.error());
      }
      if (decoded->space_id && *decoded->space_id != ctx_.space_id) {
        log::warn("[SYNC] dropped a message addressed to another space",
                  {{"op", "foreign_space_message_dropped"}, {"peer", ctx_.peer_id}, {"space", text(*decoded->space_id)},
                   {"kind", decoded->message.kind_name()}});
        continue;
      }
      auto& v = decoded->message.variant();
      if (auto* m = std::get_if<SyncMessage::FileDeleted>(&v); m && m->relative_path.empty()) break;
      if (auto* m = std::get_if<SyncMessage::FileUpdate>(&v)) {
        auto take = on_history(std::move(*m));
        co_await std::move(take);
      } else if (auto* m = std::get_if<SyncMessage::FileCreated>(&v)) {
        auto gather = on_created(std::move(*m));
        co_await std::move(gather);
      } else if (auto* m = std::get_if<SyncMessage::FolderCreated>(&v)) {
        on_folder(m->relative_path);
      } else {
        log::warn(std::string("Unexpected message during ") + (guest ? "guest" : "host") + " initial sync",
                  {{"op", "unexpected_handshake_message"}});
      }
    }
    co_return Status{};
  }

  // After the end marker: the last round settled, our deletion records of what arrived
  // cleared, and the peer's ids taken for it.
  asio::awaitable<void> end() {
    {
      // The last round is written while the one before it records its ids.
      auto start = in_flight_.start(ctx_, batch_, written_);
      co_await std::move(start);
      auto finish = in_flight_.finish(ctx_, written_);
      co_await std::move(finish);
    }
    auto clear = async::run_blocking([root = ctx_.space_root, space = ctx_.space_id, paths = written_] {
      watcher::local_changes::clear_deletion_records(root, space, paths);
    });
    co_await std::move(clear);
    if (written_.empty()) co_return;
    auto agree = agree_identities();
    co_await std::move(agree);
  }

 private:
  asio::awaitable<void> on_history(SyncMessage::FileUpdate m) {
    if (io::ignored_here(ctx_, rules_, m.relative_path, false)) co_return;
    if (batch_.paths.contains(m.relative_path)) {
      batch_.histories.push_back(std::move(m));
      co_return;
    }
    if (in_flight_.holds(m.relative_path)) {
      // The file's actor starts with its round: the history waits for it.
      auto finish = in_flight_.finish(ctx_, written_);
      co_await std::move(finish);
    }
    auto take = take_history(ctx_, std::move(m));
    co_await std::move(take);
  }

  asio::awaitable<void> on_created(SyncMessage::FileCreated m) {
    const std::string rel = m.relative_path;
    if (io::ignored_here(ctx_, rules_, rel, false)) co_return;
    if (batch_.paths.contains(rel) || in_flight_.holds(rel)) {
      // A second version of a file still settling: what came first settles first,
      // before anything of this one is looked at.
      auto settle = settle_all(ctx_, in_flight_, batch_, written_);
      co_await std::move(settle);
    } else if (batch_.full(share_)) {
      // A full round settles while the next one is read.
      auto start = in_flight_.start(ctx_, batch_, written_);
      co_await std::move(start);
      share_ = std::min(share_ * 2, ReceiveBatch::kFirstShare);
    }
    // The text of the path is checked here; its folders on disk are checked (and made)
    // once per folder of the round, when the round is written.
    auto full = joined_text(ctx_, rel);
    if (!full) {
      io::report_peer_path_rejected(ctx_.peer_id, rel, full.error());
      co_return;
    }
    if (m.file_id && rename_we_will_adopt(index_, in_, *m.file_id, rel) && !exists_no_follow(*full)) {
      log::info("[SYNC] the peer sent a file we already hold under a different name; not creating a second copy",
                {{"op", "create_is_our_renamed_file"}, {"sender_path", text(rel)}});
      co_return;
    }
    gather(std::move(m), *full);
  }

  void gather(SyncMessage::FileCreated m, const stdfs::path& full) {
    const std::string& rel = m.relative_path;
    ReceiveBatch::File file{rel, full, full, std::nullopt, false, std::string(m.content.begin(), m.content.end())};
    // Content that is not text has no history: no actor is started for it (its load
    // could only fail), and it takes the peer's identity like any file written here.
    file.text = paths::unicode::is_valid_utf8(file.content);
    if (m.file_id && workspace::is_valid_file_id(*m.file_id)) {
      auto held = index_.held(*m.file_id);
      if (!held || *held == rel) file.id = m.file_id;
      if (file.id && file.text) index_.holder[*file.id] = rel;
    }
    batch_.bytes += file.content.size();
    batch_.paths.insert(rel);
    batch_.files.push_back(std::move(file));
  }

  void on_folder(const std::string& rel) {
    if (io::ignored_here(ctx_, rules_, rel, true)) return;
    auto full = guarded(ctx_, rel);
    if (!full) {
      io::report_peer_path_rejected(ctx_.peer_id, rel, full.error());
      return;
    }
    const std::string key = io::credit_key(*full);
    ctx_.anti_loop->issue_credit(key);
    auto target = io::resolve_beneath(ctx_, rel, true);
    std::error_code ec;
    if (target) stdfs::create_directory(*target, ec);
    const bool is_dir = target && stdfs::is_directory(stdfs::symlink_status(*target, ec));
    if (is_dir) return;
    ctx_.anti_loop->withdraw_credit(key);
    const std::string error = target ? "could not create the folder" : target.error();
    log::error("[SYNC] could not create a folder during handshake: " + error,
               {{"op", "handshake_create_folder_failed"}, {"peer", ctx_.peer_id}, {"path", text(rel)}});
    io::emit_sync_file_error(*ctx_.event_sink, ctx_.space_id, rel, "create folder", error);
  }

  asio::awaitable<void> agree_identities() {
    std::unordered_set<std::string> set(written_.begin(), written_.end());
    std::vector<protocol::FileManifestEntry> entries;
    for (const auto& e : in_.peer.entries)
      if (set.contains(e.relative_path)) entries.push_back(e);
    auto agree = async::run_blocking([root = ctx_.space_root, entries = std::move(entries)] {
      return manifest_walk::agree_file_identities(root, entries, true);
    });
    auto agreed = co_await std::move(agree);
    if (!agreed) {
      log::warn("[SYNC] received files but could not take the peer's identity for them: " + agreed.error(),
                {{"op", "file_id_adopt_failed"}});
    } else if (!agreed->changed_paths.empty()) {
      auto refresh = io::refresh_actor_identities(ctx_, agreed->changed_paths);
      co_await std::move(refresh);
    }
  }

  const FileSyncContext& ctx_;
  const HandshakeInputs& in_;
  ReceiveIndex index_;
  // What this device ignores is declined here as the live session declines it.
  const workspace::IgnoreRules rules_;
  ReceiveBatch batch_;
  RoundInFlight in_flight_;
  std::vector<std::string> written_;
  std::size_t share_ = 1;  // of ReceiveBatch::kFirstShare, doubled with each round
};

}  // namespace

asio::awaitable<Status> receive_initial_sync(const FileSyncContext& ctx, io::FrameReader* recv, const HandshakeInputs& in,
                                             bool guest) {
  ReceiveTurn turn(ctx, in);
  auto read = turn.read_all(recv, guest);
  if (Status read_ok = co_await std::move(read); !read_ok) co_return read_ok;
  auto end = turn.end();
  co_await std::move(end);
  co_return Status{};
}

}  // namespace tarv::sync::manager::file_sync::handshake
