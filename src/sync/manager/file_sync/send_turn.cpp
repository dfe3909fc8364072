/*
 * Carries out the sending half of the handshake: disk facts are gathered, plan turns them and the
 * handshake inputs into a list of actions, and reconcile_and_send runs these strictly one after
 * another into one FrameBatch. AskWindow looks ahead in the list and has SendAhead prepare
 * messages, which send_file and send_file_history pick up or, failing that, make on the spot.
 * Trouble with a single file is reported and the step still succeeds; an error Status comes only
 * from writing to the peer and ends the turn. Renames and deletions taken over from the peer
 * change our files midway, so nothing is prepared across them.
 */
#include "sync/manager/file_sync/send_turn.h"

#include <unordered_map>

#include "platform/log/log.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/manifest_walk.h"
#include "sync/manager/file_sync/send_ahead.h"
#include "sync/manager/file_sync/stream.h"
#include "sync/manager/file_sync/turn_files.h"
#include "watcher/local_changes.h"
#include "watcher/sync_events.h"
#include "workspace/manifest.h"
#include "workspace/scan.h"

namespace tarv::sync::manager::file_sync::handshake {
namespace {
namespace stdfs = std::filesystem;
using protocol::Bytes;
using protocol::SyncMessage;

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

// Sends the file's full state as a FileUpdate, or nothing when no actor holds the file. A state
// that cannot be had or encoded is reported and skipped, so the Status tells only about the write.
asio::awaitable<Status> send_file_history(const FileSyncContext& ctx, io::FrameBatch* send, std::string rel,
                                          SendAhead* ahead = nullptr) {
  // The message made ahead; a file that had no actor then is looked up again.
  std::optional<Result<Bytes>> message;
  // Three cases leave here: a message or error that is ready; an asking task that ended without an
  // answer, which counts as an error; and no message at all, because the file was not asked for or
  // had no actor.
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

// Sends one file by what FileRead says, in a fixed order: stat error, whole, size, then created. A
// file that is whole or oversized was not read, so its created still holds the "not read" error
// and must not be looked at first.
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

// After the file itself moved: the actor told, the manifest entry moved, and an actor
// opened under the new name so that our history goes to the peer.
asio::awaitable<void> follow_adopted_rename(const FileSyncContext& ctx, const std::string& from, const std::string& to) {
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    watcher::local_changes::tell_actor_path_moved(locked.map(), from, to, ctx.space_root);
  }
  auto move = io::move_manifest_entry(ctx, from, to, "[SYNC] adopted the peer's rename but could not move the manifest entry: ",
                          "adopt_rename_manifest_failed");
  co_await std::move(move);
  // An actor that was already open has moved with the file and is found under the new name; only a
  // file without one needs the spawn.
  auto found = actors::lookup(ctx, to);
  auto actor = co_await std::move(found);
  if (!actor) {
    auto spawn = actors::actor_for_path(ctx, to);
    if (auto spawned = co_await std::move(spawn); !spawned)
      log::warn("[SYNC] adopted the peer's rename but could not open the file to send our history; our edits stay on "
                "this device: " + spawned.error(),
                {{"op", "adopt_rename_actor_failed"}, {"path", text(to)}});
  }
}

// Renames our file to the peer's name. The checks come first and touch neither the file nor the
// credits; each refusal is logged and keeps our name, and as no Status is returned the turn goes
// on with the next step.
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
  // Catches a name that is tracked while its file is missing on disk, which the rename itself
  // could not notice. A manifest that is absent or fails to load skips this check.
  auto tracked = workspace::load_manifest_shared(ctx.space_root);
  if (tracked && *tracked && (**tracked).files.contains(to))
    co_return refuse("this device already tracks a file at `" + to + "`; it was not replaced");
  auto target = io::resolve_beneath(ctx, to, true);
  if (!target) co_return refuse(target.error());
  const std::string from_key = io::credit_key(full_from), to_key = io::credit_key(*full_to);
  // Both names get a credit before the rename, since the move touches both paths and may be
  // noticed at once. A failed rename takes both back, so no credit is left over for a move that
  // did not happen.
  ctx.anti_loop->issue_credit(from_key);
  ctx.anti_loop->issue_credit(to_key);
  if (Status renamed = io::rename_no_replace(full_from, *target); !renamed) {
    ctx.anti_loop->withdraw_credit(from_key);
    ctx.anti_loop->withdraw_credit(to_key);
    co_return refuse(renamed.error());
  }
  auto follow = follow_adopted_rename(ctx, from, to);
  co_await std::move(follow);
  log::info("[SYNC] the peer renamed this file; renaming ours to match instead of sending it back as a second file",
            {{"op", "adopted_peer_rename"}, {"peer", ctx.peer_id}, {"from", text(from)}, {"to", text(to)}});
  watcher::emit_sync_file_renamed(*ctx.event_sink, ctx.space_id, from, to);
}

// Removes our copy if it still matches the hash in the action's deletion record, and sends it to
// the peer if it does not. A failure to delete is reported but returns success, so one stuck file
// does not end the turn.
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
      // The bytes come from the outcome, without a second read. No SendAhead is passed, as
      // AskWindow asks nothing for a deletion step; the history is asked for now.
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

// Files are asked for up to kAhead steps ahead, in blocks of at least half that, while
// the files asked whose turn has not come hold less than kAheadBytes: files near the
// message limit would otherwise hold gigabytes. A file not asked ahead is read at its turn.
class AskWindow {
 public:
  AskWindow(const std::vector<Action>& actions, const OurIds& ids)
      : actions_(actions), ids_(ids), asked_bytes_(actions.size(), 0) {}

