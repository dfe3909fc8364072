#include "sync/manager/file_sync/handshake.h"

#include <sys/stat.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "crdt/bridge.h"
#include "paths/path_guard.h"
#include "platform/fs/beneath.h"
#include "paths/unicode_text.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/stream.h"
#include "sync/protocol/frame.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
namespace stdfs = std::filesystem;
using io::credit_key;
using io::exists_no_follow;
using io::regular_no_follow;
using protocol::Bytes;
using protocol::SyncMessage;

std::string text(std::string_view s) { return unicode::to_utf8_lossy(s); }

struct Action {
  enum class Kind { CreateFolder, SendFile, SendHistory, AdoptRename, AdoptDeletion } kind;
  std::string path;
  std::string to;                      // AdoptRename
  protocol::DeletionEntry deletion{};  // AdoptDeletion: the one record the plan decided on
};

void skipped(const FileSyncContext& ctx, std::string_view rel, std::string_view stage, std::string_view error) {
  log::error("[SYNC] skipping one file during the handshake: " + std::string(error),
             {{"op", "handshake_file_skipped"}, {"peer", ctx.peer_id}, {"path", text(rel)}, {"stage", stage}});
  io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, stage, error);
}

// The textual guard and no link among the folders: the absolute path, or the refusal.
Result<stdfs::path> guarded(const FileSyncContext& ctx, std::string_view rel) {
  auto joined = path_guard::join_checked(ctx.space_root, rel);
  if (!joined) return fail(std::string(display_text(joined.error())));
  auto beneath = fs::join_beneath(ctx.space_root, rel);
  if (!beneath) {
    // Missing folders are fine here (they are made when written); links and non-folders are not.
    if (beneath.error().find("symbolic link") != std::string::npos || beneath.error().find("not a folder") != std::string::npos)
      return std::unexpected(beneath.error());
  }
  return *joined;
}

asio::awaitable<Status> send_file_history(const FileSyncContext& ctx, quic::SendStream* send, std::string rel) {
  auto found = actors::lookup(ctx, rel);
  auto actor = co_await std::move(found);
  if (!actor) co_return Status{};
  auto op = actors::request_full_state(*actor);
  auto state = co_await std::move(op);
  if (!state) {
    skipped(ctx, rel, "encode", state.error());
    co_return Status{};
  }
  SyncMessage m = SyncMessage::FileUpdate{rel, std::move(*state)};
  auto write = io::send_file_message(send, m.encode(), rel, ctx);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  co_return Status{};
}

std::optional<std::string> our_file_id(const std::vector<protocol::FileManifestEntry>& ours, const std::string& rel) {
  for (const auto& e : ours)
    if (e.relative_path == rel) return e.file_id;
  return std::nullopt;
}

// FileCreated with the bytes, then the history; false when nothing was sent (skipped).
asio::awaitable<Status> send_created(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                     std::string rel, std::string bytes) {
  SyncMessage m = SyncMessage::FileCreated{rel, Bytes(bytes.begin(), bytes.end()), our_file_id(in.our_entries, rel),
                                           std::nullopt};
  bytes = std::string();
  auto write = io::send_file_message(send, m.encode(), rel, ctx);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return Status{};
  auto history = send_file_history(ctx, send, rel);
  co_return co_await std::move(history);
}

asio::awaitable<Status> send_file(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                  std::string rel) {
  std::error_code ec;
  const auto size = stdfs::file_size(ctx.full_path(rel), ec);
  if (ec) {
    skipped(ctx, rel, "read", ec.message());
    co_return Status{};
  }
  if (ctx.tier2 && ctx.kept_whole && io::kept_whole_by_size(size, rel)) {
    log::info("[SYNC] " + text(rel) + " is too large for one message; it goes as chunks once the handshake is done",
              {{"op", "handshake_file_as_chunks"}, {"peer", ctx.peer_id}, {"path", text(rel)}, {"bytes", size}});
    ctx.kept_whole->push_back(rel);
    co_return Status{};
  }
  if (!io::check_send_size(size, rel, ctx)) co_return Status{};
  auto bytes = io::read_regular_file(ctx, rel);
  if (!bytes) {
    skipped(ctx, rel, "read", bytes.error());
    co_return Status{};
  }
  auto op = send_created(ctx, send, in, rel, std::move(*bytes));
  co_return co_await std::move(op);
}

