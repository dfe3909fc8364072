#include "sync/manager/file_sync/handshake.h"

#include <sys/stat.h>

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <unordered_map>
#include <unordered_set>

#include "crdt/actor_client.h"
#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/document.h"
#include "crdt/persist.h"
#include "platform/hash/hash.h"
#include "paths/path_guard.h"
#include "platform/fs/beneath.h"
#include "platform/fs/folder.h"
#include "paths/unicode_text.h"
#include "platform/async/for_each_blocking.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/file_sync/receipts.h"
#include "sync/manager/file_sync/stream.h"
#include "protocol/frame.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/chunk_manifest.h"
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

std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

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
  auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
  if (!joined) return fail(std::string(paths::display_text(joined.error())));
  auto beneath = fs::join_beneath(ctx.space_root, rel);
  if (!beneath) {
    // Missing folders are fine here (they are made when written); links and non-folders are not.
    if (beneath.error().blocked_on_disk()) return fail(beneath.error().text());
  }
  return *joined;
}

// The textual guard alone: the absolute path, or the refusal's text.
Result<stdfs::path> joined_text(const FileSyncContext& ctx, std::string_view rel) {
  auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
  if (!joined) return fail(std::string(paths::display_text(joined.error())));
  return *joined;
}

// A file to send as it was found a few files ahead of its turn: its size, and unless
// its size keeps it from going in one message, its FileCreated message encoded (or why
// it could not be read). What it found is reported only at its turn, in plan order.
struct FileRead {
  std::optional<std::string> stat_error;
  std::uint64_t size = 0;
  bool whole = false;  // it goes as chunks once the handshake is done
  Result<Bytes> created = fail("not read");
};

// A file that went as chunks before (it has a stored chunk manifest) goes so again.
bool recorded_whole(const FileSyncContext& ctx, const std::string& rel) {
  return workspace::chunk_manifest::read(ctx.space_root, rel).has_value();
}

