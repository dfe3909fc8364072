#include "watcher/reconciler.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <system_error>

#include "crdt/board_document.h"
#include "crdt/bridge.h"
#include "crdt/client_id.h"
#include "crdt/load_seen.h"
#include "platform/async/blocking_check.h"
#include "platform/fs/folder.h"
#include "platform/fs/stamp.h"
#include "platform/hash/fast_hash.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/crlf.h"
#include "platform/util/side_by_side.h"
#include "platform/util/time.h"
#include "paths/unicode_text.h"
#include "protocol/frame.h"
#include "workspace/file_ids.h"
#include "workspace/scan.h"

namespace tarv::watcher::reconciler {

void fill_content_hash(workspace::FileMeta& meta, const std::filesystem::path& path) {
  // One read: for a large file it also gives the bytes' SHA-256, which the walk that offers
  // the file to a peer then takes instead of reading the file again.
  auto hashed = workspace::scan::hash_whole_file(path, true);
  meta.content_hash = hashed && hashed->text ? hash::hex(*hashed->text) : std::string();
}

}  // namespace tarv::watcher::reconciler

namespace tarv::watcher::reconciler {
namespace fs = std::filesystem;
using watcher::anti_loop::AntiLoop;

namespace {

using DiskMap = std::map<std::string, workspace::FileMeta>;

struct Walk {
  DiskMap disk;
  // Each file's metadata as the walk found it; kept only while loads have noted what they
  // read (the first pass after a start), which is all it is needed for.
  bool keep_stamps = false;
  std::map<std::string, tarv::fs::FileStamp> stamps;
  std::set<std::string> folders;
  std::vector<std::string> unreadable_folders;
};

std::uint64_t whole_seconds(const struct timespec& t) { return t.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(t.tv_sec); }

std::string text_of(const fs::path& name) {
  std::string text = paths::unicode::to_utf8_lossy(name.native());
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

void note_unreadable(Walk& walk, const std::string& relative, const std::string& error) {
  walk.unreadable_folders.push_back(relative);
  log::warn("[RECONCILE] a folder could not be read; its files keep their records: " + error,
            {{"op", "reconcile_folder_unreadable"}, {"path", relative.empty() ? "." : relative}});
}

// Lists `folder` and below. Entries are classified with lstat: links are neither
// followed nor recorded, hidden names are skipped with everything below them.
// `dir` is an open folder, closed here. Each entry is looked up by its name in the folder
// already open, never by its whole path again: a pass over a deep space would otherwise
// walk every folder above each file once per file.
void walk_open_folder(int dir, const std::string& relative, Walk& walk) {
  DIR* listing = ::fdopendir(dir);
  if (!listing) {
    const int err = errno;
    ::close(dir);
    return note_unreadable(walk, relative, std::error_code(err, std::generic_category()).message());
  }
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) note_unreadable(walk, relative, std::error_code(errno, std::generic_category()).message());
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.starts_with('.')) continue;  // ".", ".." and every hidden name
    const std::string child = relative.empty() ? text_of(fs::path(name)) : relative + "/" + text_of(fs::path(name));
    struct stat st {};
    if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      workspace::FileMeta meta;
      meta.size = static_cast<std::uint64_t>(st.st_size);
      meta.updated_at = whole_seconds(st.st_mtim);
      walk.disk[child] = std::move(meta);
      if (walk.keep_stamps) walk.stamps[child] = tarv::fs::stamp_of(st);
    } else if (S_ISDIR(st.st_mode)) {
      walk.folders.insert(child);
      // No link is followed: a folder swapped for a link since the lstat is not entered.
      const int sub = ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        note_unreadable(walk, child, std::error_code(errno, std::generic_category()).message());
        continue;
      }
      walk_open_folder(sub, child, walk);
    }
  }
  ::closedir(listing);
}

void walk_folder(const fs::path& folder, const std::string& relative, Walk& walk) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return note_unreadable(walk, relative, std::error_code(errno, std::generic_category()).message());
  walk_open_folder(dir, relative, walk);
}

