#include "sync/manager/file_sync/receive_round.h"

#include <unordered_map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/persist.h"
#include "platform/async/for_each_blocking.h"
#include "platform/async/runtime.h"
#include "platform/async/task_group.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/no_room.h"
#include "sync/manager/file_sync/receipts.h"
#include "sync/manager/file_sync/round_places.h"
#include "sync/manager/file_sync/turn_files.h"
#include "watcher/sync_events.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
namespace stdfs = std::filesystem;
using io::regular_no_follow;
using protocol::Bytes;
using protocol::SyncMessage;

// One file's histories in order, as a member of the group that waits for them.
asio::awaitable<void> take_histories(FileSyncContext ctx, std::vector<SyncMessage::FileUpdate> histories,
                                     async::TaskGroup::Member) {
  for (auto& h : histories) {
    auto take = take_history(ctx, std::move(h));
    co_await std::move(take);
  }
}

void report_write_failed(const FileSyncContext& ctx, std::string_view rel, const std::string& error,
                         std::uint64_t bytes) {
  if (ctx.no_room) ctx.no_room->note_failed_write(ctx, bytes);
  log::error("[SYNC] could not write file during handshake: " + error,
             {{"op", "handshake_write_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
  io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, "write", error);
}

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

// The files of the round that take the peer's id: text files whose path has no id of its
// own here. Blocking.
std::vector<std::size_t> taking_peer_id(const stdfs::path& root, const ReceiveBatch& batch) {
  std::vector<std::size_t> noted;
  auto manifest = workspace::read_manifest_shared(root);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const auto& f = batch.files[i];
    if (!f.text || !f.id) continue;
    if (manifest) {
      auto it = manifest->files.find(f.rel);
      if (it != manifest->files.end() && !it->second.crdt_id.empty()) continue;
    }
    noted.push_back(i);
  }
  return noted;
}

// The file's one history of the round put in place as the sidecar of the peer's id, when
// it renders the very text written; the document the sidecar then holds, or none. The
// history is decoded under the client id the file's actor will author with. Blocking.
std::optional<crdt::CrdtDocument> put_history_in_place(const FileSyncContext& ctx, const fs::Folder& folder,
                                                      const ReceiveBatch::File& f, const Bytes& history) {
  std::optional<crdt::client_id::ThreadOverride> author;
  if (ctx.client_id) author.emplace(*ctx.client_id);
  auto doc = crdt::CrdtDocument::from_state(history);
  if (!doc) return std::nullopt;
  auto disk_text = crdt::bridge::disk_text_of(f.content);
  if (!disk_text || crdt::board::render_document_text(*doc) != *disk_text) return std::nullopt;
  if (crdt::board::is_board_path(f.rel) && !crdt::board::is_board_document(*doc)) return std::nullopt;
  // A history that went in whole is that very document as one update already: it goes
  // to the sidecar as it came rather than encoded again.
  const Status saved = doc->has_pending_updates()
                           ? crdt::bridge::save_sidecar(*doc, folder, ctx.space_root, *f.id)
                           : crdt::bridge::save_sidecar_state(history, folder, ctx.space_root, *f.id);
  if (!saved) return std::nullopt;
  return std::move(*doc);
}

// Before any file of the round is written: the round's note, and the histories put in
// place. A text file's history goes under the peer's id as its sidecar when this device
// lists no id for the path (the file will take the peer's), the round holds exactly one
// history for it, and that history renders the very text written; the actor then loads
// it, and the history needs no merge. The histories are decoded side by side. A note that
// cannot be written fails the round: nothing of it is written.
asio::awaitable<Result<PreparedRound>> prepare_round(const FileSyncContext& ctx, const ReceiveBatch& batch) {
  PreparedRound prepared;
  prepared.documents.resize(batch.files.size());
  auto read = async::run_blocking([root = ctx.space_root, b = &batch] { return taking_peer_id(root, *b); });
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
    prepared.documents[i] = put_history_in_place(ctx, *folder, f, history_of.at(f.rel)->update);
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

// Each write is atomic; a different file of ours at the path is kept as a copy first.
// The round's paths are distinct, so its files are written side by side, each under
// the credit issued for it before any is written. Gives each file's outcome; a refused
// path has none.
asio::awaitable<std::vector<Status>> write_files(const FileSyncContext& ctx, const ReceiveBatch& batch,
                                                 const RoundPlaces& places) {
  std::vector<Status> outcomes(batch.files.size());
  for (std::size_t i = 0; i < batch.files.size(); ++i)
    if (!places.refused[i]) ctx.anti_loop->issue_credit(io::credit_key(batch.files[i].full));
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
  co_return outcomes;
}

// Each write's outcome, in order: a refused or failed file is reported, its credit and
// unused history taken back; the others are on disk.
void note_outcomes(const FileSyncContext& ctx, const RoundPlaces& places, const std::vector<Status>& outcomes,
                   WrittenRound& out, const ReceiveBatch& batch) {
  out.on_disk.assign(batch.files.size(), false);
  for (std::size_t i = 0; i < batch.files.size(); ++i) {
    const auto& f = batch.files[i];
    if (places.refused[i]) {
      io::report_peer_path_rejected(ctx.peer_id, f.rel, *places.refused[i]);
      if (out.history_in_place[i]) remove_unused_sidecar(ctx.space_root, *f.id);
      continue;
    }
    if (!outcomes[i]) {
      ctx.anti_loop->withdraw_credit(io::credit_key(f.full));
      report_write_failed(ctx, f.rel, outcomes[i].error(), f.content.size());
      if (out.history_in_place[i]) remove_unused_sidecar(ctx.space_root, *f.id);
      continue;
    }
    out.on_disk[i] = true;
  }
  out.space_root.resize(batch.files.size());
  for (std::size_t i = 0; i < batch.files.size(); ++i) out.space_root[i] = places.space_root_of(i);
}

// The ids of the round's text files on disk, recorded in one cycle: whether it was saved,
// and the id each path has then.
struct RecordedIds {
  bool recorded = false;
  std::unordered_map<std::string, std::string> ids;
};

asio::awaitable<RecordedIds> record_round_ids(const FileSyncContext& ctx, const WrittenRound& round) {
  RecordedIds out;
  std::vector<std::pair<std::string, std::optional<std::string>>> claims;
  for (std::size_t i = 0; i < round.batch.files.size(); ++i)
    if (round.on_disk[i] && round.batch.files[i].text) claims.emplace_back(round.batch.files[i].rel, round.batch.files[i].id);
  if (claims.empty()) co_return out;
  auto record = async::run_blocking([root = ctx.space_root, claims, ids = &out.ids] { return record_received_ids(root, claims, ids); });
  Status done = co_await std::move(record);
  out.recorded = done.has_value();
  if (!done)
    log::warn("[SYNC] could not record the ids of received files in one go; each file claims its own: " + done.error(),
              {{"op", "received_ids_batch_failed"}, {"peer", ctx.peer_id}, {"count", claims.size()}});
  co_return out;
}

// The actors of the round's text files on disk started, and every load asked before any
// answer is awaited, so that the loads run side by side. The history put in place is
// handed over as decoded; the actor still checks the file's id and its bytes on disk
// before it takes it.
struct RoundLoads {
  std::vector<std::optional<actors::CrdtActorHandle>> handles;
  std::vector<actors::PendingLoad> loads;  // in file order
};

RoundLoads start_loads(const FileSyncContext& ctx, WrittenRound& round, bool recorded) {
  RoundLoads out;
  const auto& files = round.batch.files;
  out.handles.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!f.text || !round.on_disk[i]) continue;
    out.handles[i].emplace(actors::start(ctx));
    std::optional<crdt::actor::PreparedDocument> document;
    if (round.history_in_place[i])
      document.emplace(crdt::actor::PreparedDocument{std::move(*round.prepared.documents[i]), f.content, *f.id});
    out.loads.push_back(actors::send_load_file(out.handles[i]->sender(), f.full.string(), recorded ? std::nullopt : f.id,
                                               true, std::move(document), round.space_root[i]));
  }
  return out;
}

