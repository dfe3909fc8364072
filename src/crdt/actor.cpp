#include "crdt/actor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/own_writes.h"
#include "crdt/persist.h"
#include "crdt/text_diff.h"
#include "paths/conflict_copy.h"
#include "platform/fs/atomic.h"
#include "platform/fs/folder.h"
#include "platform/fs/read.h"
#include "platform/diff/myers.h"
#include "platform/fs/stamp.h"
#include "platform/log/log.h"

namespace tarv::crdt::actor {
namespace {

namespace stdfs = std::filesystem;
using crdt::CrdtDocument;
using Clock = std::chrono::steady_clock;

std::uint64_t whole_millis(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string path_or_none(const std::optional<std::string>& path) { return path ? *path : "<none>"; }

// How often a write-back reads the file again when a save landed after its read.
constexpr int kWriteAttempts = 32;
// How many write-backs, since the last edit taken in from the file, a save may be an edit of.
constexpr std::size_t kReplacesKept = 8;
// How long after a write-back stood in place an editor that read the file before it may
// still be making its save; no person sees a peer's change and removes it sooner.
constexpr std::int64_t kSaveLagNs = 1'000'000'000;

// When the file `stamp` describes, found at `path`, was made (its birth time); its last
// write where the file system keeps no birth time, or when another file stands there now.
// Blocking.
std::int64_t made_ns(const std::string& path, const fs::FileStamp& stamp) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_BTIME) || sx.stx_ino != stamp.ino ||
      ::makedev(sx.stx_dev_major, sx.stx_dev_minor) != stamp.dev)
    return stamp.mtime_ns;
  return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

// The edit from `from` to `to` that the diff finds, by what it removes first: the bytes it
// deletes, then the bytes it inserts.
std::pair<std::uint64_t, std::uint64_t> edit_size(std::string_view from, std::string_view to) {
  std::pair<std::uint64_t, std::uint64_t> size{0, 0};
  for (const diff::EditRun& run : diff::text_script(from, to, crdt::kDiffCost).runs) {
    if (run.kind == diff::EditKind::Delete) size.first += run.count;
    if (run.kind == diff::EditKind::Insert) size.second += run.count;
  }
  return size;
}

std::function<void(const std::filesystem::path&)>& testing_hook() {
  static auto* hook = new std::function<void(const std::filesystem::path&)>();
  return *hook;
}

std::function<void(const std::filesystem::path&)>& before_replace_hook() {
  static auto* hook = new std::function<void(const std::filesystem::path&)>();
  return *hook;
}

std::set<std::uint64_t> client_set(const CrdtDocument& doc) {
  std::set<std::uint64_t> clients;
  for (const auto& [client, clock] : doc.state_vector()) clients.insert(client);
  return clients;
}

bool share_a_client(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
  for (std::uint64_t id : a)
    if (b.count(id)) return true;
  return false;
}

}  // namespace

void testing::set_between_read_and_write(std::function<void(const std::filesystem::path&)> hook) {
  testing_hook() = std::move(hook);
}

void testing::set_before_replace(std::function<void(const std::filesystem::path&)> hook) {
  before_replace_hook() = std::move(hook);
}

ConflictChoice conflict_choice_from_byte(std::uint8_t value) {
  if (value == 0) return ConflictChoice::KeepKept;
  if (value == 1) return ConflictChoice::RestoreLost;
  return ConflictChoice::KeepBoth;
}

Result<Bytes> encode_update_for_peer(const CrdtDocument& doc, crdt::ByteView state_vector) {
  return doc.encode_update_since(state_vector);
}

Result<Bytes> resolve_board_conflict(CrdtDocument& doc, const std::string& key, ConflictChoice choice,
                                     const crdt::board::Rev& rev) {
  std::optional<ItemConflict> conflict;
  for (auto& c : crdt::board::list_conflicts(doc)) {
    if (c.key == key) conflict = std::move(c);
  }
  if (!conflict) return fail(key + " is no longer in question: another device may have answered it");
  const crdt::board::Lines current = crdt::board::collect_lines(doc);
  const std::uint64_t client = doc.client_id();
  std::optional<std::pair<std::string, std::string>> copy;
  if (choice == ConflictChoice::KeepBoth) {
    if (conflict->lost.line) copy = crdt::board::copy_shape_line(*conflict->lost.line);
    if (!copy) return fail(key + " cannot be kept twice: only a shape both versions hold can");
  }
  const Bytes before = doc.encode_state_vector();
  doc.write_maps([&](CrdtDocument::MapWriter& writer) {
    if (choice == ConflictChoice::RestoreLost) {
      crdt::board::set_line_with_note(current, writer, client, key, conflict->lost.line, rev);
    } else if (choice == ConflictChoice::KeepBoth) {
      crdt::board::set_line_with_note(current, writer, client, copy->first, copy->second, rev);
    }
    writer.remove(crdt::board::kConflictMap, key);
  });
  return doc.encode_update_since(before);
}