  // Before step `i` runs: the next block asked when what is asked runs low, and what the
  // step holds let go, as it is sent now.
  void before_step(std::size_t i, const FileSyncContext& ctx, SendAhead& ahead, const asio::any_io_executor& ex) {
    // With small files, step 0 asks steps 0 to 31 and step 16 asks 32 to 47, since 32 <= 16 + 16
    // holds from then on. A full byte budget delays this, except when step i itself has not been
    // asked yet.
    if (next_ask_ <= i + kAhead / 2 && (next_ask_ <= i || ahead_bytes_ < kAheadBytes)) ask_block(i, ctx, ahead, ex);
    // The amount noted at asking is taken off and its slot zeroed, so the sum cannot drop below
    // zero.
    ahead_bytes_ -= std::exchange(asked_bytes_[i], 0);
  }

 private:
  static constexpr std::size_t kAhead = 32;
  static constexpr std::uint64_t kAheadBytes = 16u << 20;

  // Asks from next_ask_ onwards, at most up to step i + 31. A block that starts at step i moves
  // past it in every case, so next_ask_ is beyond i when the step runs.
  void ask_block(std::size_t i, const FileSyncContext& ctx, SendAhead& ahead, const asio::any_io_executor& ex) {
    std::vector<SendAhead::FileAsk> files_to_read;
    std::vector<std::string> histories_to_ask;
    // Histories are asked ahead only up to the next rename or deletion to adopt: what
    // comes after it may name a file that it moves.
    while (next_ask_ < actions_.size() && next_ask_ < i + kAhead) {
      const Action& later = actions_[next_ask_];
      const bool barrier = later.kind == Action::Kind::AdoptRename || later.kind == Action::Kind::AdoptDeletion;
      if (barrier) {
        // A barrier that is the current step is passed over, so that the following step can ask
        // beyond it; one still ahead ends the block and stays next until its turn. File reads stop
        // there as well as histories.
        if (next_ask_ == i) ++next_ask_;
        break;
      }
      if (later.kind == Action::Kind::SendFile) {
        // With 10 MiB files step 0 asks two of them: the sum is 0, then 10, both under 16 MiB, and
        // at 20 the third waits. The budget is thus overrun by one file at most, and step i's own
        // file is let in whatever its size.
        if (next_ask_ > i && ahead_bytes_ >= kAheadBytes) break;
        asked_bytes_[next_ask_] = our_size(ids_, later.path);
        ahead_bytes_ += asked_bytes_[next_ask_];
        files_to_read.push_back(SendAhead::FileAsk{later.path, our_file_id(ids_, later.path)});
      }
      if (later.kind == Action::Kind::SendFile || later.kind == Action::Kind::SendHistory)
        histories_to_ask.push_back(later.path);
      ++next_ask_;
    }
    // Both lists may be empty, as when a barrier comes next; then no job is posted and no task
    // started.
    ahead.ask_files(ctx, std::move(files_to_read));
    ahead.ask_histories(ctx, std::move(histories_to_ask), ex);
  }