asio::awaitable<void> adopt_rename(const FileSyncContext& ctx, std::string from, std::string to) {
  auto refuse = [&](const std::string& error) {
    log::warn("[SYNC] could not adopt the peer's rename; keeping our name: " + error,
              {{"op", "adopt_peer_rename_failed"}, {"peer", ctx.peer_id}, {"from", text(from)}, {"to", text(to)}});
  };
  const stdfs::path full_from = ctx.full_path(from);
  auto full_to = guarded(ctx, to);
  if (!full_to) co_return refuse(full_to.error());
  auto tracked = SpaceManifest::load(ctx.space_root);
  if (tracked && *tracked && (**tracked).files.contains(to))
    co_return refuse("this device already tracks a file at `" + to + "`; it was not replaced");
  auto target = io::resolve_beneath(ctx, to, true);
  if (!target) co_return refuse(target.error());
  const std::string from_key = credit_key(full_from), to_key = credit_key(*full_to);
  ctx.anti_loop->issue_credit(from_key);
  ctx.anti_loop->issue_credit(to_key);
  if (Status renamed = io::rename_no_replace(full_from, *target); !renamed) {
    ctx.anti_loop->withdraw_credit(from_key);
    ctx.anti_loop->withdraw_credit(to_key);
    co_return refuse(renamed.error());
  }
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    local_changes::tell_actor_path_moved(locked.map(), from, to, ctx.space_root);
  }
  io::move_manifest_entry(ctx, from, to, "[SYNC] adopted the peer's rename but could not move the manifest entry: ",
                          "adopt_rename_manifest_failed");
  auto found = actors::lookup(ctx, to);
  if (!co_await std::move(found)) {
    auto spawn = actors::actor_for_path(ctx, to);
    if (auto spawned = co_await std::move(spawn); !spawned)
      log::warn("[SYNC] adopted the peer's rename but could not open the file to send our history; our edits stay on "
                "this device: " + spawned.error(),
                {{"op", "adopt_rename_actor_failed"}, {"path", text(to)}});
  }
  log::info("[SYNC] the peer renamed this file; renaming ours to match instead of sending it back as a second file",
            {{"op", "adopted_peer_rename"}, {"peer", ctx.peer_id}, {"from", text(from)}, {"to", text(to)}});
  emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, from, to);
}