// A file that is not text and goes whole in one message, sent or received, is recorded as
// the version both devices share, as one that went as chunks is: a change on both sides
// while they are apart then keeps both versions. Blocking.
void record_whole_version(const FileSyncContext& ctx, const std::string& rel, std::span<const std::uint8_t> bytes) {
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!ctx.tier2 || paths::unicode::is_valid_utf8(content)) return;
  if (Status recorded = ctx.tier2->record_sent_whole(ctx.space_root, rel, bytes); !recorded)
    log::warn("[SYNC] could not record the version of " + text(rel) + " sent whole: " + recorded.error(),
              {{"op", "whole_version_record_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
}

FileRead read_for_sending(const FileSyncContext& ctx, const std::string& rel, const std::optional<std::string>& file_id,
                          bool kept_whole_possible) {
  FileRead out;
  std::error_code ec;
  out.size = stdfs::file_size(ctx.full_path(rel), ec);
  if (ec) {
    out.stat_error = ec.message();
    return out;
  }
  out.whole = kept_whole_possible && (io::kept_whole_by_size(out.size, rel) || recorded_whole(ctx, rel));
  if (out.whole) return out;
  if (protocol::oversize_reason(out.size)) return out;
  auto bytes = io::read_regular_file(ctx, rel);
  if (!bytes) {
    out.created = std::unexpected(bytes.error());
    return out;
  }
  if (kept_whole_possible)
    record_whole_version(ctx, rel, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  SyncMessage m = SyncMessage::FileCreated{rel, Bytes(bytes->begin(), bytes->end()), file_id, std::nullopt};
  *bytes = std::string();
  out.created = m.encode();
  return out;
}

// The first of our entries for each path; keys and entries point into our walk's list.
using OurIds = std::unordered_map<std::string_view, const protocol::FileManifestEntry*>;
OurIds our_ids_by_path(const std::vector<protocol::FileManifestEntry>& ours) {
  OurIds ids;
  for (const auto& e : ours) ids.try_emplace(e.relative_path, &e);
  return ids;
}
std::optional<std::string> our_file_id(const OurIds& ids, const std::string& rel) {
  auto it = ids.find(rel);
  return it == ids.end() ? std::nullopt : it->second->file_id;
}
// The size our walk gave the file, 0 when it has none.
std::uint64_t our_size(const OurIds& ids, const std::string& rel) {
  auto it = ids.find(rel);
  return it == ids.end() ? 0 : it->second->size;
}

// What the send turn needs of files a few steps ahead of their turn, asked for a block at
// a time so that it is ready when their turn comes: histories from their actors (which
// answer side by side), and files to send read and encoded on the blocking pool. Only the
// writing follows the plan one step at a time. Each hand-off to another thread costs a
// wake-up, so a block's files are read by two pool jobs and its histories are asked by one
// task, with one look-up in the registry.
class SendAhead {
 public:
  // A file's FileUpdate message made of what its actor answered, or the answer's error;
  // none when the file has no actor.
  using History = std::optional<Result<Bytes>>;
  // A file to read and encode: its path and our id for it.
  struct FileAsk {
    std::string rel;
    std::optional<std::string> file_id;
  };

  // The histories of the files, asked of their actors by a task of their own.
  void ask_histories(const FileSyncContext& ctx, std::vector<std::string> rels, const asio::any_io_executor& ex) {
    std::vector<HistoryAsk> asked;
    for (auto& rel : rels) {
      if (histories_.contains(rel)) continue;
      auto [tx, rx] = async::oneshot<History>();
      histories_.emplace(rel, std::move(rx));
      asked.push_back(HistoryAsk{std::move(rel), std::move(tx)});
    }
    if (!asked.empty()) asio::co_spawn(ex, fetch(ctx.registry, std::move(asked)), asio::detached);
  }
  // Reads the files, in order, in two jobs of the blocking pool: the first files are ready
  // soon, and two threads read side by side.
  void ask_files(const FileSyncContext& ctx, std::vector<FileAsk> files) {
    std::vector<std::pair<FileAsk, async::OneShotSender<FileRead>>> jobs;
    for (auto& file : files) {
      if (files_.contains(file.rel)) continue;
      auto [tx, rx] = async::oneshot<FileRead>();
      files_.emplace(file.rel, std::move(rx));
      jobs.emplace_back(std::move(file), std::move(tx));
    }
    const std::size_t half = (jobs.size() + 1) / 2;
    auto& pool = async::default_blocking_pool();
    const bool kept_whole_possible = ctx.tier2 && ctx.kept_whole;
    for (std::size_t from = 0; from < jobs.size(); from += half) {
      const auto to = jobs.begin() + static_cast<std::ptrdiff_t>(std::min(jobs.size(), from + half));
      std::vector<std::pair<FileAsk, async::OneShotSender<FileRead>>> part(
          std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(from)), std::make_move_iterator(to));
      asio::post(pool, [ctx, part = std::move(part), kept_whole_possible]() mutable {
        for (auto& [file, out] : part) out.send(read_for_sending(ctx, file.rel, file.file_id, kept_whole_possible));
      });
    }
  }
  // The answers asked for earlier, or none when they were not asked.
  std::optional<async::OneShotReceiver<History>> take_history(const std::string& rel) { return take(histories_, rel); }
  std::optional<async::OneShotReceiver<FileRead>> take_file(const std::string& rel) { return take(files_, rel); }

 private:
  struct HistoryAsk {
    std::string rel;
    async::OneShotSender<History> out;
  };
  template <class T>
  static std::optional<T> take(std::unordered_map<std::string, T>& asked, const std::string& rel) {
    auto it = asked.find(rel);
    if (it == asked.end()) return std::nullopt;
    auto rx = std::move(it->second);
    asked.erase(it);
    return rx;
  }
  // Sends every request before it awaits the first answer, so the actors work side by side,
  // and encodes each message here, off the turn that writes it.
  static asio::awaitable<void> fetch(std::shared_ptr<watcher::ActorRegistry> registry, std::vector<HistoryAsk> asked) {
    std::vector<std::optional<actors::RequestSender>> senders;
    {
      auto op = registry->lock();
      auto locked = co_await std::move(op);
      for (const auto& ask : asked) senders.push_back(watcher::ActorRegistry::sender_of(locked.map(), ask.rel));
    }
    std::vector<std::optional<asio::awaitable<Result<Bytes>>>> answers;
    for (auto& sender : senders)
      answers.push_back(sender ? std::optional(crdt::actor::ActorClient(std::move(*sender)).full_state()) : std::nullopt);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (!answers[i]) {
        asked[i].out.send(std::nullopt);
        continue;
      }
      auto answer = co_await std::move(*answers[i]);
      if (answer) answer = SyncMessage(SyncMessage::FileUpdate{asked[i].rel, std::move(*answer)}).encode();
      asked[i].out.send(std::move(answer));
    }
  }
  std::unordered_map<std::string, async::OneShotReceiver<History>> histories_;
  std::unordered_map<std::string, async::OneShotReceiver<FileRead>> files_;
};

asio::awaitable<Status> send_file_history(const FileSyncContext& ctx, io::FrameBatch* send, std::string rel,
                                          SendAhead* ahead = nullptr) {
  // The message made ahead; a file that had no actor then is looked up again.
  std::optional<Result<Bytes>> message;
  if (auto asked = ahead ? ahead->take_history(rel) : std::nullopt) {
    auto wait = asked->recv();
    auto answer = co_await std::move(wait);
    if (!answer) message = fail("no answer from the file's actor");
    else if (*answer) message = std::move(**answer);
  }
  if (!message) {
    auto found = actors::lookup(ctx, rel);
    auto actor = co_await std::move(found);
    if (!actor) co_return Status{};
    auto op = actors::request_full_state(*actor);
    auto state = co_await std::move(op);
    if (state) state = SyncMessage(SyncMessage::FileUpdate{rel, std::move(*state)}).encode();
    message = std::move(state);
  }
  if (!*message) {
    skipped(ctx, rel, "encode", message->error());
    co_return Status{};
  }
  auto write = io::send_file_message(send, std::move(**message), rel, ctx);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  co_return Status{};
}

// An encoded FileCreated, then the history; nothing more when the message was refused by
// its size.
asio::awaitable<Status> send_created_message(const FileSyncContext& ctx, io::FrameBatch* send, std::string rel,
                                             Bytes body, SendAhead* ahead) {
  auto write = io::send_file_message(send, std::move(body), rel, ctx);
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  if (!*written) co_return Status{};
  auto history = send_file_history(ctx, send, rel, ahead);
  co_return co_await std::move(history);
}

// FileCreated with the bytes, then the history.
asio::awaitable<Status> send_created(const FileSyncContext& ctx, io::FrameBatch* send, const OurIds& ids,
                                     std::string rel, std::string bytes, SendAhead* ahead = nullptr) {
  SyncMessage m = SyncMessage::FileCreated{rel, Bytes(bytes.begin(), bytes.end()), our_file_id(ids, rel), std::nullopt};
  bytes = std::string();
  auto sent = send_created_message(ctx, send, rel, m.encode(), ahead);
  co_return co_await std::move(sent);
}

asio::awaitable<Status> send_file(const FileSyncContext& ctx, io::FrameBatch* send, const OurIds& ids,
                                  std::string rel, SendAhead* ahead) {
  FileRead found;
  if (auto asked = ahead ? ahead->take_file(rel) : std::nullopt) {
    auto wait = asked->recv();
    if (auto answer = co_await std::move(wait))
      found = std::move(*answer);
    else
      found.stat_error = "the file could not be read";
  } else {
    found = read_for_sending(ctx, rel, our_file_id(ids, rel), ctx.tier2 && ctx.kept_whole);
  }
  if (found.stat_error) {
    skipped(ctx, rel, "read", *found.stat_error);
    co_return Status{};
  }
  const std::uint64_t size = found.size;
  if (ctx.tier2 && ctx.kept_whole && found.whole) {
    log::info("[SYNC] " + text(rel) + " is too large for one message; it goes as chunks once the handshake is done",
              {{"op", "handshake_file_as_chunks"}, {"peer", ctx.peer_id}, {"path", text(rel)}, {"bytes", size}});
    ctx.kept_whole->push_back(rel);
    co_return Status{};
  }
  if (!io::check_send_size(size, rel, ctx)) co_return Status{};
  if (!found.created) {
    skipped(ctx, rel, "read", found.created.error());
    co_return Status{};
  }
  auto op = send_created_message(ctx, send, rel, std::move(*found.created), ahead);
  co_return co_await std::move(op);
}

asio::awaitable<void> adopt_rename(const FileSyncContext& ctx, std::string from, std::string to) {
  auto refuse = [&](const std::string& error) {
    log::warn("[SYNC] could not adopt the peer's rename; keeping our name: " + error,
              {{"op", "adopt_peer_rename_failed"}, {"peer", ctx.peer_id}, {"from", text(from)}, {"to", text(to)}});
  };
  const stdfs::path full_from = ctx.full_path(from);
  if (auto refused = stream::not_a_regular_file(full_from, from, "a file rename does not move it"))
    co_return refuse(*refused);
  auto full_to = guarded(ctx, to);
  if (!full_to) co_return refuse(full_to.error());
  auto tracked = workspace::load_manifest_shared(ctx.space_root);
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
    watcher::local_changes::tell_actor_path_moved(locked.map(), from, to, ctx.space_root);
  }
  auto move = io::move_manifest_entry(ctx, from, to, "[SYNC] adopted the peer's rename but could not move the manifest entry: ",
                          "adopt_rename_manifest_failed");
  co_await std::move(move);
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
  watcher::emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, from, to);
}