// Each file on disk, in order: its actor's load awaited and the actor kept, then its
// events. The events' texts are made side by side while the actors load: for a round of
// binary files, replacing their bad bytes costs more than anything else it does.
asio::awaitable<void> settle_files(const FileSyncContext& ctx, WrittenRound& round, RoundLoads& loads,
                                   std::vector<std::string>& written) {
  const auto& files = round.batch.files;
  std::vector<std::string> shown(files.size());
  auto show = [&](std::size_t i) {
    if (round.on_disk[i]) shown[i] = text(files[i].content);
  };
  auto showing = async::for_each_blocking(files.size(), &show);
  co_await std::move(showing);
  std::size_t next = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!round.on_disk[i]) continue;
    if (f.text) {
      auto wait = actors::await_load(std::move(loads.loads[next++]));
      if (Status loaded = co_await std::move(wait); !loaded) {
        skipped(ctx, f.rel, "load", loaded.error());
        continue;
      }
      auto insert = actors::insert(ctx, f.rel, std::move(*loads.handles[i]));
      co_await std::move(insert);
    }
    written.push_back(f.rel);
    watcher::emit_sync_file_updated_text(*ctx.event_sink, ctx.space_id, f.rel, std::move(shown[i]));
    const auto slash = f.rel.rfind('/');
    watcher::emit_sync_file_created(*ctx.event_sink, ctx.space_id, f.rel, slash == std::string::npos ? f.rel : f.rel.substr(slash + 1));
  }
}