// A recorded file is gone only when nothing stands at its path any more, or something
// other than a regular file does. Any other answer (permission denied, a regular file
// the walk could not reach) keeps its record.
bool really_gone(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return !S_ISREG(st.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

std::string fast_hash_or_empty(const fs::path& path, std::uint64_t size) {
  auto h = hash::fast_hash(path, size);
  return h ? *h : std::string();
}

bool regular_file_exists(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The content hash of a deleted file: the recorded one, else the text of its sidecar
// when that restores without pending updates.
std::optional<hash::Digest> deleted_content_hash(const fs::path& root, const workspace::FileMeta& meta) {
  if (auto recorded = hash::decode_hex_hash(meta.content_hash)) return *recorded;
  if (meta.crdt_id.empty()) return std::nullopt;
  auto doc = crdt::bridge::read_sidecar(root, meta.crdt_id);
  if (!doc || !*doc || (**doc).has_pending_updates()) return std::nullopt;
  return workspace::scan::text_content_hash(crdt::board::render_document_text(**doc));
}

void remove_sidecar(const fs::path& root, const std::string& id) {
  if (id.empty()) return;
  auto path = crdt::bridge::sidecar_path(root, id);
  if (!path || !*path) return;
  std::error_code ec;
  fs::remove(**path, ec);
}

// The manifest's own save time, in seconds; 0 when it cannot be read.
std::uint64_t manifest_saved_at(const fs::path& root) {
  struct stat st {};
  if (::stat(workspace::SpaceManifest::path_in(root).c_str(), &st) != 0) return 0;
  return whole_seconds(st.st_mtim);
}

struct Pass {
  Pass(const fs::path& r, AntiLoop* a, workspace::SpaceManifest loaded) : root(r), anti_loop(a), m(std::move(loaded)) {}

  const fs::path& root;
  AntiLoop* anti_loop;
  workspace::SpaceManifest m;
  Walk walk;
  std::vector<std::pair<std::string, workspace::FileMeta>> vanished;
  std::vector<std::string> fresh;  // on disk, not in the manifest
  std::set<std::string> renamed_from, renamed_to;
  std::vector<std::string> created;
  std::map<std::string, std::string> saved_sidecars;  // path -> id this pass seeded
  std::vector<std::pair<std::string, std::optional<hash::Digest>>> pending_deletions;
  std::vector<WorkspaceEvent> renames, deletions, creations, modifications;
  bool records_changed = false;  // some file's record differs from what the walk found
  std::optional<std::uint64_t> saved_at;  // the stored manifest's save second, read when first needed
  bool debug_on = false;

  fs::path abs(const std::string& rel) const { return root / rel; }

  void find_vanished_and_new() {
    for (const auto& [path, meta] : m.files) {
      if (walk.disk.contains(path)) continue;
      if (!really_gone(abs(path))) {
        log::warn("[RECONCILE] a recorded file could not be listed but is still there; keeping its record",
                  {{"op", "reconcile_kept_unlisted"}, {"path", path}});
        continue;
      }
      if (!crdt::load_seen::none_noted()) (void)crdt::load_seen::take(abs(path));  // a gone file's note is of no use
      vanished.emplace_back(path, meta);
    }
    for (const auto& [path, meta] : walk.disk)
      if (!m.files.contains(path)) fresh.push_back(path);
  }

  void pair_renames() {
    if (vanished.empty()) return;  // nothing to pair with: new files are hashed as they are created
    for (const auto& n : fresh) {
      workspace::FileMeta& e = walk.disk[n];
      e.fast_hash = fast_hash_or_empty(abs(n), e.size);
      if (e.fast_hash.empty()) continue;
      auto v = std::find_if(vanished.begin(), vanished.end(),
                            [&](const auto& entry) { return entry.second.last_known_hash == e.fast_hash; });
      if (v == vanished.end()) continue;
      e.crdt_id = v->second.crdt_id;
      e.last_known_hash = v->second.last_known_hash;
      reconciler::fill_content_hash(e, abs(n));
      renamed_from.insert(v->first);
      renames.push_back(WorkspaceEvent::Renamed{v->first, n});
      renamed_to.insert(n);
      vanished.erase(v);
    }
  }

  void record_deletions() {
    for (const auto& [path, meta] : vanished) {
      std::optional<hash::Digest> hash = deleted_content_hash(root, meta);
      remove_sidecar(root, meta.crdt_id);
      deletions.push_back(WorkspaceEvent::Deleted{path});
      m.files.erase(path);
      pending_deletions.emplace_back(path, hash);
    }
  }

  void create_new_files() {
    std::vector<std::string> news;
    for (const auto& n : fresh)
      if (!renamed_to.contains(n)) news.push_back(n);
    if (news.empty()) return;
    (void)workspace::ensure_states_dir(root);  // sidecars go there
    // Ids are given in the walk's order, as one file after the other would get them; the
    // files are then read, hashed and given their seeded sidecars side by side.
    std::vector<workspace::FileMeta*> metas;
    metas.reserve(news.size());
    for (const auto& n : news) {
      workspace::FileMeta& e = walk.disk[n];
      e.crdt_id = workspace::id_allocator::next_file_id(root);
      metas.push_back(&e);
    }
    std::optional<tarv::fs::Folder> folder;  // the space, held open for every new file of the pass
    if (auto opened = tarv::fs::Folder::open(root)) folder.emplace(std::move(*opened));
    std::optional<tarv::fs::Folder> states;  // and the sidecars' folder in it
    if (folder) {
      if (auto opened = folder->open_beneath(paths::kStatesRelativeDir))
        states.emplace(std::move(*opened));
    }
    std::vector<char> seeded(news.size(), 0);
    const std::uint64_t author = crdt::client_id::current();  // the pass's author, on every thread
    // Reading, seeding and saving many new files is mostly waiting for the kernel, which
    // serves several threads at once; but every sidecar is made in the one states folder,
    // whose entries one thread at a time may change, and past four threads they mostly wait
    // for each other there (10,000 new files took 0.55 s with eight threads, 0.34 s with
    // four).
    constexpr std::size_t kFilesPerThread = 32;
    side_by_side(news.size(), kFilesPerThread, [&](std::size_t i) {
      crdt::client_id::ThreadOverride as_pass(author);
      workspace::FileMeta& e = *metas[i];
      if (tarv::protocol::kept_whole_by_size(e.size, news[i].size())) return create_kept_whole(news[i], e);
      const bool read = folder && create_read_once(*folder, states ? &*states : nullptr, news[i], e, seeded[i]);
      if (!read) create_by_paths(news[i], e, seeded[i]);
    });
    for (std::size_t i = 0; i < news.size(); ++i) {
      if (seeded[i]) saved_sidecars[news[i]] = metas[i]->crdt_id;
      created.push_back(news[i]);
      creations.push_back(WorkspaceEvent::Created{news[i]});
    }
  }

  // A new file read once, beneath the space and without following links: its fast hash,
  // its content hash and the seeded document come from the same bytes. False when it
  // could not be read that way (the path-based steps then try). Any thread: touches only
  // the file's own record and `seeded`.
  bool create_read_once(const tarv::fs::Folder& folder, const tarv::fs::Folder* states, const std::string& n,
                        workspace::FileMeta& e, char& seeded) const {
    auto bytes = tarv::fs::read_regular_beneath(folder, n);
    if (!bytes) return false;
    const std::string_view head(bytes->data(), std::min(bytes->size(), hash::kFastHashHead));
    e.fast_hash = hash::fast_hash_of_head(e.size, head);
    e.last_known_hash = e.fast_hash;
    e.content_hash = hash::hex(workspace::scan::text_content_hash(*bytes));
    // A fresh id has no sidecar yet: the document is seeded from the text.
    if (auto text = crdt::bridge::disk_text_of(*bytes)) {
      const crdt::CrdtDocument doc = crdt::bridge::seed_document(abs(n), *text);
      if (crdt::bridge::save_sidecar(doc, folder, root, e.crdt_id, states)) seeded = 1;
    }
    return true;
  }

  // A new file too large for one message has no document: it is hashed as it is read,
  // block by block, and never held whole in memory.
  void create_kept_whole(const std::string& n, workspace::FileMeta& e) const {
    e.fast_hash = fast_hash_or_empty(abs(n), e.size);
    e.last_known_hash = e.fast_hash;
    reconciler::fill_content_hash(e, abs(n));
  }

  void create_by_paths(const std::string& n, workspace::FileMeta& e, char& seeded) const {
    if (auto doc = crdt::bridge::open_file_document(abs(n), root, e.crdt_id)) {
      if (crdt::bridge::save_sidecar(*doc, root, e.crdt_id)) seeded = 1;
    }
    e.fast_hash = fast_hash_or_empty(abs(n), e.size);
    e.last_known_hash = e.fast_hash;
    reconciler::fill_content_hash(e, abs(n));
  }

  // A record that holds an id and nothing else: the id was claimed before any pass saw
  // the file.
  static bool known_by_id_only(const workspace::FileMeta& f) {
    return !f.crdt_id.empty() && f.size == 0 && f.updated_at == 0 && f.fast_hash.empty() &&
           f.last_known_hash.empty() && f.content_hash.empty();
  }

  // Whether the file may have changed after the stored manifest was last saved: its
  // modification time falls in that second or later, or in the second before (a write
  // then may have followed the read that the save recorded).
  bool changed_since_saved(const workspace::FileMeta& e) {
    if (!saved_at) saved_at = manifest_saved_at(root);
    return *saved_at == 0 || e.updated_at + 1 >= *saved_at;
  }

  // Whether the file holds the bytes that the load which claimed its id read, given its
  // fast hash `h` now: within the fast hash's head the fast hash decides; past it, the
  // content hash, which is then set.
  bool still_as_read(const std::string& p, workspace::FileMeta& e, const std::string& h, const crdt::load_seen::Seen& seen) const {
    if (e.size != seen.size || h.empty() || h != seen.fast_hash) return false;
    if (e.size <= hash::kFastHashHead) {
      e.content_hash = seen.content_hash;
      return true;
    }
    reconciler::fill_content_hash(e, abs(p));
    return !e.content_hash.empty() && !seen.content_hash.empty() && e.content_hash == seen.content_hash;
  }

  // Whether a file whose fast hash still matches its record changed beyond the fast hash's
  // head: its content hash, which is then set, differs from the recorded one. A file no
  // longer than the head, or with no content hash on record, has nothing more to compare.
  bool changed_past_fast_hash(const std::string& p, workspace::FileMeta& e, const workspace::FileMeta& f) const {
    if (e.size <= hash::kFastHashHead || f.content_hash.empty()) return false;
    reconciler::fill_content_hash(e, abs(p));
    return !e.content_hash.empty() && e.content_hash != f.content_hash;
  }

  void check_known_file(const std::string& p, workspace::FileMeta& e, const workspace::FileMeta& f, const ReconcileMemory& memory) {
    // What a load read right after claiming the file's id; taken whatever the pass finds.
    const std::optional<crdt::load_seen::Seen> seen =
        crdt::load_seen::none_noted() ? std::nullopt : crdt::load_seen::take(abs(p));
    e.crdt_id = f.crdt_id;
    e.last_known_hash = f.last_known_hash;
    e.content_hash = f.content_hash;
    if (anti_loop) {
      if (auto written = anti_loop->take_written_hash(abs(p).string())) {
        std::string h = fast_hash_or_empty(abs(p), e.size);
        e.last_known_hash = e.fast_hash = h;
        reconciler::fill_content_hash(e, abs(p));
        if (h != *written) {
          log::debug("[RECONCILE] the file no longer holds what the sync layer wrote - an edit",
                     {{"op", "reconcile_edited_after_sync_write"}, {"path", p}});
          modifications.push_back(WorkspaceEvent::Modified{p});
        }
        return;
      }
    }
    // A file whose id its actor's load claimed, untouched since that read (same stamp, its
    // times older than the read): the record learns what the load read, with no read here.
    if (seen && known_by_id_only(f) && (!anti_loop || anti_loop->outstanding(abs(p).string()) == 0)) {
      auto stamp = walk.stamps.find(p);
      if (stamp != walk.stamps.end() && seen->size == e.size && seen->stands_for(stamp->second)) {
        e.last_known_hash = e.fast_hash = seen->fast_hash;
        e.content_hash = seen->content_hash;
        if (e.content_hash.empty()) reconciler::fill_content_hash(e, abs(p));
        return;
      }
    }
    const bool gate_open = e.updated_at != f.updated_at || e.size != f.size || memory.hash_again.contains(p);
    if (!gate_open) {
      if (debug_on)
        log::debug("[RECONCILE] mtime not newer and size unchanged - no hash computed",
                   {{"op", "reconcile_gate_closed"}, {"path", p}, {"disk_size", e.size}, {"manifest_size", f.size},
                    {"disk_mtime", e.updated_at}, {"manifest_mtime", f.updated_at}});
    } else {
      std::string h = fast_hash_or_empty(abs(p), e.size);
      if (h == f.last_known_hash && changed_past_fast_hash(p, e, f)) {
        // The same size and the same first bytes, but not the same content: an edit that
        // the fast hash cannot see.
        log::debug("Offline edit detected for " + p, {{"op", "offline_edit_detected"}});
        e.fast_hash = h;
        modifications.push_back(WorkspaceEvent::Modified{p});
      } else if (h == f.last_known_hash) {
        log::debug("[RECONCILE] gate opened but the manifest already holds this hash",
                   {{"op", "reconcile_hash_match"}, {"path", p}, {"disk_size", e.size},
                    {"manifest_size", f.size}, {"hash", h}});
      } else if (known_by_id_only(f) && (!anti_loop || anti_loop->outstanding(abs(p).string()) == 0) &&
                 (seen ? still_as_read(p, e, h, *seen) : !changed_since_saved(e))) {
        // The record was made when the actor that read the file claimed its id, and never
        // learned the content: the file still holds what that load read (or, with nothing
        // noted in this process, had it before the manifest's last save), so the record
        // learns it and nothing is reported. A file changed after the read is an edit. (A
        // write of our own still waiting for its event is reported, so that its credit is
        // spent.)
        e.last_known_hash = e.fast_hash = h;
        if (e.content_hash.empty()) reconciler::fill_content_hash(e, abs(p));
      } else {
        log::debug("Offline edit detected for " + p, {{"op", "offline_edit_detected"}});
        if (regular_file_exists(abs(p))) {
          e.last_known_hash = e.fast_hash = h;
          reconciler::fill_content_hash(e, abs(p));
          modifications.push_back(WorkspaceEvent::Modified{p});
        }
      }
    }
    if (e.content_hash.empty()) reconciler::fill_content_hash(e, abs(p));
  }

  void check_files_on_disk(const ReconcileMemory& memory) {
    debug_on = log::enabled(log::Level::Debug);
    for (auto& [p, e] : walk.disk) {
      auto known = m.files.find(p);
      if (known != m.files.end()) {
        check_known_file(p, e, known->second, memory);
        if (known->second == e) continue;  // the record already says so
        known->second = e;
      } else {
        if (e.content_hash.empty()) reconciler::fill_content_hash(e, abs(p));
        m.files[p] = e;
      }
      records_changed = true;
    }
  }

  // Whether persisting would change the stored manifest at all.
  bool changes_anything() const {
    if (records_changed || !pending_deletions.empty() || !created.empty() || !renamed_from.empty()) return true;
    for (const auto& folder : walk.folders)
      if (m.deleted.contains(folder)) return true;
    return false;
  }

  // Merges this pass's findings into the manifest as it is on disk now, in one writers'
  // cycle; gives the manifest saved.
  Result<std::shared_ptr<const workspace::SpaceManifest>> persist() {
    const std::uint64_t now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds_now()));
    if (auto st = workspace::ensure_states_dir(root); !st) return fail(st.error());
    std::vector<std::string> discarded;
    std::shared_ptr<const workspace::SpaceManifest> saved;
    auto merged = workspace::modify_manifest(
        root, m.space_id,
        [&](workspace::SpaceManifest& l) -> Status {
          for (const auto& [path, hash] : pending_deletions) {
            l.files.erase(path);
            std::span<const std::uint8_t> bytes;
            if (hash) bytes = *hash;
            l.record_deletion(path, bytes, now);
          }
          for (const auto& path : created) l.deleted.erase(path);
          for (const auto& folder : walk.folders) l.deleted.erase(folder);
          for (const auto& path : renamed_from) l.files.erase(path);
          for (auto& [path, e] : walk.disk) {
            auto known = l.files.find(path);
            if (known != l.files.end() && !known->second.crdt_id.empty()) {
              auto seeded = saved_sidecars.find(path);
              if (seeded != saved_sidecars.end() && seeded->second != known->second.crdt_id)
                discarded.push_back(seeded->second);
              e.crdt_id = known->second.crdt_id;
            }
            l.files[path] = std::move(e);  // the walk's findings are not looked at again
          }
          return {};
        },
        &saved);
    if (!merged) return std::unexpected(std::move(merged.error()));
    // Another writer gave the file its id first: the sidecar seeded under ours belongs
    // to nobody now.
    for (const auto& id : discarded) remove_sidecar(root, id);
    return saved;
  }
};

void remember_recent(const DiskMap& disk, std::uint64_t pass_second, ReconcileMemory& memory) {
  memory.hash_again.clear();
  for (const auto& [path, meta] : disk)
    if (meta.updated_at >= pass_second) memory.hash_again.insert(path);
}

void prime(const fs::path& root, const workspace::SpaceManifest& m, ReconcileMemory& memory) {
  if (memory.primed) return;
  memory.primed = true;
  const std::uint64_t saved = manifest_saved_at(root);
  if (saved == 0) return;
  for (const auto& [path, meta] : m.files)
    if (meta.updated_at + 1 >= saved) memory.hash_again.insert(path);
}

}  // namespace