namespace {

// What the thread serving one request carries for its synchronous work: the actor's
// client id, which authors the documents made meanwhile, and the request's log span.
// Both belong to the thread, so a scope is never alive across a suspension.
class RequestScope {
 public:
  RequestScope(std::optional<std::uint64_t> id, const std::optional<std::string>& trace_id)
      : span_("crdt_actor", span_fields(trace_id)) {
    if (id) override_.emplace(*id);
  }

 private:
  static std::vector<log::Field> span_fields(const std::optional<std::string>& trace_id) {
    std::vector<log::Field> fields;
    if (trace_id) fields.emplace_back("trace_id", *trace_id);
    return fields;
  }
  std::optional<crdt::client_id::ThreadOverride> override_;
  log::Span span_;
};

}  // namespace

// The state of one actor; only its task touches it, one request at a time.
class CrdtActor {
 public:
  explicit CrdtActor(std::optional<std::uint64_t> client_id) : client_id_(client_id) {}

  asio::awaitable<void> run(async::UnboundedReceiver<CrdtRequestEnvelope>& requests) {
    for (;;) {
      auto next = requests.recv();
      std::optional<CrdtRequestEnvelope> envelope = co_await std::move(next);
      if (!envelope) break;
      auto& kind = envelope->request.kind;
      if (std::holds_alternative<CrdtRequest::Shutdown>(kind)) break;
      trace_id_ = std::move(envelope->trace_id);
      if (auto* load = std::get_if<CrdtRequest::LoadFile>(&kind)) {
        auto op = serve_load(std::move(*load));
        co_await std::move(op);
      } else if (auto* write = std::get_if<CrdtRequest::PersistAndWrite>(&kind)) {
        auto op = serve_persist_and_write(std::move(*write));
        co_await std::move(op);
      } else {
        RequestScope scope(client_id_, trace_id_);
        std::visit([this](auto& request) { serve(request); }, kind);
      }
    }
  }

 private:
  asio::awaitable<void> serve_load(CrdtRequest::LoadFile r) {
    auto find = find_in_manifest(r.path, r.given_id, std::move(r.space_root));
    const ManifestPlace place = co_await std::move(find);
    RequestScope scope(client_id_, trace_id_);
    crdt_id_ = place.file_id;
    std::optional<LoadedDocument> taken;
    if (r.prepared) taken = take_prepared(*r.prepared, r.path, place);
    auto loaded = taken ? Result<LoadedDocument>(std::move(*taken))
                        : load_at_place(r.path, place);
    if (!loaded) co_return r.reply.send(std::unexpected(loaded.error()));
    Bytes sv = loaded->document.encode_state_vector();
    if (log::enabled(log::Level::Debug))
      log::debug("[CRDT] file loaded into its actor",
                 {{"op", "crdt_load_file"}, {"path", r.path}, {"crdt_id", place.file_id},
                  {"seeded_from_text", loaded->seeded}, {"from_peer", r.from_peer},
                  {"client_id", loaded->document.client_id()}, {"sv", loaded->document.history_text()},
                  {"content_len", crdt::board::render_document_text(loaded->document).size()}});
    seeded_from_text_ = loaded->seeded;
    seeded_from_peer_ = loaded->seeded && r.from_peer;
    document_.emplace(std::move(loaded->document));
    disk_known_ = crdt::board::render_document_text(*document_);  // the load took the file's text in
    unwritten_ = false;
    replaced_.clear();
    path_ = r.path;
    root_ = place.root;
    in_space_ = place.root.has_value();
    // The place was just found; a sidecar that holds this state already is not rewritten.
    persist_loaded(*document_, loaded->as_stored, loaded->root ? &*loaded->root : nullptr, r.path, place,
                   loaded->seeded);
    r.reply.send(std::move(sv));
  }

  // The requester's document, as a load from its sidecar would give it: only for the
  // id the manifest gives the file, when the file beneath the space (no link on the way)
  // still holds the bytes written, and when the document is what this actor would make.
  static std::optional<LoadedDocument> take_prepared(PreparedDocument& prepared, const std::string& path,
                                                     const ManifestPlace& place) {
    if (!place.root || place.file_id.empty() || place.file_id != prepared.file_id) return std::nullopt;
    if (prepared.document.client_id() != crdt::client_id::current()) return std::nullopt;
    if (crdt::board::is_board_path(path) && !crdt::board::is_board_document(prepared.document)) return std::nullopt;
    if (!crdt::bridge::sidecar_path(*place.root, place.file_id)) return std::nullopt;
    const std::string relative = stdfs::path(path).lexically_relative(*place.root).generic_string();
    if (relative.empty() || relative == "." || relative.starts_with("..")) return std::nullopt;
    auto folder = fs::Folder::open(*place.root);
    if (!folder) return std::nullopt;
    if (!fs::holds_bytes_beneath(*folder, relative, prepared.bytes)) return std::nullopt;
    return LoadedDocument{std::move(prepared.document), false, true, std::move(*folder)};
  }