// The round's histories that still need a merge, by file in arrival order: a history
// already in place under the id the file took was loaded by its actor.
std::vector<std::vector<SyncMessage::FileUpdate>> histories_to_merge(WrittenRound& round, const RecordedIds& recorded) {
  const auto& files = round.batch.files;
  std::unordered_set<std::string> loaded_history;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (!round.history_in_place[i] || !round.on_disk[i] || !f.id) continue;
    if (auto it = recorded.ids.find(f.rel); recorded.recorded && it != recorded.ids.end() && it->second == *f.id)
      loaded_history.insert(f.rel);
  }
  std::vector<std::vector<SyncMessage::FileUpdate>> by_path;
  std::unordered_map<std::string, std::size_t> slot;
  for (auto& h : round.batch.histories) {
    if (loaded_history.contains(h.relative_path)) continue;
    auto [it, fresh] = slot.try_emplace(h.relative_path, by_path.size());
    if (fresh) by_path.emplace_back();
    by_path[it->second].push_back(std::move(h));
  }
  return by_path;
}

}  // namespace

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

asio::awaitable<void> write_round(const FileSyncContext& ctx, ReceiveBatch& batch, WrittenRound& out) {
  out.history_in_place.assign(batch.files.size(), false);
  if (!batch.files.empty()) {
    auto prepare = prepare_round(ctx, batch);
    auto prepared = co_await std::move(prepare);
    if (!prepared) {
      for (const auto& f : batch.files) report_write_failed(ctx, f.rel, prepared.error(), f.content.size());
      batch = ReceiveBatch{};
      out.batch = ReceiveBatch{};
      co_return;
    }
    out.prepared = std::move(*prepared);
    for (std::size_t i = 0; i < batch.files.size(); ++i) out.history_in_place[i] = out.prepared.in_place(i);
  }
  auto find_places = async::run_blocking([root = ctx.space_root, b = &batch] { return RoundPlaces::find(root, *b); });
  const RoundPlaces places = co_await std::move(find_places);
  auto write = write_files(ctx, batch, places);
  const std::vector<Status> outcomes = co_await std::move(write);
  // Failures are reported in order.
  note_outcomes(ctx, places, outcomes, out, batch);
  out.batch = std::exchange(batch, ReceiveBatch{});
}

asio::awaitable<void> finish_round(const FileSyncContext& ctx, WrittenRound& round, std::vector<std::string>& written) {
  auto record = record_round_ids(ctx, round);
  const RecordedIds recorded = co_await std::move(record);
  RoundLoads loads = start_loads(ctx, round, recorded.recorded);
  auto settle = settle_files(ctx, round, loads, written);
  co_await std::move(settle);
  // Every file of the round has its id now (or was reported): the note has done its work.
  if (!round.batch.files.empty()) receipts::clear_round(ctx.space_root, ctx.peer_id, round.batch.note_slot);
  // The histories of different files are merged side by side, each file's in arrival order.
  auto by_path = histories_to_merge(round, recorded);
  round.batch = ReceiveBatch{};
  if (by_path.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  async::TaskGroup merging;
  for (auto& histories : by_path)
    asio::co_spawn(ex, take_histories(ctx, std::move(histories), merging.join()), asio::detached);
  auto all = merging.wait();
  co_await std::move(all);
}

asio::awaitable<void> settle_batch(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written) {
  if (batch.files.empty() && batch.histories.empty()) co_return;
  WrittenRound round;
  auto write = write_round(ctx, batch, round);
  co_await std::move(write);
  auto finish = finish_round(ctx, round, written);
  co_await std::move(finish);
}

}  // namespace tarv::sync::manager::file_sync::handshake