asio::awaitable<Status> adopt_deletion(const FileSyncContext& ctx, io::FrameBatch* send, const OurIds& ids,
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
      auto sent = send_created(ctx, send, ids, rel, std::move(outcome.current_bytes));
      co_return co_await std::move(sent);
    }
    case Kind::Failed:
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
  const auto our_renames = manifest_walk::renames_for_wire(ctx.space_root);
  const workspace::IgnoreRules rules = workspace::IgnoreRules::load(ctx.space_root);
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
        if (tarv::workspace::scan::text_content_hash(*bytes) == *d.content_hash) adjusted.compare = it->second->content_hash;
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
      if (peer->second->content_hash != e.content_hash && ctx.tier2 &&
          (io::kept_whole_by_size(e.size, p) || recorded_whole(ctx, p)))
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
    } else if ((peer_seq > our_seq || (peer_seq == our_seq && theirs->relative_path > p)) &&
               !io::ignored_here(ctx, rules, theirs->relative_path, false)) {
      // A rename into a path this device ignores is not taken over: ours stays and is sent.
      out.push_back({Action::Kind::AdoptRename, p, theirs->relative_path});
      out.push_back({Action::Kind::SendHistory, theirs->relative_path});
    } else {
      out.push_back({Action::Kind::SendFile, p});
    }
  }
  return out;
}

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

// The peer's history of one file: merged into its actor (one is loaded for a regular file
// that has none), and the merged text written when it changed.
asio::awaitable<void> take_history(const FileSyncContext& ctx, SyncMessage::FileUpdate m) {
  auto full = guarded(ctx, m.relative_path);
  if (!full) {
    io::report_peer_path_rejected(ctx.peer_id, m.relative_path, full.error());
    co_return;
  }
  auto found = actors::lookup(ctx, m.relative_path);
  auto actor = co_await std::move(found);
  if (!actor && regular_no_follow(*full)) {
    auto spawn = actors::actor_for_path(ctx, m.relative_path);
    if (auto spawned = co_await std::move(spawn)) actor = std::move(*spawned);
  }
  if (!actor) {
    log::warn("[SYNC] history for a file with no CRDT actor during the handshake; it has the peer's identity but not "
              "the peer's history, so it will not converge",
              {{"op", "file_update_no_actor"}, {"peer", ctx.peer_id}, {"path", text(m.relative_path)}});
    co_return;
  }
  auto adopt = actors::request_adopt_entry(*actor, m.update);
  auto adopted = co_await std::move(adopt);
  if (!adopted) {
    skipped(ctx, m.relative_path, "merge", adopted.error());
    co_return;
  }
  if (adopted->choice == crdt::actor::AdoptChoice::Keep) co_return;
  std::optional<std::string> replaced;
  if (adopted->choice != crdt::actor::AdoptChoice::Merge) replaced = adopted->text;
  crdt::emit_sync_crdt_update(*ctx.event_sink, crdt::CrdtUpdateEvent{ctx.space_id, m.relative_path, m.update, replaced});
  auto write = io::write_peer_file(ctx, m.relative_path, adopted->text, *actor, adopted->text);
  if (Status ok = co_await std::move(write); !ok) skipped(ctx, m.relative_path, "write", ok.error());
}

// One file's histories in order; `running` is dropped when done.
asio::awaitable<void> take_histories(FileSyncContext ctx, std::vector<SyncMessage::FileUpdate> histories,
                                     async::UnboundedSender<bool> running) {
  for (auto& h : histories) {
    auto take = take_history(ctx, std::move(h));
    co_await std::move(take);
  }
  (void)running;
}