  // The watcher's read of the file may be older than a write of this actor's own: the file
  // is read again, and what changed on it since the text last known is taken in. The text
  // sent stands for the file only when no text can be read of it here (a file in no space,
  // or one this actor does not read: a link, or gone since).
  void serve(CrdtRequest::LocalChange& r) {
    if (!document_) return r.reply.send(fail(std::string(kNoDocument)));
    std::optional<crdt::bridge::FileRead> read = read_own_file();
    if (!read || !read->text) {
      auto update = take_in_local_text(r.text);
      if (update) disk_known_ = r.text;
      return r.reply.send(std::move(update));
    }
    auto update = take_in_disk_read(*read);
    if (update && unwritten_) {
      // A peer's change the file does not show yet goes in now, over what was just read.
      if (Status written = write_back(std::move(*read)); !written) return r.reply.send(std::unexpected(written.error()));
    }
    r.reply.send(std::move(update));
  }

  void serve(CrdtRequest::ApplyRemote& r) {
    if (!document_) return r.reply.send(fail(std::string(kNoDocument)));
    std::optional<crdt::bridge::FileRead> read = take_in_unseen_disk_edit();
    const std::string history_before = document_->history_text();
    const std::string text_before = crdt::board::render_document_text(*document_);
    const auto started = Clock::now();
    const crdt::board::Rev rev = crdt::board::Rev::now();
    auto applied = crdt::board::apply_remote_board_update(*document_, r.update, r.peer_update, rev);
    const std::uint64_t elapsed = whole_millis(Clock::now() - started);
    const std::string text_after = crdt::board::render_document_text(*document_);
    log::debug("[CRDT] applied a peer's update",
               {{"op", "crdt_apply_remote"}, {"elapsed_ms", elapsed}, {"update_bytes", r.update.size()},
                {"path", path_or_none(path_)}, {"client_id", document_->client_id()},
                {"seeded_from_text", seeded_from_text_}, {"sv_before", history_before},
                {"update_range", update_range_text(r.update)}, {"sv_after", document_->history_text()},
                {"len_before", text_before.size()}, {"len_after", text_after.size()}, {"ok", applied.has_value()}});
    const bool changed = text_after != text_before;
    if (!applied) {
      r.reply.send(std::unexpected(applied.error()));
    } else if (Status persisted = changed ? write_back(std::move(read)) : persist_state(*document_, path_, true);
               !persisted) {
      // A refused write or sidecar save is the answer: the peer's change is not on disk,
      // so nothing is reported as applied and no follow-up goes out for it.
      r.reply.send(std::unexpected(persisted.error()));
    } else {
      // The text now, with any save that landed during the write taken in.
      ApplyRemoteReply reply{changed ? crdt::board::render_document_text(*document_) : text_after, {}, changed};
      if (r.peer_update) {
        own_writes::publish(path_, std::move(applied->follow_up), applied->conflicts_changed);
      } else {
        reply.follow_up = std::move(applied->follow_up);
      }
      r.reply.send(std::move(reply));
    }
    ++counters_.apply_count;
    counters_.apply_total_ms += elapsed;
  }

  void serve(CrdtRequest::StateVector& r) { r.reply.send(document_ ? document_->encode_state_vector() : Bytes{}); }

  void serve(CrdtRequest::EncodeUpdate& r) {
    if (!document_) return r.reply.send(fail(std::string(kNoDocument)));
    const auto started = Clock::now();
    auto update = encode_update_for_peer(*document_, r.state_vector);
    const std::uint64_t elapsed = whole_millis(Clock::now() - started);
    log::debug("[CRDT] encoded an update for a peer", {{"op", "crdt_encode_update"}, {"elapsed_ms", elapsed}});
    r.reply.send(std::move(update));
    ++counters_.encode_count;
    counters_.encode_total_ms += elapsed;
  }

  void serve(CrdtRequest::FullState& r) { r.reply.send(document_ ? document_->encode_full_state() : Bytes{}); }

  void serve(CrdtRequest::DocumentText& r) {
    r.reply.send(document_ ? crdt::board::render_document_text(*document_) : std::string());
  }

  void serve(CrdtRequest::ListBoardConflicts& r) {
    r.reply.send(document_ ? crdt::board::list_conflicts(*document_) : std::vector<ItemConflict>{});
  }

  void serve(CrdtRequest::ResolveBoardConflict& r) {
    if (!document_) return r.reply.send(fail(std::string(kNoDocument)));
    const crdt::board::Rev rev = crdt::board::Rev::now();
    std::optional<crdt::bridge::FileRead> read = take_in_unseen_disk_edit();
    auto update = resolve_board_conflict(*document_, r.key, r.choice, rev);
    if (!update) return r.reply.send(std::unexpected(update.error()));
    if (Status persisted = write_back(std::move(read)); !persisted)
      return r.reply.send(std::unexpected(persisted.error()));
    own_writes::publish(path_, std::move(*update), true);
    r.reply.send(Status{});
  }