asio::awaitable<Status> adopt_deletion(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                       const Action& action) {
  const std::string& rel = action.path;
  const stdfs::path full = ctx.full_path(rel);
  Bytes expected;
  if (action.deletion.content_hash) expected.assign(action.deletion.content_hash->begin(), action.deletion.content_hash->end());
  auto op = stream::apply_peer_delete(ctx, rel, expected);
  auto outcome = co_await std::move(op);
  using Kind = stream::PeerDeleteOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Deleted: {
      log::info("[SYNC] the peer deleted " + rel + " and our copy still matched it; removing ours instead of sending it back",
                {{"op", "adopted_peer_deletion"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
      json::Json p = json::Json::object();
      p["space_id"] = text(ctx.space_id);
      p["path"] = text(full.string());
      p["relative_path"] = text(rel);
      ctx.event_sink->emit("sync-file-deleted", p);
      break;
    }
    case Kind::NothingThere:
      break;
    case Kind::Refused: {
      log::warn("[SYNC] not adopting the peer's deletion of " + rel +
                    ": our copy changed after the manifest was built, so sending it instead",
                {{"op", "adopt_deletion_refused"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
      auto sent = send_created(ctx, send, in, rel, std::move(outcome.current_bytes));
      co_return co_await std::move(sent);
    }
    case Kind::Failed:
      ctx.anti_loop->withdraw_credit(credit_key(full));
      log::error("[SYNC] could not adopt the peer's deletion of " + rel +
                     "; it stays here and will be reconsidered next handshake: " + outcome.error,
                 {{"op", "adopt_deletion_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
      io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "delete", outcome.error);
      break;
  }
  co_return Status{};
}

std::vector<Action> plan(const FileSyncContext& ctx, const HandshakeInputs& in, bool guest) {
  using protocol::DeletionEntry;
  using protocol::FileManifestEntry;
  using protocol::RenameEntry;
  const auto our_renames = helpers::renames_for_wire(ctx.space_root);
  std::unordered_map<std::string, const FileManifestEntry*> ours_by_path;
  for (const auto& e : in.our_entries) ours_by_path.try_emplace(e.relative_path, &e);
  // The deletion the plan decides on, with its hash as the peer sent it, and the hash to
  // compare with our entry (our raw hash when only line endings differ).
  struct Deletion {
    DeletionEntry record;
    std::optional<protocol::Hash> compare;
  };
  std::unordered_map<std::string, Deletion> deletions;
  for (const auto& d : in.peer.deletions) {
    Deletion adjusted{d, d.content_hash};
    auto it = ours_by_path.find(d.relative_path);
    if (d.content_hash && it != ours_by_path.end() && it->second->content_hash != *d.content_hash) {
      if (auto bytes = io::read_regular_file(ctx, d.relative_path)) {
        if (tarv::helpers::text_content_hash(*bytes) == *d.content_hash) adjusted.compare = it->second->content_hash;
      }
    }
    deletions[d.relative_path] = std::move(adjusted);
  }
  std::unordered_map<std::string, const FileManifestEntry*> peer_by_path, peer_by_id;
  for (const auto& e : in.peer.entries) {
    peer_by_path[e.relative_path] = &e;
    if (!e.relative_path.ends_with('/') && e.file_id) peer_by_id[*e.file_id] = &e;
  }
  std::unordered_map<std::string, const RenameEntry*> ours_ren, peers_ren;
  for (const auto& r : our_renames) ours_ren[r.file_id] = &r;
  for (const auto& r : in.peer.renames) peers_ren[r.file_id] = &r;

  std::vector<Action> out;
  for (const auto& e : in.our_entries) {
    const std::string& p = e.relative_path;
    auto peer = peer_by_path.find(p);
    if (p.ends_with('/')) {
      if (peer == peer_by_path.end() && !guest) {
        std::string folder = p;
        while (folder.ends_with('/')) folder.pop_back();
        out.push_back({Action::Kind::CreateFolder, folder});
      }
      continue;
    }
    if (peer != peer_by_path.end()) {
      // A file kept whole has no history to send; a different version of it is offered
      // as chunks, and the peer's landing keeps its own copy unless it is the version it
      // last received.
      if (peer->second->content_hash != e.content_hash && ctx.tier2 && io::kept_whole_by_size(e.size, p))
        out.push_back({Action::Kind::SendFile, p});
      else if (peer->second->content_hash != e.content_hash ||
               (!guest && peer->second->history_hash != e.history_hash))
        out.push_back({Action::Kind::SendHistory, p});
      continue;
    }
    if (auto d = deletions.find(p); d != deletions.end() && d->second.compare && *d->second.compare == e.content_hash) {
      Action a{Action::Kind::AdoptDeletion, p};
      a.deletion = d->second.record;
      out.push_back(std::move(a));
      continue;
    }
    const FileManifestEntry* theirs = nullptr;
    if (e.file_id)
      if (auto it = peer_by_id.find(*e.file_id); it != peer_by_id.end()) theirs = it->second;
    if (!theirs) {
      out.push_back({Action::Kind::SendFile, p});
      continue;
    }
    std::uint64_t our_seq = 0, peer_seq = 0;
    if (auto r = ours_ren.find(*e.file_id); r != ours_ren.end() && r->second->to == p) our_seq = r->second->seq;
    if (auto r = peers_ren.find(*e.file_id); r != peers_ren.end() && r->second->to == theirs->relative_path)
      peer_seq = r->second->seq;
    if (our_seq == 0 && peer_seq == 0) {
      out.push_back({Action::Kind::SendFile, p});
    } else if (peer_seq > our_seq || (peer_seq == our_seq && theirs->relative_path > p)) {
      out.push_back({Action::Kind::AdoptRename, p, theirs->relative_path});
      out.push_back({Action::Kind::SendHistory, theirs->relative_path});
    } else {
      out.push_back({Action::Kind::SendFile, p});
    }
  }
  return out;
}

// The peer sends a renamed file whole when its rename is the newer one; this device then
// takes the rename over in its own turn, so the file must not also be created here.
bool rename_we_will_adopt(const FileSyncContext& ctx, const HandshakeInputs& in, const std::string& file_id,
                          const std::string& rel) {
  auto held = stream::find_held_path_by_identity(ctx.space_root, file_id);
  if (!held || *held == rel) return false;
  std::uint64_t peer_seq = 0, our_seq = 0;
  for (const auto& r : in.peer.renames)
    if (r.file_id == file_id) peer_seq = r.to == rel ? r.seq : 0;
  for (const auto& r : helpers::renames_for_wire(ctx.space_root))
    if (r.file_id == file_id) our_seq = r.to == *held ? r.seq : 0;
  if (peer_seq == 0 && our_seq == 0) return false;
  return peer_seq > our_seq || (peer_seq == our_seq && rel > *held);
}

}  // namespace

Bytes end_marker() { return SyncMessage(SyncMessage::FileDeleted{"", {}}).encode(); }

asio::awaitable<Status> reconcile_and_send(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                           bool guest) {
  const std::vector<Action> actions = plan(ctx, in, guest);
  for (const auto& a : actions) {
    Status step;
    switch (a.kind) {
      case Action::Kind::CreateFolder: {
        auto op = io::write_message(send, SyncMessage(SyncMessage::FolderCreated{a.path}).encode());
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::SendFile: {
        auto op = send_file(ctx, send, in, a.path);
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::SendHistory: {
        auto op = send_file_history(ctx, send, a.path);
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::AdoptRename: {
        auto op = adopt_rename(ctx, a.path, a.to);
        co_await std::move(op);
        break;
      }
      case Action::Kind::AdoptDeletion: {
        auto op = adopt_deletion(ctx, send, in, a);
        step = co_await std::move(op);
        break;
      }
    }
    if (!step) co_return step;
  }
  auto op = io::write_message(send, end_marker());
  co_return co_await std::move(op);
}

asio::awaitable<Status> receive_initial_sync(const FileSyncContext& ctx, quic::RecvStream* recv, const HandshakeInputs& in,
                                             bool guest) {
  std::vector<std::string> written;
  for (;;) {
    auto read = io::read_message(recv);
    auto body = co_await std::move(read);
    if (!body) co_return std::unexpected(body.error());
    auto decoded = protocol::decode_envelope(*body);
    if (!decoded) co_return std::unexpected(decoded.error());
    if (decoded->space_id && *decoded->space_id != ctx.space_id) {
      log::warn("[SYNC] dropped a message addressed to another space",
                {{"op", "foreign_space_message_dropped"}, {"peer", ctx.peer_id}, {"space", text(*decoded->space_id)},
                 {"kind", decoded->message.kind_name()}});
      continue;
    }
    auto& v = decoded->message.variant();
    if (auto* m = std::get_if<SyncMessage::FileDeleted>(&v); m && m->relative_path.empty()) break;
    if (auto* m = std::get_if<SyncMessage::FileUpdate>(&v)) {
      auto full = guarded(ctx, m->relative_path);
      if (!full) {
        io::report_peer_path_rejected(ctx.peer_id, m->relative_path, full.error());
        continue;
      }
      auto found = actors::lookup(ctx, m->relative_path);
      auto actor = co_await std::move(found);
      if (!actor && regular_no_follow(*full)) {
        auto spawn = actors::actor_for_path(ctx, m->relative_path);
        if (auto spawned = co_await std::move(spawn)) actor = std::move(*spawned);
      }
      if (!actor) {
        log::warn("[SYNC] history for a file with no CRDT actor during the handshake; it has the peer's identity but not "
                  "the peer's history, so it will not converge",
                  {{"op", "file_update_no_actor"}, {"peer", ctx.peer_id}, {"path", text(m->relative_path)}});
        continue;
      }
      auto adopt = actors::request_adopt_entry(*actor, m->update);
      auto adopted = co_await std::move(adopt);
      if (!adopted) {
        skipped(ctx, m->relative_path, "merge", adopted.error());
        continue;
      }
      if (adopted->choice == crdt_actor::AdoptChoice::Keep) continue;
      std::optional<std::string> replaced;
      if (adopted->choice != crdt_actor::AdoptChoice::Merge) replaced = adopted->text;
      crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, m->relative_path, m->update, replaced});
      auto write = io::write_peer_file(ctx, m->relative_path, adopted->text, *actor);
      if (Status ok = co_await std::move(write); !ok) skipped(ctx, m->relative_path, "write", ok.error());
    } else if (auto* m = std::get_if<SyncMessage::FileCreated>(&v)) {
      const std::string& rel = m->relative_path;
      auto full = guarded(ctx, rel);
      if (!full) {
        io::report_peer_path_rejected(ctx.peer_id, rel, full.error());
        continue;
      }
      if (m->file_id && !exists_no_follow(*full) && rename_we_will_adopt(ctx, in, *m->file_id, rel)) {
        log::info("[SYNC] the peer sent a file we already hold under a different name; not creating a second copy",
                  {{"op", "create_is_our_renamed_file"}, {"sender_path", text(rel)}});
        continue;
      }
      auto target = io::resolve_beneath(ctx, rel, true);
      const std::string key = credit_key(*full);
      ctx.anti_loop->issue_credit(key);
      bool same = false;
      Status ok = target ? io::write_new_file(ctx, *target, rel, m->content, &same) : Status(std::unexpected(target.error()));
      if (!ok) {
        ctx.anti_loop->withdraw_credit(key);
        log::error("[SYNC] could not write file during handshake: " + ok.error(),
                   {{"op", "handshake_write_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
        io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "write", ok.error());
        continue;
      }
      std::optional<std::string> id;
      if (m->file_id && is_valid_file_id(*m->file_id)) {
        auto held = stream::find_held_path_by_identity(ctx.space_root, *m->file_id);
        if (!held || *held == rel) id = m->file_id;
      }
      // Content that is not text has no history: no actor is started for it (its load
      // could only fail), and it takes the peer's identity like any file written here.
      const std::string_view content(reinterpret_cast<const char*>(m->content.data()), m->content.size());
      if (unicode::is_valid_utf8(content)) {
        auto handle = actors::start(ctx);
        auto load = actors::load_file(handle.sender(), full->string(), id);
        if (Status loaded = co_await std::move(load); !loaded) {
          skipped(ctx, rel, "load", loaded.error());
          continue;
        }
        auto insert = actors::insert(ctx, rel, std::move(handle));
        co_await std::move(insert);
      }
      written.push_back(rel);
      io::emit_sync_file_updated(*ctx.event_sink, ctx.space_id, rel, std::string(m->content.begin(), m->content.end()));
      const auto slash = rel.rfind('/');
      emit_sync_file_created(*ctx.event_sink, ctx.space_id, rel, slash == std::string::npos ? rel : rel.substr(slash + 1));
    } else if (auto* m = std::get_if<SyncMessage::FolderCreated>(&v)) {
      auto full = guarded(ctx, m->relative_path);
      if (!full) {
        io::report_peer_path_rejected(ctx.peer_id, m->relative_path, full.error());
        continue;
      }
      const std::string key = credit_key(*full);
      ctx.anti_loop->issue_credit(key);
      auto target = io::resolve_beneath(ctx, m->relative_path, true);
      std::error_code ec;
      if (target) stdfs::create_directory(*target, ec);
      const bool is_dir = target && stdfs::is_directory(stdfs::symlink_status(*target, ec));
      if (!is_dir) {
        ctx.anti_loop->withdraw_credit(key);
        const std::string error = target ? "could not create the folder" : target.error();
        log::error("[SYNC] could not create a folder during handshake: " + error,
                   {{"op", "handshake_create_folder_failed"}, {"peer", ctx.peer_id}, {"path", text(m->relative_path)}});
        io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, m->relative_path, "create folder", error);
      }
    } else {
      log::warn(std::string("Unexpected message during ") + (guest ? "guest" : "host") + " initial sync",
                {{"op", "unexpected_handshake_message"}});
    }
  }
  local_changes::clear_deletion_records(ctx.space_root, ctx.space_id, written);
  if (!written.empty()) {
    std::unordered_set<std::string> set(written.begin(), written.end());
    std::vector<protocol::FileManifestEntry> entries;
    for (const auto& e : in.peer.entries)
      if (set.contains(e.relative_path)) entries.push_back(e);
    auto agreed = helpers::agree_file_identities(ctx.space_root, entries, true);
    if (!agreed) {
      log::warn("[SYNC] received files but could not take the peer's identity for them: " + agreed.error(),
                {{"op", "file_id_adopt_failed"}});
    } else if (!agreed->changed_paths.empty()) {
      auto refresh = io::refresh_actor_identities(ctx, agreed->changed_paths);
      co_await std::move(refresh);
    }
  }
  co_return Status{};
}

void retention_pass(const FileSyncContext& ctx, const std::vector<protocol::FileManifestEntry>& peer_entries) {
  std::unordered_set<std::string> listed;
  for (const auto& e : peer_entries) listed.insert(e.relative_path);
  const std::set<std::string> members = helpers::space_member_ids(ctx.space_root);
  const auto now_tp = std::chrono::system_clock::now().time_since_epoch();
  const bool time_known = now_tp.count() >= 0;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_tp).count());
  constexpr std::uint64_t kMinAge = 604'800;
  std::uint64_t forgotten = 0;
  Status done = [&]() -> Status {
    auto lock = ManifestLock::acquire(ctx.space_root);
    if (!lock) return std::unexpected(lock.error());
    auto m = SpaceManifest::load_for_write(ctx.space_root, ctx.space_id);
    if (!m) return fail(m.error().into_io_error());
    bool changed = false;
    if (!peer_entries.empty()) {
      for (auto& [path, record] : m->deleted) {
        if (!listed.contains(path))
          changed |= record.confirmed_by.insert(ctx.peer_id).second;
        else
          changed |= record.confirmed_by.erase(ctx.peer_id) > 0;
      }
    }
    if (!members.empty() && time_known) {
      for (auto it = m->deleted.begin(); it != m->deleted.end();) {
        const std::uint64_t age = now > it->second.deleted_at ? now - it->second.deleted_at : 0;
        bool all = age >= kMinAge;
        for (const auto& member : members) all = all && it->second.confirmed_by.contains(member);
        if (all) {
          it = m->deleted.erase(it);
          ++forgotten;
        } else {
          ++it;
        }
      }
    }
    if (changed || forgotten > 0) return m->save(ctx.space_root);
    return {};
  }();
  if (!done) {
    log::warn("[SYNC] could not update deletion retention after the handshake; the records stay, which is the safe "
              "direction: " + done.error(),
              {{"op", "retention_pass_failed"}, {"space", ctx.space_root}, {"peer", ctx.peer_id}});
    return;
  }
  if (forgotten > 0)
    log::info("[SYNC] every member has confirmed " + std::to_string(forgotten) + " deletion(s); no longer tracking them",
              {{"op", "deletions_forgotten"}, {"space", ctx.space_root}, {"count", forgotten}});
}

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   quic::RecvStream* recv, HandshakeInputs in) {
  auto sending = reconcile_and_send(ctx, send, in, false);
  if (Status s = co_await std::move(sending); !s) co_return s;
  auto receiving = receive_initial_sync(ctx, recv, in, false);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  retention_pass(ctx, in.peer.entries);
  co_return Status{};
}

asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    quic::RecvStream* recv, HandshakeInputs in) {
  auto receiving = receive_initial_sync(ctx, recv, in, true);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  auto sending = reconcile_and_send(ctx, send, in, true);
  if (Status s = co_await std::move(sending); !s) co_return s;
  retention_pass(ctx, in.peer.entries);
  co_return Status{};
}

}  // namespace tarv::sync::manager::file_sync::handshake