void report_write_failed(const FileSyncContext& ctx, std::string_view rel, const std::string& error,
                         std::uint64_t bytes) {
  if (ctx.no_room) ctx.no_room->note_failed_write(ctx, bytes);
  log::error("[SYNC] could not write file during handshake: " + error,
             {{"op", "handshake_write_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
  io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "write", error);
}

// Files the peer sent whole in the receive turn, still to be written, given ids, actors
// and events, with the histories that arrived for them meanwhile. Settling them together
// costs one manifest cycle for all their ids, and their actors load side by side. Before
// the first of them is written, the round is noted durably (receipts.h) and each text
// file's history, when the round holds it, is put in place under the peer's id: a crash
// before the ids are recorded leaves files that the next start gives the peer's id and
// history, not ids and histories of their own.
struct ReceiveBatch {
  struct File {
    std::string rel;
    stdfs::path full;
    stdfs::path target;             // where it is written: `full`, its folders checked when written
    std::optional<std::string> id;  // the peer's id, when no other path here holds it
    bool text = false;              // text gets an actor; other content has no history
    std::string content;            // for "sync-file-updated"
  };
  // A round settles when a file arrives beyond its limits (so that the last file's
  // history, which follows it, settles with it), at the end marker, and when the stream
  // fails. The first round is small and each next one twice as large up to these: the
  // writing starts while the turn is young instead of waiting for a whole round.
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kFirstShare = 8;  // the first round's limits: 1/8 of these

  std::vector<File> files;
  std::unordered_set<std::string> paths;
  std::vector<SyncMessage::FileUpdate> histories;  // for paths in `files`, in arrival order
  std::size_t bytes = 0;
  // Which of the peer's two notes the round uses (receipts.h): two rounds may be in flight.
  int note_slot = 0;

  // `share` of kFirstShare: how much of the full limits this round takes.
  bool full(std::size_t share) const {
    return files.size() * kFirstShare >= kMaxFiles * share || bytes * kFirstShare >= kMaxBytes * share;
  }
};

// One writers' cycle gives each text file of the batch its id: an entry that has one keeps
// it; otherwise the peer's id, unless another path holds it, else a new one. `ids` is
// told the id each path has once the cycle is saved.
Status record_received_ids(const stdfs::path& root, const std::vector<std::pair<std::string, std::optional<std::string>>>& claims,
                           std::unordered_map<std::string, std::string>* ids) {
  return workspace::modify_manifest(root, "", [&](workspace::SpaceManifest& m) -> Status {
    ids->clear();
    auto holder = m.paths_by_file_id();
    for (const auto& [rel, id] : claims) {
      workspace::FileMeta& meta = m.files[rel];
      if (!meta.crdt_id.empty()) continue;
      if (id && workspace::is_valid_file_id(*id)) {
        if (auto h = holder.find(*id); h == holder.end() || h->second == rel) meta.crdt_id = *id;
      }
      if (meta.crdt_id.empty()) meta.crdt_id = workspace::id_allocator::next_file_id(root);
      holder.try_emplace(meta.crdt_id, rel);
      (*ids)[rel] = meta.crdt_id;
    }
    return {};
  });
}

// A round's histories as put in place: per file, the document its sidecar now holds
// (which the file's actor takes instead of reading the sidecar back), or none.
struct PreparedRound {
  std::vector<std::optional<crdt::CrdtDocument>> documents;
  bool in_place(std::size_t i) const { return documents[i].has_value(); }
};

// Before any file of the round is written: the round's note, and the histories put in
// place. A text file's history goes under the peer's id as its sidecar when this device
// lists no id for the path (the file will take the peer's), the round holds exactly one
// history for it, and that history renders the very text written; the actor then loads
// it, and the history needs no merge. The histories are decoded side by side, each under
// the client id the file's actor will author with. A note that cannot be written fails
// the round: nothing of it is written.
asio::awaitable<Result<PreparedRound>> prepare_round(const FileSyncContext& ctx, const ReceiveBatch& batch) {
  const std::size_t n = batch.files.size();
  PreparedRound prepared;
  prepared.documents.resize(n);
  // The files that take the peer's id: the path has no id of its own here.
  auto read = async::run_blocking([root = ctx.space_root, b = &batch] {
    std::vector<std::size_t> noted;
    auto manifest = workspace::read_manifest_shared(root);
    for (std::size_t i = 0; i < b->files.size(); ++i) {
      const auto& f = b->files[i];
      if (!f.text || !f.id) continue;
      if (manifest) {
        auto it = manifest->files.find(f.rel);
        if (it != manifest->files.end() && !it->second.crdt_id.empty()) continue;
      }
      noted.push_back(i);
    }
    return noted;
  });
  const std::vector<std::size_t> noted = co_await std::move(read);
  if (noted.empty()) co_return prepared;
  std::unordered_map<std::string, std::size_t> history_count;
  std::unordered_map<std::string, const SyncMessage::FileUpdate*> history_of;
  for (const auto& h : batch.histories) {
    ++history_count[h.relative_path];
    history_of[h.relative_path] = &h;
  }
  std::vector<receipts::Receipt> round(noted.size());
  auto folder = fs::Folder::open(ctx.space_root);
  auto one = [&](std::size_t k) {
    const std::size_t i = noted[k];
    const auto& f = batch.files[i];
    round[k] = receipts::Receipt{f.rel, *f.id, hash::hex(hash::sha256(std::string_view(f.content)))};
    // Read only from here on: the slices share these tables.
    auto count = history_count.find(f.rel);
    if (count == history_count.end() || count->second != 1 || !folder) return;
    std::optional<crdt::client_id::ThreadOverride> author;
    if (ctx.client_id) author.emplace(*ctx.client_id);
    const Bytes& history = history_of.at(f.rel)->update;
    auto doc = crdt::CrdtDocument::from_state(history);
    if (!doc) return;
    auto text = crdt::bridge::disk_text_of(f.content);
    if (!text || crdt::board::render_document_text(*doc) != *text) return;
    if (crdt::board::is_board_path(f.rel) && !crdt::board::is_board_document(*doc)) return;
    // A history that went in whole is that very document as one update already: it goes
    // to the sidecar as it came rather than encoded again.
    const Status saved = doc->has_pending_updates()
                             ? crdt::bridge::save_sidecar(*doc, *folder, ctx.space_root, *f.id)
                             : crdt::bridge::save_sidecar_state(history, *folder, ctx.space_root, *f.id);
    if (saved) prepared.documents[i].emplace(std::move(*doc));
  };
  auto side_by_side = async::for_each_blocking(noted.size(), &one);
  co_await std::move(side_by_side);
  auto note = async::run_blocking([root = ctx.space_root, peer = ctx.peer_id, slot = batch.note_slot, r = &round] {
    return receipts::note_round(root, peer, *r, slot);
  });
  if (Status noted_ok = co_await std::move(note); !noted_ok)
    co_return fail("could not note the received files before writing them: " + noted_ok.error());
  co_return prepared;
}

// The history put in place for a file that was then not written names no file.
void remove_unused_sidecar(const stdfs::path& root, const std::string& id) {
  auto path = crdt::bridge::sidecar_path(root, id);
  if (!path || !*path) return;
  std::error_code ec;
  stdfs::remove(**path, ec);
}

// Where each file of a round goes: its folder checked beneath the root without following
// a link, made when missing, and held open, and the space it lies in found, once per
// folder of the round rather than once per file. A folder on the way that is a link or no
// folder refuses the peer's path, in the checked join's words; a folder that is fine but
// cannot be held open leaves its files to the path-based write, which checks again, and
// to actors that look for their space themselves.
struct RoundPlaces {
  std::vector<std::optional<std::string>> refused;  // per file: the refusal, if any
  std::vector<std::optional<std::string>> failed;   // per file: why its folder could not be made
  std::vector<int> folder;                          // per file: index into `held`, or -1
  std::vector<fs::Folder> held;
  std::vector<std::optional<stdfs::path>> space_root;  // per entry of `held`: crdt::actor::space_root_of

  static RoundPlaces find(const stdfs::path& root, const ReceiveBatch& batch) {
    RoundPlaces out;
    out.refused.resize(batch.files.size());
    out.failed.resize(batch.files.size());
    out.folder.assign(batch.files.size(), -1);
    auto top = fs::Folder::open(root);
    std::unordered_map<std::string, int> held_for;  // parent folder -> index into `held`
    for (std::size_t i = 0; i < batch.files.size(); ++i) {
      const std::string& rel = batch.files[i].rel;
      const std::string parent = parent_of(rel);
      if (auto known = held_for.find(parent); known != held_for.end()) {
        out.folder[i] = known->second;
        continue;
      }
      // Checked (and made) for each file until its folder is held: a refusal names its file.
      auto checked = paths::path_guard::join_for_write(root, rel, true);
      if (!checked) {
        if (checked.error().blocked_on_disk())
          out.refused[i] = checked.error().text();
        else
          out.failed[i] = checked.error().text();
        continue;
      }
      std::optional<fs::Folder> opened;
      if (!top) continue;
      if (parent.empty()) {
        if (auto again = fs::Folder::open(root)) opened.emplace(std::move(*again));
      } else if (auto below = top->open_beneath(parent)) {
        opened.emplace(std::move(*below));
      }
      if (!opened) continue;
      out.held.push_back(std::move(*opened));
      out.space_root.push_back(crdt::actor::space_root_of(batch.files[i].full));
      const int slot = static_cast<int>(out.held.size()) - 1;
      held_for.emplace(parent, slot);
      out.folder[i] = slot;
    }
    return out;
  }
  const fs::Folder* folder_of(std::size_t i) const {
    return folder[i] < 0 ? nullptr : &held[static_cast<std::size_t>(folder[i])];
  }
  std::optional<stdfs::path> space_root_of(std::size_t i) const {
    return folder[i] < 0 ? std::nullopt : space_root[static_cast<std::size_t>(folder[i])];
  }
  // The path's folders, "/"-separated, without empty or "." components; "" for the root.
  static std::string parent_of(std::string_view rel) {
    auto parts = fs::path_components(rel);
    std::string out;
    for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
      if (!out.empty()) out += '/';
      out += parts[k];
    }
    return out;
  }
  static std::string name_of(std::string_view rel) {
    auto parts = fs::path_components(rel);
    return parts.empty() ? std::string() : std::string(parts.back());
  }
};

// A round whose files are on disk (or were reported), with what the rest of its
// settling needs: the histories put in place and which files were written.
struct WrittenRound {
  ReceiveBatch batch;
  PreparedRound prepared;
  std::vector<bool> history_in_place;
  std::vector<bool> on_disk;
  std::vector<std::optional<stdfs::path>> space_root;  // per file, when found with its folder
};

// The first part of settling a round: its note and histories put in place, then its
// files written. Takes the batch over into `out`.
asio::awaitable<void> write_round(const FileSyncContext& ctx, ReceiveBatch& batch, WrittenRound& out) {
  std::vector<bool>& history_in_place = out.history_in_place;
  history_in_place.assign(batch.files.size(), false);
  PreparedRound& prepared_round = out.prepared;
  if (!batch.files.empty()) {
    auto prepare = prepare_round(ctx, batch);
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
      for (const auto& f : batch.files) report_write_failed(ctx, f.rel, prepared.error(), f.content.size());
      batch = ReceiveBatch{};
      out.batch = ReceiveBatch{};
      co_return;
    }
    prepared_round = std::move(*prepared);
    for (std::size_t i = 0; i < batch.files.size(); ++i) history_in_place[i] = prepared_round.in_place(i);
  }
  // Each write is atomic; a different file of ours at the path is kept as a copy first.
  // The round's paths are distinct, so its files are written side by side, each under
  // the credit issued for it before any is written; failures are reported in order.
  std::vector<bool>& on_disk = out.on_disk;
  on_disk.assign(batch.files.size(), false);
  std::vector<Status> outcomes(batch.files.size());
  auto find_places = async::run_blocking([root = ctx.space_root, b = &batch] { return RoundPlaces::find(root, *b); });
  RoundPlaces places = co_await std::move(find_places);
  for (std::size_t i = 0; i < batch.files.size(); ++i)
    if (!places.refused[i]) ctx.anti_loop->issue_credit(credit_key(batch.files[i].full));
  auto write_one = [&](std::size_t i) {
    const auto& f = batch.files[i];
    if (places.refused[i]) return;
    if (places.failed[i]) {
      outcomes[i] = fail(*places.failed[i]);
      return;
    }
    bool same = false;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(f.content.data()), f.content.size());
    if (const fs::Folder* folder = places.folder_of(i))
      outcomes[i] = io::write_new_file_in(*folder, RoundPlaces::name_of(f.rel), f.target, f.rel, bytes, &same);
    else
      outcomes[i] = io::write_new_file(ctx, f.target, f.rel, bytes, &same);
    if (outcomes[i] && !f.text) record_whole_version(ctx, f.rel, bytes);
    if (outcomes[i] && ctx.after_received_write) ctx.after_received_write();
  };
  auto writes = async::for_each_blocking(batch.files.size(), &write_one);
  co_await std::move(writes);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const auto& f = batch.files[i];
    if (places.refused[i]) {
      io::report_peer_path_rejected(ctx.peer_id, f.rel, *places.refused[i]);
      if (history_in_place[i]) remove_unused_sidecar(ctx.space_root, *f.id);
      continue;
    }
    if (!outcomes[i]) {
      ctx.anti_loop->withdraw_credit(credit_key(f.full));
      report_write_failed(ctx, f.rel, outcomes[i].error(), f.content.size());
      if (history_in_place[i]) remove_unused_sidecar(ctx.space_root, *f.id);
      continue;
    }
    on_disk[i] = true;
  }
  out.space_root.resize(batch.files.size());
  for (std::size_t i = 0; i < batch.files.size(); ++i) out.space_root[i] = places.space_root_of(i);
  out.batch = std::exchange(batch, ReceiveBatch{});
}