  asio::awaitable<void> serve_persist_and_write(CrdtRequest::PersistAndWrite r) {
    if (!document_) co_return r.reply.send(fail(std::string(kNoDocument)));
    auto find = find_in_manifest(r.path, std::nullopt);
    const ManifestPlace place = co_await std::move(find);
    RequestScope scope(client_id_, trace_id_);
    if (!document_) co_return r.reply.send(fail(std::string(kNoDocument)));
    if (path_ && r.path == *path_ && root_ && place.root == root_) {
      std::optional<crdt::bridge::FileRead> read = take_in_unseen_disk_edit();
      co_return r.reply.send(write_back(std::move(read)));
    }
    // Another file: written only over what it holds now, and never over a save made meanwhile.
    const std::string root = place.root ? place.root->string() : std::string();
    auto checked = crdt::bridge::space_write_path(root, r.path);
    if (!checked) co_return r.reply.send(fail(checked.error()));
    const crdt::bridge::FileRead read = crdt::bridge::read_for_write(*checked);
    auto outcome = write_and_save(*document_, r.path, root, place.file_id, &read);
    if (std::holds_alternative<crdt::bridge::WriteOutcome::Changed>(outcome.value))
      co_return r.reply.send(fail("`" + r.path + "` changed while it was being written; it was left as it is"));
    r.reply.send(outcome.ok() ? Status{} : fail(outcome.message()));
  }

  // Served by the coroutines above.
  void serve(CrdtRequest::LoadFile&) {}
  void serve(CrdtRequest::PersistAndWrite&) {}

  void serve(CrdtRequest::AdoptEntry& r) {
    log::debug("[CRDT] a peer's copy of the file arrived",
               {{"op", "crdt_adopt_entry"}, {"path", path_or_none(path_)}, {"seeded_from_peer", seeded_from_peer_},
                {"sv_before", document_ ? document_->history_text() : std::string("<no doc>")},
                {"len_before", document_ ? crdt::board::render_document_text(*document_).size() : 0},
                {"update_len", r.update.size()}, {"update_range", update_range_text(r.update)}});
    if (!document_) return r.reply.send(fail(std::string(kNoDocument)));
    std::optional<crdt::bridge::FileRead> read = take_in_unseen_disk_edit();
    r.reply.send(adopt(r.update, std::move(read)));
  }

  void serve(CrdtRequest::PerfStats& r) { r.reply.send(counters_); }

  void serve(CrdtRequest::PathMoved& r) {
    if (!path_) return;
    log::debug("[CRDT] the actor's file moved", {{"op", "crdt_actor_path_moved"}, {"from", *path_}, {"to", r.new_path}});
    path_ = r.new_path;
  }

  void serve(CrdtRequest::FileId& r) { r.reply.send(crdt_id_); }

  // Another writer's replace is remembered as a write-back's is: without it, a save made
  // from the text it took away reads as the deletion of whatever it brought.
  void serve(CrdtRequest::FileReplaced& r) {
    if (!document_ || !path_ || stdfs::path(r.path).lexically_normal() != stdfs::path(*path_).lexically_normal())
      return;
    auto placed = crdt::bridge::disk_text_of(r.placed);
    if (!placed) return;
    disk_known_ = std::move(*placed);
    unwritten_ = *disk_known_ != crdt::board::render_document_text(*document_);
    crdt::bridge::FileRead taken;
    taken.text = std::move(r.taken);
    taken.stamp = r.taken_file;
    note_replace(taken, std::nullopt, r.placed_file);
  }

  void serve(CrdtRequest::Shutdown&) {}

  // The new text of the file as a local change: diffed into the document (taken by
  // lines for a board path), saved to the sidecar; the update holds exactly that change.
  Result<Bytes> take_in_local_text(const std::string& text) {
    return take_in_text(crdt::board::render_document_text(*document_), text);
  }

  // take_in_local_text with the document's text already rendered: `old_text`.
  Result<Bytes> take_in_text(const std::string& old_text, const std::string& text) {
    if (old_text == text) return Bytes{};
    const Bytes before = document_->encode_state_vector();
    if (path_ && crdt::board::is_board_path(*path_) && !crdt::board::is_board_document(*document_)) {
      crdt::board::seed_from_lines(*document_, text);
    } else {
      crdt::apply_diff_from(*document_, old_text, text);
    }
    return take_in_change(before);
  }