std::expected<std::vector<WorkspaceEvent>, workspace::ManifestUnreadable> reconcile_space(
    const fs::path& space_root, workspace::SpaceManifest& manifest, AntiLoop* anti_loop, ReconcileMemory& memory) {
  async::expect_may_block("reconcile_space");
  // The copy the last pass handed out is the stored manifest while the cache still holds
  // the parse it matched for the file as it stands (one stat); else the stored manifest
  // is read, through the cache.
  const bool unchanged = memory.seen && workspace::current_cached_manifest(space_root) == memory.seen;
  if (!unchanged) {
    auto loaded = workspace::load_manifest_shared(space_root);
    if (!loaded) return std::unexpected(loaded.error());
    memory.seen = std::move(*loaded);
    if (memory.seen) {
      manifest = *memory.seen;
    } else {
      workspace::SpaceManifest fresh;
      fresh.space_id = manifest.space_id;
      manifest = std::move(fresh);
    }
  }
  // A rename already announced moves its entry here, in this pass's copy only: its
  // announcement records it in the stored manifest, which may not have happened yet.
  for (auto& [from, to] : std::exchange(memory.announced_renames, {})) {
    auto it = manifest.files.find(from);
    if (it == manifest.files.end() || manifest.files.contains(to)) continue;
    auto node = manifest.files.extract(it);
    node.key() = to;
    manifest.files.insert(std::move(node));
  }
  prime(space_root, manifest, memory);
  const std::uint64_t pass_second = static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_seconds_now()));

  Pass pass(space_root, anti_loop, std::move(manifest));
  pass.walk.keep_stamps = !crdt::load_seen::none_noted();
  walk_folder(space_root, "", pass.walk);
  pass.find_vanished_and_new();
  pass.pair_renames();
  pass.record_deletions();
  pass.create_new_files();
  pass.check_files_on_disk(memory);
  remember_recent(pass.walk.disk, pass_second, memory);
  if (memory.before_merge) memory.before_merge();

  if (!pass.changes_anything()) {
    manifest = std::move(pass.m);
  } else if (auto saved = pass.persist(); saved && *saved) {
    memory.seen = *saved;
    manifest = **saved;
  } else {
    log::error("[RECONCILE] could not persist the manifest: " + (saved ? std::string("nothing saved") : saved.error()),
               {{"op", "manifest_save_failed"}, {"root", space_root}});
    memory.seen.reset();
    manifest = std::move(pass.m);
  }

  std::vector<WorkspaceEvent> events;
  for (auto* group : {&pass.renames, &pass.deletions, &pass.creations, &pass.modifications})
    for (auto& e : *group) events.push_back(std::move(e));
  return events;
}

}  // namespace tarv::watcher::reconciler