// The rest of settling a written round: one manifest cycle for its ids, its actors
// loaded side by side, its events, its note removed, then the histories that still
// need a merge.
asio::awaitable<void> finish_round(const FileSyncContext& ctx, WrittenRound& round, std::vector<std::string>& written) {
  ReceiveBatch& batch = round.batch;
  const std::vector<bool>& on_disk = round.on_disk;
  const std::vector<bool>& history_in_place = round.history_in_place;
  PreparedRound& prepared_round = round.prepared;
  std::vector<std::pair<std::string, std::optional<std::string>>> claims;
  for (std::size_t i = 0; i < batch.files.size(); ++i)
    if (on_disk[i] && batch.files[i].text) claims.emplace_back(batch.files[i].rel, batch.files[i].id);
  bool recorded = false;
  std::unordered_map<std::string, std::string> ids;
  if (!claims.empty()) {
    auto record = async::run_blocking([root = ctx.space_root, claims, out = &ids] { return record_received_ids(root, claims, out); });
    Status done = co_await std::move(record);
    recorded = done.has_value();
    if (!done)
      log::warn("[SYNC] could not record the ids of received files in one go; each file claims its own: " + done.error(),
                {{"op", "received_ids_batch_failed"}, {"peer", ctx.peer_id}, {"count", claims.size()}});
  }
  // Every actor is asked first, then each answer awaited: the loads run side by side.
  std::vector<std::optional<actors::CrdtActorHandle>> handles(batch.files.size());
  std::vector<actors::PendingLoad> loads;
  loads.reserve(claims.size());
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const auto& f = batch.files[i];
    if (!f.text || !on_disk[i]) continue;
    handles[i].emplace(actors::start(ctx));
    // The history put in place is handed over as decoded; the actor still checks the
    // file's id and its bytes on disk before it takes it.
    std::optional<crdt::actor::PreparedDocument> document;
    if (history_in_place[i])
      document.emplace(crdt::actor::PreparedDocument{std::move(*prepared_round.documents[i]), f.content, *f.id});
    loads.push_back(actors::send_load_file(handles[i]->sender(), f.full.string(), recorded ? std::nullopt : f.id, true,
                                           std::move(document), round.space_root[i]));
  }
  // The events' texts are made side by side while the actors load: for a round of binary
  // files, replacing their bad bytes costs more than anything else it does.
  std::vector<std::string> shown(batch.files.size());
  auto show = [&](std::size_t i) {
    if (on_disk[i]) shown[i] = text(batch.files[i].content);
  };
  auto showing = async::for_each_blocking(batch.files.size(), &show);
  co_await std::move(showing);
  std::size_t next = 0;
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    auto& f = batch.files[i];
    if (!on_disk[i]) continue;
    if (f.text) {
      auto wait = actors::await_load(std::move(loads[next++]));
      if (Status loaded = co_await std::move(wait); !loaded) {
        skipped(ctx, f.rel, "load", loaded.error());
        continue;
      }
      auto insert = actors::insert(ctx, f.rel, std::move(*handles[i]));
      co_await std::move(insert);
    }
    written.push_back(f.rel);
    watcher::emit_sync_file_updated_text(*ctx.event_sink, ctx.space_id, f.rel, std::move(shown[i]));
    const auto slash = f.rel.rfind('/');
    watcher::emit_sync_file_created(*ctx.event_sink, ctx.space_id, f.rel, slash == std::string::npos ? f.rel : f.rel.substr(slash + 1));
  }
  // Every file of the round has its id now (or was reported): the note has done its work.
  if (!batch.files.empty()) receipts::clear_round(ctx.space_root, ctx.peer_id, batch.note_slot);
  // A history already in place under the id the file took was loaded by its actor.
  std::unordered_set<std::string> loaded_history;
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const auto& f = batch.files[i];
    if (!history_in_place[i] || !on_disk[i] || !f.id) continue;
    if (auto it = ids.find(f.rel); recorded && it != ids.end() && it->second == *f.id) loaded_history.insert(f.rel);
  }
  // The histories of different files are merged side by side, each file's in arrival order.
  std::vector<std::pair<std::string, std::vector<SyncMessage::FileUpdate>>> by_path;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& h : batch.histories) {
    if (loaded_history.contains(h.relative_path)) continue;
    auto [it, fresh] = slot.try_emplace(h.relative_path, by_path.size());
    if (fresh) by_path.emplace_back(h.relative_path, std::vector<SyncMessage::FileUpdate>{});
    by_path[it->second].second.push_back(std::move(h));
  }
  batch = ReceiveBatch{};
  if (by_path.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto channel = async::unbounded<bool>();
  auto finished = std::move(channel.second);
  {
    auto running = std::move(channel.first);
    for (auto& entry : by_path)
      asio::co_spawn(ex, take_histories(ctx, std::move(entry.second), running), asio::detached);
  }
  // Only the tasks hold senders now: the channel reports closed once every one has ended.
  for (std::size_t i = 0; i <= by_path.size(); ++i) {
    auto next = finished.recv();
    if (!co_await std::move(next)) break;
  }
}