  // A local change just made in the document, since the state vector `before`: saved to
  // the sidecar, and the update that holds exactly it; empty when nothing changed.
  Result<Bytes> take_in_change(const Bytes& before) {
    if (document_->encode_state_vector() == before) return Bytes{};
    seeded_from_text_ = seeded_from_peer_ = false;
    persist_state(*document_, path_, true);
    auto update = encode_update_for_peer(*document_, before);
    if (!update) return update;
    log::debug("[CRDT] took in a local change",
               {{"op", "crdt_local_change"}, {"path", path_or_none(path_)}, {"client_id", document_->client_id()},
                {"sv_before", state_vector_text(before)}, {"sv_after", document_->history_text()},
                {"delta_len", update->size()}, {"delta_range", update_range_text(*update)}});
    return update;
  }


  // The file as it is now, read once for a write decided on it: beneath the space through
  // real folders, no link followed (a link in the file's place, or on the way to it, is no
  // edit of this file, and what it points at is never read). None for a file in no space.
  std::optional<crdt::bridge::FileRead> read_own_file() {
    if (!path_ || !in_space_ || !root_) return std::nullopt;  // a file in no space is never written back
    auto checked = crdt::bridge::space_write_path(*root_, *path_);
    if (!checked) {
      log::warn("[CRDT] the file is not a regular file beneath the space (a link, or below one); it was not read",
                {{"op", "disk_text_not_regular"}, {"path", *path_}});
      return crdt::bridge::FileRead{};
    }
    return crdt::bridge::read_for_write(*checked);
  }

  // What changed on disk since the text this actor last knew the file to hold, taken into
  // the document as a local change: the edit from that text to what `read` found, made in
  // the document as it is now, which may hold a peer's change the file does not show yet.
  // A stale read never undoes what the actor wrote since. Content that is not text is kept
  // aside under a conflict-copy name. The update; empty when nothing changed.
  Result<Bytes> take_in_disk_read(const crdt::bridge::FileRead& read) {
    if (read.not_text) return keep_aside_not_text(*read.not_text);
    if (!read.text) {
      if (read.stamp)
        log::warn("[CRDT] the file is not a regular file beneath the space (a link, or below one); it was not read",
                  {{"op", "disk_text_not_regular"}, {"path", *path_}});
      return Bytes{};  // missing or unreadable: the write that follows meets the same
    }
    auto disk = crdt::bridge::disk_text_of(*read.text);
    if (!disk) return Bytes{};
    if (disk_known_ && *disk == *disk_known_) return Bytes{};
    const std::string* made_from = disk_known_ ? text_a_save_was_made_from(read, *disk) : nullptr;
    auto update = made_from ? take_in_edit(*made_from, *disk)
                            : disk_known_ ? take_in_edit(*disk_known_, *disk) : take_in_local_text(*disk);
    if (update) {
      // The file now shows none of the document's change since the text the save was made
      // from: the next write puts the two together in it.
      if (made_from) unwritten_ = true;
      disk_known_ = std::move(*disk);
      replaced_.clear();
    }
    return update;
  }

  // The text an editor made the save `read` found from, when it may be one a write-back
  // replaced rather than the text last known. An editor that read the file before a replace
  // and renamed its save over the file after it made that save from the text replaced: a file
  // that took the written one's place, made no earlier than the replaced file's last write and
  // no later than kSaveLagNs after the write stood in place, may be such a save. Of the texts
  // it may be made from and the one last known, the one the save deletes least of (then, adds
  // least to): in doubt, a save removes nothing. None when that is the one last known. A file
  // made later, or a file this actor wrote edited in place, is the person's edit of what they
  // saw, deletions too.
  const std::string* text_a_save_was_made_from(const crdt::bridge::FileRead& read, const std::string& disk) const {
    if (!read.stamp || replaced_.empty() || !path_) return nullptr;
    for (const Replaced& replace : replaced_)
      if (replace.placed && replace.placed->dev == read.stamp->dev && replace.placed->ino == read.stamp->ino)
        return nullptr;
    const std::int64_t made = made_ns(*path_, *read.stamp);
    const std::string* found = nullptr;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> smallest;
    for (const Replaced& replace : replaced_) {
      if (made < replace.from_ns || made > replace.until_ns + kSaveLagNs) continue;
      if (!smallest) smallest = edit_size(*disk_known_, disk);
      for (const std::string& text : replace.texts) {
        const auto size = edit_size(text, disk);
        if (size < *smallest) {
          smallest = size;
          found = &text;
        }
      }
    }
    if (found) {
      log::info("[CRDT] a save made before a write-back stood in place was taken in as an edit of the text it replaced",
                {{"op", "save_from_replaced_text"}, {"path", *path_}});
    }
    return found;
  }