  const std::vector<Action>& actions_;
  const OurIds& ids_;
  std::vector<std::uint64_t> asked_bytes_;
  std::uint64_t ahead_bytes_ = 0;
  std::size_t next_ask_ = 0;
};

asio::awaitable<Status> run_step(const FileSyncContext& ctx, io::FrameBatch* batch, const OurIds& ids, SendAhead* ahead,
                                 const Action& a) {
  switch (a.kind) {
    case Action::Kind::CreateFolder: {
      auto op = batch->write(SyncMessage(SyncMessage::FolderCreated{a.path}).encode());
      co_return co_await std::move(op);
    }
    case Action::Kind::SendFile: {
      auto op = send_file(ctx, batch, ids, a.path, ahead);
      co_return co_await std::move(op);
    }
    case Action::Kind::SendHistory: {
      auto op = send_file_history(ctx, batch, a.path, ahead);
      co_return co_await std::move(op);
    }
    case Action::Kind::AdoptRename: {
      auto op = adopt_rename(ctx, a.path, a.to);
      co_await std::move(op);
      break;
    }
    case Action::Kind::AdoptDeletion: {
      auto op = adopt_deletion(ctx, batch, ids, a);
      co_return co_await std::move(op);
    }
  }
  co_return Status{};
}

}  // namespace

// Collects beforehand what plan needs from disk, reading only the files that plan_questions names.
// A file that cannot be read simply gets no text_hash entry. chunks is set first because the
// questions depend on it.
PlanFacts read_plan_facts(const FileSyncContext& ctx, const HandshakeInputs& in) {
  PlanFacts facts;
  facts.chunks = ctx.tier2 != nullptr;
  facts.our_renames = manifest_walk::renames_for_wire(ctx.space_root);
  facts.ignore = workspace::IgnoreRules::load(ctx.space_root);
  const PlanQuestions asked = plan_questions(in, facts.chunks);
  for (const auto& rel : asked.text_hash)
    if (auto bytes = io::read_regular_file(ctx, rel)) facts.text_hash[rel] = tarv::workspace::scan::text_content_hash(*bytes);
  for (const auto& rel : asked.recorded_whole)
    if (recorded_whole(ctx, rel)) facts.recorded_whole.insert(rel);
  return facts;
}

// A FileDeleted message doubles as the end marker; it goes out once, after the last action.
Bytes end_marker() { return SyncMessage(SyncMessage::FileDeleted{"", {}}).encode(); }

// Plans, runs the actions in order, then writes the end marker and flushes. The first failed write
// returns at once, without the marker, so the peer is not told that the list was complete.
asio::awaitable<Status> reconcile_and_send(const FileSyncContext& ctx, quic::SendStream* send, const HandshakeInputs& in,
                                           bool guest) {
  const PlanFacts facts = read_plan_facts(ctx, in);
  const Plan planned = plan(in, guest, facts);
  for (const auto& declined : planned.declined) io::ignored_here(ctx, facts.ignore, declined, false);
  const std::vector<Action>& actions = planned.actions;
  io::FrameBatch batch(send);
  // ids points into in.our_entries, and window keeps references to actions and ids, so none of
  // these may change before the loop ends.
  const OurIds ids = our_ids_by_path(in.our_entries);
  SendAhead ahead;
  AskWindow window(actions, ids);
  const auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    window.before_step(i, ctx, ahead, ex);
    auto step = run_step(ctx, &batch, ids, &ahead, actions[i]);
    if (Status done = co_await std::move(step); !done) co_return done;
  }
  auto op = batch.write(end_marker());
  if (Status ended = co_await std::move(op); !ended) co_return ended;
  auto flush = batch.flush();
  co_return co_await std::move(flush);
}

}  // namespace tarv::sync::manager::file_sync::handshake