asio::awaitable<void> settle_batch(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written) {
  if (batch.files.empty() && batch.histories.empty()) co_return;
  WrittenRound round;
  auto write = write_round(ctx, batch, round);
  co_await std::move(write);
  auto finish = finish_round(ctx, round, written);
  co_await std::move(finish);
}

// Rounds settling while the receive turn reads the next one, in two stages: a round's
// note, histories and files are written while the round before it records its ids and
// loads its actors. At most two rounds are in flight, each under a note of its own, and
// their stages run in arrival order: a round's ids are recorded only after the rounds
// before it settled. The tasks own copies of what they need, so they run to their end
// even when the turn that handed them off is gone.
class RoundInFlight {
 public:
  // Hands the batch off to settle on its own, once the round before it is written and
  // the one before that has settled.
  asio::awaitable<void> start(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written) {
    if (batch.files.empty() && batch.histories.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    if (writing_) {
      auto rx = std::move(*writing_);
      writing_.reset();
      auto wait = rx.recv();
      auto round = co_await std::move(wait);
      auto settled = take_finishing(written);
      co_await std::move(settled);
      if (round) {
        finishing_paths_ = std::move(writing_paths_);
        auto [tx, done] = async::oneshot<std::vector<std::string>>();
        finishing_.emplace(std::move(done));
        asio::co_spawn(ex, finish_on_its_own(ctx, std::move(*round), std::move(tx)), asio::detached);
      }
      writing_paths_.clear();
    }
    batch.note_slot = next_slot_;
    next_slot_ = 1 - next_slot_;
    writing_paths_ = batch.paths;
    auto [tx, rx] = async::oneshot<WrittenRound>();
    writing_.emplace(std::move(rx));
    asio::co_spawn(ex, write_on_its_own(ctx, std::exchange(batch, ReceiveBatch{}), std::move(tx)), asio::detached);
  }
  // Waits until every round handed off has settled, and adds the files they wrote.
  asio::awaitable<void> finish(const FileSyncContext& ctx, std::vector<std::string>& written) {
    std::optional<WrittenRound> last;
    if (writing_) {
      auto rx = std::move(*writing_);
      writing_.reset();
      auto wait = rx.recv();
      last = co_await std::move(wait);
    }
    auto settled = take_finishing(written);
    co_await std::move(settled);
    writing_paths_.clear();
    if (last) {
      auto rest = finish_round(ctx, *last, written);
      co_await std::move(rest);
    }
  }
  // Whether a round still settling holds a file at the path.
  bool holds(const std::string& rel) const {
    return (writing_ && writing_paths_.contains(rel)) || (finishing_ && finishing_paths_.contains(rel));
  }

 private:
  asio::awaitable<void> take_finishing(std::vector<std::string>& written) {
    if (!finishing_) co_return;
    auto rx = std::move(*finishing_);
    finishing_.reset();
    finishing_paths_.clear();
    auto wait = rx.recv();
    if (auto got = co_await std::move(wait)) written.insert(written.end(), got->begin(), got->end());
  }
  // Each stage begins on a fresh turn of the executor: co_spawn runs a task inline up to its
  // first wait, and a round of files that are no text has none before its events are out,
  // so the turn would stop reading until that whole round had settled.
  static asio::awaitable<void> write_on_its_own(FileSyncContext ctx, ReceiveBatch batch, async::OneShotSender<WrittenRound> out) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    WrittenRound round;
    auto write = write_round(ctx, batch, round);
    co_await std::move(write);
    out.send(std::move(round));
  }
  static asio::awaitable<void> finish_on_its_own(FileSyncContext ctx, WrittenRound round,
                                                 async::OneShotSender<std::vector<std::string>> out) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    std::vector<std::string> written;
    auto finish = finish_round(ctx, round, written);
    co_await std::move(finish);
    out.send(std::move(written));
  }
  std::optional<async::OneShotReceiver<WrittenRound>> writing_;
  std::unordered_set<std::string> writing_paths_;
  std::optional<async::OneShotReceiver<std::vector<std::string>>> finishing_;
  std::unordered_set<std::string> finishing_paths_;
  int next_slot_ = 0;
};