  // A write-back that replaced the file decided on `read`: what the replaced file held (as
  // read, and as a save that reached it late left it) is kept for a save made from it, and
  // the file put in place is known as this actor's own.
  void note_replace(const crdt::bridge::FileRead& read, const std::optional<std::string>& late_save,
                    const std::optional<fs::FileStamp>& placed) {
    if (!read.stamp) return;
    Replaced replace{{}, read.stamp->mtime_ns, fs::file_clock_now_ns(), placed};
    for (const std::optional<std::string>* bytes : {&read.text, &late_save}) {
      if (!*bytes) continue;
      auto text = crdt::bridge::disk_text_of(**bytes);
      if (text && *text != disk_known_) replace.texts.push_back(std::move(*text));
    }
    if (replaced_.size() == kReplacesKept) replaced_.erase(replaced_.begin());
    replaced_.push_back(std::move(replace));
  }

  // The edit that turned `base` into `now` on disk, made in the document as it is now: a
  // board's line by line, a text's merged into the text.
  Result<Bytes> take_in_edit(std::string_view base, const std::string& now) {
    if (!crdt::board::is_board_document(*document_)) {
      const std::string ours = document_->text();
      return take_in_text(ours, crdt::merge_edit(base, ours, now));
    }
    const Bytes before = document_->encode_state_vector();
    crdt::board::take_in_line_edit(*document_, base, now);
    return take_in_change(before);
  }

  // A save that reached the file a write replaced, after the write's last look: the edit
  // from what the write was decided on to what the replaced file held at the end.
  Result<Bytes> take_in_late_save(const crdt::bridge::FileRead& read, const std::string& late_save) {
    auto now = crdt::bridge::disk_text_of(late_save);
    if (!now) return keep_aside_not_text(late_save);
    auto base = read.text ? crdt::bridge::disk_text_of(*read.text) : Result<std::string>(std::string());
    if (!base) return take_in_local_text(*now);
    return take_in_edit(*base, *now);
  }

  // Content that is not text is kept aside under a conflict-copy name.
  Result<Bytes> keep_aside_not_text(const std::string& bytes) {
    auto copy = set_aside_copy(*path_, bytes, crdt::board::current_author(), false);
    if (copy) {
      log::warn("[CRDT] the file held content that is not text; it was kept aside before the peer's change",
                {{"op", "unreadable_disk_kept_aside"}, {"path", *path_}, {"copy", *copy}});
    } else {
      log::error("[CRDT] the file held content that is not text and could not be kept aside: " + copy.error(),
                 {{"op", "unreadable_disk_not_kept"}, {"path", *path_}});
    }
    return Bytes{};
  }

  // Before a peer's change goes into the file, an edit on disk that the document has not
  // taken in yet (the watcher may not have reported it) is taken in and sent out, so the
  // file written afterwards holds both. Gives the read the write is to be decided on.
  std::optional<crdt::bridge::FileRead> take_in_unseen_disk_edit() {
    std::optional<crdt::bridge::FileRead> read = read_own_file();
    if (read) publish_disk_edit(take_in_disk_read(*read));
    return read;
  }

  void publish_disk_edit(Result<Bytes> update) {
    if (!update || update->empty() || crdt::is_empty_update(*update)) return;  // e.g. a board file in another line order
    log::info("[CRDT] an edit on disk not yet taken in was kept before a peer's change",
              {{"op", "unseen_disk_edit_taken_in"}, {"path", *path_}, {"delta_len", update->size()}});
    own_writes::publish(path_, std::move(*update), false);
  }

  // Writes the document into its file over what `read` found, and saves the sidecar. A
  // file that changed since (a save landed meanwhile) is never written over: it is read
  // again, its edit taken in and sent out, and the write tried again, kWriteAttempts times
  // at most. A save that reached the file only while it was replaced is taken in the same
  // way from the replaced file, and the file written again. Past the attempts the file
  // stays as it is; the document keeps the change, and the next local change writes it.
  Status write_back(std::optional<crdt::bridge::FileRead> read) {
    if (!path_) return {};
    const ManifestPlace place = record_in_manifest(*path_, std::nullopt);
    if (!read || !place.root) return persist_state_at(*document_, *path_, place, false);
    for (int attempt = 1;; ++attempt) {
      if (testing_hook()) testing_hook()(stdfs::path(*path_));
      std::function<void()> before_replace;
      if (before_replace_hook()) before_replace = [path = stdfs::path(*path_)] { before_replace_hook()(path); };
      auto written = persist_over(*document_, *path_, place, *read, before_replace);
      if (!written) return std::unexpected(written.error());
      if (written->written) {
        disk_known_ = crdt::board::render_document_text(*document_);
        unwritten_ = false;
        note_replace(*read, written->late_save, written->placed);
        if (!written->late_save) return {};
        // A save reached the file this write replaced: it goes in, and the file is written again.
        publish_disk_edit(take_in_late_save(*read, *written->late_save));
      }
      if (attempt == kWriteAttempts) break;
      read = read_own_file();
      if (!read) break;
      publish_disk_edit(take_in_disk_read(*read));
    }
    unwritten_ = true;
    log::warn("[CRDT] the file kept changing while a peer's change was written to it; it was left as it is and "
              "the change waits in the document",
              {{"op", "write_back_deferred"}, {"path", *path_}, {"attempts", kWriteAttempts}});
    return {};
  }

  Result<AdoptOutcome> adopt(const Bytes& update, std::optional<crdt::bridge::FileRead> read) {
    const std::string ours = crdt::board::render_document_text(*document_);
    const auto our_clients = client_set(*document_);
    auto peer = CrdtDocument::from_state(update);
    if (!peer) return std::unexpected(peer.error());
    const std::string theirs = crdt::board::render_document_text(*peer);
    const bool shares = share_a_client(our_clients, client_set(*peer));
    std::optional<bool> both_changed;
    if (path_ && is_kept_whole(*path_)) both_changed = shares && ours != theirs && changed_on_both_sides(update, ours, theirs);
    const AdoptChoice choice = whole_file_choice(ours, theirs, shares, seeded_from_peer_, both_changed);
    if (both_changed) {
      log::debug("[CRDT] a file kept whole: merged only when one side changed it",
                 {{"op", "crdt_whole_file_choice"}, {"path", *path_}, {"shares_a_client", shares},
                  {"both_changed", *both_changed}, {"choice", choice_name(choice)}});
    }
    switch (choice) {
      case AdoptChoice::SetAside: {
        if (!path_) return fail("No file loaded");
        auto copy = set_aside_copy(*path_, ours, crdt::board::current_author());
        if (!copy) {
          log::error("[SYNC] two different copies of one file met and ours could not be moved aside, so theirs "
                     "was NOT taken: " + copy.error(),
                     {{"op", "conflict_set_aside_failed"}, {"path", *path_}});
          return fail("could not keep this device's copy before taking the peer's: " + copy.error());
        }
        log::warn("[SYNC] two different copies of one file met: ours was moved to " + copy->string() +
                      " and the peer's took the name. Nothing was merged or lost; which to keep is the person's call",
                  {{"op", "conflict_set_aside"}, {"path", *path_}, {"copy", *copy}, {"our_len", ours.size()},
                   {"their_len", theirs.size()}});
        return take_theirs(std::move(*peer), theirs, AdoptChoice::SetAside, std::move(read));
      }
      case AdoptChoice::Adopt:
        return take_theirs(std::move(*peer), theirs, AdoptChoice::Adopt, std::move(read));
      case AdoptChoice::Keep:
        log::debug("[CRDT] kept our history; the peer's shows nothing ours does not",
                   {{"op", "crdt_kept_our_history"}, {"len", ours.size()}, {"their_len", theirs.size()}});
        return AdoptOutcome{ours, AdoptChoice::Keep};
      case AdoptChoice::Merge: {
        auto merged = crdt::board::apply_remote_board_update(*document_, update, true, crdt::board::Rev::now());
        if (!merged) return std::unexpected(merged.error());
        own_writes::publish(path_, std::move(merged->follow_up), merged->conflicts_changed);
        seeded_from_text_ = seeded_from_peer_ = false;
        (void)write_back(std::move(read));
        const std::string text = crdt::board::render_document_text(*document_);
        log::debug("[CRDT] merged the peer's history into ours",
                   {{"op", "crdt_adopt_merged"}, {"sv_after", document_->history_text()}, {"len_after", text.size()}});
        return AdoptOutcome{text, AdoptChoice::Merge};
      }
    }
    return fail("unknown choice");
  }

  // A trial merge on a private copy: both changed when the merge differs from both texts.
  bool changed_on_both_sides(const Bytes& update, const std::string& ours, const std::string& theirs) const {
    auto trial = CrdtDocument::from_saved_state(document_->encode_full_state());
    if (!trial || !trial->apply_remote_update(update)) return true;
    const std::string merged = crdt::board::render_document_text(*trial);
    return merged != ours && merged != theirs;
  }

  Result<AdoptOutcome> take_theirs(CrdtDocument peer, const std::string& theirs, AdoptChoice choice,
                                   std::optional<crdt::bridge::FileRead> read) {
    document_.emplace(std::move(peer));
    seeded_from_text_ = seeded_from_peer_ = false;
    (void)write_back(std::move(read));
    const std::string text = crdt::board::render_document_text(*document_);  // with a save that landed meanwhile
    log::debug("[CRDT] took the peer's history in place of ours",
               {{"op", "crdt_adopted_peer_history"}, {"sv_after", document_->history_text()}, {"len_after", theirs.size()}});
    return AdoptOutcome{text, choice};
  }