// The round still settling, then the batch gathered since: everything received so far
// is settled when this returns.
asio::awaitable<void> settle_all(const FileSyncContext& ctx, RoundInFlight& in_flight, ReceiveBatch& batch,
                                 std::vector<std::string>& written) {
  auto finish = in_flight.finish(ctx, written);
  co_await std::move(finish);
  auto settle = settle_batch(ctx, batch, written);
  co_await std::move(settle);
}

}  // namespace

Bytes end_marker() { return SyncMessage(SyncMessage::FileDeleted{"", {}}).encode(); }

asio::awaitable<Status> reconcile_and_send(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                           bool guest) {
  const std::vector<Action> actions = plan(ctx, in, guest);
  io::FrameBatch batch(send);
  const OurIds ids = our_ids_by_path(in.our_entries);
  SendAhead ahead;
  // Files are asked for up to kAhead steps ahead, in blocks of at least half that, while
  // the files asked whose turn has not come hold less than kAheadBytes: files near the
  // message limit would otherwise hold gigabytes. A file not asked ahead is read at its turn.
  constexpr std::size_t kAhead = 32;
  constexpr std::uint64_t kAheadBytes = 16u << 20;
  std::vector<std::uint64_t> asked_bytes(actions.size(), 0);
  std::uint64_t ahead_bytes = 0;
  std::size_t next_ask = 0;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const Action& a = actions[i];
    if (next_ask <= i + kAhead / 2 && (next_ask <= i || ahead_bytes < kAheadBytes)) {
      std::vector<SendAhead::FileAsk> files_to_read;
      std::vector<std::string> histories_to_ask;
      // Histories are asked ahead only up to the next rename or deletion to adopt: what
      // comes after it may name a file that it moves.
      while (next_ask < actions.size() && next_ask < i + kAhead) {
        const Action& later = actions[next_ask];
        const bool barrier = later.kind == Action::Kind::AdoptRename || later.kind == Action::Kind::AdoptDeletion;
        if (barrier) {
          if (next_ask == i) ++next_ask;
          break;
        }
        if (later.kind == Action::Kind::SendFile) {
          if (next_ask > i && ahead_bytes >= kAheadBytes) break;
          asked_bytes[next_ask] = our_size(ids, later.path);
          ahead_bytes += asked_bytes[next_ask];
          files_to_read.push_back(SendAhead::FileAsk{later.path, our_file_id(ids, later.path)});
        }
        if (later.kind == Action::Kind::SendFile || later.kind == Action::Kind::SendHistory)
          histories_to_ask.push_back(later.path);
        ++next_ask;
      }
      ahead.ask_files(ctx, std::move(files_to_read));
      ahead.ask_histories(ctx, std::move(histories_to_ask), co_await asio::this_coro::executor);
    }
    ahead_bytes -= std::exchange(asked_bytes[i], 0);  // its turn: what it holds is sent now
    Status step;
    switch (a.kind) {
      case Action::Kind::CreateFolder: {
        auto op = batch.write(SyncMessage(SyncMessage::FolderCreated{a.path}).encode());
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::SendFile: {
        auto op = send_file(ctx, &batch, ids, a.path, &ahead);
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::SendHistory: {
        auto op = send_file_history(ctx, &batch, a.path, &ahead);
        step = co_await std::move(op);
        break;
      }
      case Action::Kind::AdoptRename: {
        auto op = adopt_rename(ctx, a.path, a.to);
        co_await std::move(op);
        break;
      }
      case Action::Kind::AdoptDeletion: {
        auto op = adopt_deletion(ctx, &batch, ids, a);
        step = co_await std::move(op);
        break;
      }
    }
    if (!step) co_return step;
  }
  auto op = batch.write(end_marker());
  if (Status ended = co_await std::move(op); !ended) co_return ended;
  auto flush = batch.flush();
  co_return co_await std::move(flush);
}

asio::awaitable<Status> receive_initial_sync(const FileSyncContext& ctx, io::FrameReader* recv, const HandshakeInputs& in,
                                             bool guest) {
  std::vector<std::string> written;
  ReceiveIndex index = ReceiveIndex::load(ctx.space_root);
  // What this device ignores is declined here as the live session declines it.
  const workspace::IgnoreRules rules = workspace::IgnoreRules::load(ctx.space_root);
  ReceiveBatch batch;
  RoundInFlight in_flight;
  std::size_t share = 1;  // of ReceiveBatch::kFirstShare, doubled with each round
  for (;;) {
    auto read = recv->read_message();
    auto body = co_await std::move(read);
    if (!body) {
      // What was written so far is kept and settled; the turn itself failed.
      auto settle = settle_all(ctx, in_flight, batch, written);
      co_await std::move(settle);
      co_return std::unexpected(body.error());
    }
    auto decoded = protocol::decode_envelope(*body);
    if (!decoded) {
      auto settle = settle_all(ctx, in_flight, batch, written);
      co_await std::move(settle);
      co_return std::unexpected(decoded.error());
    }
    if (decoded->space_id && *decoded->space_id != ctx.space_id) {
      log::warn("[SYNC] dropped a message addressed to another space",
                {{"op", "foreign_space_message_dropped"}, {"peer", ctx.peer_id}, {"space", text(*decoded->space_id)},
                 {"kind", decoded->message.kind_name()}});
      continue;
    }
    auto& v = decoded->message.variant();
    if (auto* m = std::get_if<SyncMessage::FileDeleted>(&v); m && m->relative_path.empty()) break;
    if (auto* m = std::get_if<SyncMessage::FileUpdate>(&v)) {
      if (io::ignored_here(ctx, rules, m->relative_path, false)) continue;
      if (batch.paths.contains(m->relative_path)) {
        batch.histories.push_back(std::move(*m));
        continue;
      }
      if (in_flight.holds(m->relative_path)) {
        // The file's actor starts with its round: the history waits for it.
        auto finish = in_flight.finish(ctx, written);
        co_await std::move(finish);
      }
      auto take = take_history(ctx, std::move(*m));
      co_await std::move(take);
    } else if (auto* m = std::get_if<SyncMessage::FileCreated>(&v)) {
      const std::string rel = m->relative_path;
      if (io::ignored_here(ctx, rules, rel, false)) continue;
      if (batch.paths.contains(rel) || in_flight.holds(rel)) {
        // A second version of a file still settling: what came first settles first,
        // before anything of this one is looked at.
        auto settle = settle_all(ctx, in_flight, batch, written);
        co_await std::move(settle);
      } else if (batch.full(share)) {
        // A full round settles while the next one is read.
        auto start = in_flight.start(ctx, batch, written);
        co_await std::move(start);
        share = std::min(share * 2, ReceiveBatch::kFirstShare);
      }
      // The text of the path is checked here; its folders on disk are checked (and made)
      // once per folder of the round, when the round is written.
      auto full = joined_text(ctx, rel);
      if (!full) {
        io::report_peer_path_rejected(ctx.peer_id, rel, full.error());
        continue;
      }
      if (m->file_id && rename_we_will_adopt(index, in, *m->file_id, rel) && !exists_no_follow(*full)) {
        log::info("[SYNC] the peer sent a file we already hold under a different name; not creating a second copy",
                  {{"op", "create_is_our_renamed_file"}, {"sender_path", text(rel)}});
        continue;
      }
      ReceiveBatch::File file{rel, *full, *full, std::nullopt, false, std::string(m->content.begin(), m->content.end())};
      // Content that is not text has no history: no actor is started for it (its load
      // could only fail), and it takes the peer's identity like any file written here.
      file.text = paths::unicode::is_valid_utf8(file.content);
      if (m->file_id && workspace::is_valid_file_id(*m->file_id)) {
        auto held = index.held(*m->file_id);
        if (!held || *held == rel) file.id = m->file_id;
        if (file.id && file.text) index.holder[*file.id] = rel;
      }
      batch.bytes += file.content.size();
      batch.paths.insert(rel);
      batch.files.push_back(std::move(file));
    } else if (auto* m = std::get_if<SyncMessage::FolderCreated>(&v)) {
      if (io::ignored_here(ctx, rules, m->relative_path, true)) continue;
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
  {
    // The last round is written while the one before it records its ids.
    auto start = in_flight.start(ctx, batch, written);
    co_await std::move(start);
    auto finish = in_flight.finish(ctx, written);
    co_await std::move(finish);
  }
  {
    auto clear = async::run_blocking([root = ctx.space_root, space = ctx.space_id, paths = written] {
      watcher::local_changes::clear_deletion_records(root, space, paths);
    });
    co_await std::move(clear);
  }
  if (!written.empty()) {
    std::unordered_set<std::string> set(written.begin(), written.end());
    std::vector<protocol::FileManifestEntry> entries;
    for (const auto& e : in.peer.entries)
      if (set.contains(e.relative_path)) entries.push_back(e);
    auto agree = async::run_blocking([root = ctx.space_root, entries = std::move(entries)] {
      return manifest_walk::agree_file_identities(root, entries, true);
    });
    auto agreed = co_await std::move(agree);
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

namespace {

struct RetentionScope {
  stdfs::path space_root;
  std::string space_id;
  std::string peer_id;
};

// Blocking (the manifest lock and the file system).
void retention_pass(const RetentionScope& ctx, const std::vector<protocol::FileManifestEntry>& peer_entries) {
  // The pass only confirms and forgets deletion records: a space whose stored manifest has
  // none, or that has no manifest, is left as it is without the writers' cycle (whose lock
  // file would change `.tarv`, so that a missing manifest then waits out the load's retries).
  if (auto stored = workspace::load_manifest_shared(ctx.space_root); stored && (!*stored || (**stored).deleted.empty())) return;
  std::unordered_set<std::string> listed;
  for (const auto& e : peer_entries) listed.insert(e.relative_path);
  const std::set<std::string> members = manifest_walk::space_member_ids(ctx.space_root);
  const auto now_tp = std::chrono::system_clock::now().time_since_epoch();
  const bool time_known = now_tp.count() >= 0;
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_tp).count());
  constexpr std::uint64_t kMinAge = 604'800;
  std::uint64_t forgotten = 0;
  Status done = [&]() -> Status {
    auto lock = workspace::ManifestLock::acquire(ctx.space_root);
    if (!lock) return std::unexpected(lock.error());
    auto m = workspace::manifest_cycle::load_locked(ctx.space_root, ctx.space_id);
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

}  // namespace

asio::awaitable<void> settle_retention(const FileSyncContext& ctx, std::vector<protocol::FileManifestEntry> peer_entries) {
  auto op = async::run_blocking(
      [scope = RetentionScope{ctx.space_root, ctx.space_id, ctx.peer_id}, entries = std::move(peer_entries)] {
        retention_pass(scope, entries);
      });
  co_await std::move(op);
}

asio::awaitable<Status> run_file_handshake_as_host(const FileSyncContext& ctx, quic::SendStream* send,
                                                   io::FrameReader* recv, HandshakeInputs in) {
  auto sending = reconcile_and_send(ctx, send, in, false);
  if (Status s = co_await std::move(sending); !s) co_return s;
  auto receiving = receive_initial_sync(ctx, recv, in, false);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  auto retention = settle_retention(ctx, std::move(in.peer.entries));
  co_await std::move(retention);
  co_return Status{};
}

asio::awaitable<Status> run_file_handshake_as_guest(const FileSyncContext& ctx, quic::SendStream* send,
                                                    io::FrameReader* recv, HandshakeInputs in) {
  auto receiving = receive_initial_sync(ctx, recv, in, true);
  if (Status r = co_await std::move(receiving); !r) co_return r;
  auto sending = reconcile_and_send(ctx, send, in, true);
  if (Status s = co_await std::move(sending); !s) co_return s;
  auto retention = settle_retention(ctx, std::move(in.peer.entries));
  co_await std::move(retention);
  co_return Status{};
}

}  // namespace tarv::sync::manager::file_sync::handshake