  std::optional<std::uint64_t> client_id_;  // authors this actor's documents instead of the device id
  std::optional<std::string> trace_id_;     // of the request being served
  std::optional<CrdtDocument> document_;
  std::optional<std::string> path_;
  std::optional<stdfs::path> root_;  // the space the loaded file lies in
  std::string crdt_id_;
  bool seeded_from_text_ = false;
  bool seeded_from_peer_ = false;
  bool in_space_ = false;  // the loaded file lies in a space, so peers' changes are written to it
  // The text (LF line ends) this actor last knew the file to hold: what it loaded, took in
  // or wrote. An edit on disk is the change from it to what the file holds now.
  std::optional<std::string> disk_known_;
  bool unwritten_ = false;  // the document holds a change that its file does not show yet
  // What a write-back's replace took away; the file times a save made from it was made
  // between: the replaced file's last write, and the file clock once the write stood in place;
  // and the file the write put there.
  struct Replaced {
    std::vector<std::string> texts;
    std::int64_t from_ns = 0;
    std::int64_t until_ns = 0;
    std::optional<fs::FileStamp> placed;
  };
  std::vector<Replaced> replaced_;  // since the last edit taken in from the file, oldest first
  CrdtPerfCounters counters_;
};

namespace {

asio::thread_pool& actor_pool() {
  // Never destroyed: actors parked on their channels may outlive every static.
  static auto* pool = new asio::thread_pool(actor_pool_threads());
  return *pool;
}

asio::awaitable<void> actor_main(async::UnboundedReceiver<CrdtRequestEnvelope> requests,
                                 std::optional<std::uint64_t> client_id, async::OneShotSender<bool> ended) {
  try {
    CrdtActor actor(client_id);
    auto run = actor.run(requests);
    co_await std::move(run);
  } catch (const std::exception& e) {
    log::error(std::string("[CRDT] a CRDT actor failed: ") + e.what(), {{"op", "crdt_actor_failed"}});
  }
  {
    auto gone = std::move(requests);  // requests queued behind the end are dropped: later sends fail
  }
  ended.send(true);
}

asio::awaitable<void> wait_ended(std::optional<async::OneShotReceiver<bool>> ended) {
  if (!ended) co_return;
  auto wait = ended->recv();
  (void)co_await std::move(wait);
}

}  // namespace

std::size_t actor_pool_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores < 2 ? 2 : cores;
}

CrdtActorHandle CrdtActorHandle::spawn(std::optional<std::uint64_t> client_id) {
  CrdtActorHandle handle = spawn_paused(client_id);
  handle.start();
  return handle;
}

CrdtActorHandle CrdtActorHandle::spawn_paused(std::optional<std::uint64_t> client_id) {
  auto [tx, rx] = async::unbounded<CrdtRequestEnvelope>();
  auto [ended_tx, ended_rx] = async::oneshot<bool>();
  return CrdtActorHandle(std::move(tx), std::move(ended_rx), Paused{std::move(rx), client_id, std::move(ended_tx)});
}

void CrdtActorHandle::start() {
  if (!paused_) return;
  Paused task = std::move(*paused_);
  paused_.reset();
  asio::co_spawn(asio::make_strand(actor_pool().get_executor()),
                 actor_main(std::move(task.requests), task.client_id, std::move(task.ended)), asio::detached);
}

CrdtActorHandle::CrdtActorHandle(RequestSender sender, async::OneShotReceiver<bool> ended,
                                 std::optional<Paused> paused)
    : sender_(std::move(sender)), ended_(std::move(ended)), paused_(std::move(paused)) {}

CrdtActorHandle::CrdtActorHandle(CrdtActorHandle&& other) noexcept
    : sender_(std::move(other.sender_)), ended_(std::move(other.ended_)), paused_(std::move(other.paused_)) {
  other.sender_.reset();
  other.ended_.reset();
  other.paused_.reset();
}

CrdtActorHandle& CrdtActorHandle::operator=(CrdtActorHandle&& other) noexcept {
  if (this != &other) {
    send_shutdown();
    sender_ = std::move(other.sender_);
    other.sender_.reset();
    ended_ = std::move(other.ended_);
    other.ended_.reset();
    paused_ = std::move(other.paused_);
    other.paused_.reset();
  }
  return *this;
}

CrdtActorHandle::~CrdtActorHandle() { send_shutdown(); }

// The Shutdown goes behind every request sent; a paused task then starts and serves them.
void CrdtActorHandle::send_shutdown() {
  if (sender_) {
    (void)sender_->send(CrdtRequestEnvelope{std::nullopt, CrdtRequest{CrdtRequest::Shutdown{}}});
    sender_.reset();
  }
  start();
}

asio::awaitable<void> CrdtActorHandle::stop() {
  send_shutdown();
  std::optional<async::OneShotReceiver<bool>> ended = std::move(ended_);
  ended_.reset();
  return wait_ended(std::move(ended));
}

void CrdtActorHandle::stop_blocking() {
  send_shutdown();
  if (ended_) (void)ended_->recv_blocking();
  ended_.reset();
}

Status CrdtActorHandle::send_request(RequestSender sender, CrdtRequest request,
                                     std::optional<std::string> trace_id) {
  if (!sender.send(CrdtRequestEnvelope{std::move(trace_id), std::move(request)})) return fail(std::string(kActorGone));
  return {};
}

}  // namespace tarv::crdt::actor
