/*
 * Keeps a small JSON note per peer and slot of files about to be written, and uses notes left by a
 * stopped process to restore those files' ids. A round calls note_round before its writes and
 * clear_round once its ids are saved, so a note found by recover means that round did not finish.
 * recover gathers the receipts of every readable note, applies them in one manifest change, and
 * only then deletes the notes. Writer and reader share the name pattern and the three JSON keys,
 * so these must change together.
 */
#include "sync/manager/file_sync/receipts.h"

#include "platform/fs/atomic.h"
#include "platform/fs/folder.h"
#include "platform/hash/hash.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::receipts {
namespace {
namespace stdfs = std::filesystem;

// symlink_status does not follow links, so a link to a directory is refused; a missing path or a
// failed lookup also gives false.
bool real_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(p, ec));
}

// All or nothing: one entry lacking a string field fails the whole note, and no receipt of it is
// used.
Result<std::vector<Receipt>> parse_note(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto files = json::get_array(*parsed, "files");
  if (!files) return std::unexpected(files.error());
  std::vector<Receipt> out;
  for (const auto& item : **files) {
    auto path = json::get_string(item, "path");
    auto id = json::get_string(item, "file_id");
    auto sha = json::get_string(item, "sha256");
    if (!path) return std::unexpected(path.error());
    if (!id) return std::unexpected(id.error());
    if (!sha) return std::unexpected(sha.error());
    out.push_back(Receipt{std::move(*path), std::move(*id), std::move(*sha)});
  }
  return out;
}

constexpr std::string_view kNotePrefix = "receiving-";
constexpr std::string_view kNoteSuffix = ".json";

}  // namespace

// Hashing the peer gives a name of fixed length that is fit for a file, whatever characters the
// peer's id holds. Slot 0 adds nothing; any other value adds "-1".
stdfs::path note_path(const stdfs::path& space_root, std::string_view peer, int slot) {
  const std::string name = hash::hex(hash::sha256(peer)).substr(0, 16) + (slot == 0 ? "" : "-1");
  return space_root / ".tarv" / (std::string(kNotePrefix) + name + std::string(kNoteSuffix));
}

Status note_round(const stdfs::path& space_root, std::string_view peer, const std::vector<Receipt>& round, int slot) {
  if (!real_folder(space_root / ".tarv")) return fail("`.tarv` is not a folder of this space");
  json::Json files = json::Json::array();
  for (const auto& r : round) {
    json::Json item = json::Json::object();
    item["path"] = r.relative_path;
    item["file_id"] = r.file_id;
    item["sha256"] = r.sha256_hex;
    files.push_back(std::move(item));
  }
  json::Json note = json::Json::object();
  note["files"] = std::move(files);
  return fs::atomic_write_durable(note_path(space_root, peer, slot), json::to_compact(note));
}

void clear_round(const stdfs::path& space_root, std::string_view peer, int slot) {
  std::error_code ec;
  stdfs::remove(note_path(space_root, peer, slot), ec);
}

Result<std::vector<std::string>> recover(const stdfs::path& space_root) {
  const stdfs::path dot = space_root / ".tarv";
  if (!real_folder(dot)) return std::vector<std::string>{};
  // The notes left behind: regular files named as note_path names them.
  std::vector<stdfs::path> notes;
  std::error_code ec;
  // Bounds the scan at 1,048,576 entries of the folder, counting those that are not notes.
  constexpr int kMostEntries = 1 << 20;
  int seen = 0;
  for (auto it = stdfs::directory_iterator(dot, ec); !ec && it != stdfs::directory_iterator() && seen < kMostEntries;
       it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kNotePrefix) || !name.ends_with(kNoteSuffix)) continue;
    std::error_code sec;
    if (stdfs::is_regular_file(stdfs::symlink_status(it->path(), sec))) notes.push_back(it->path());
  }
  if (notes.empty()) return std::vector<std::string>{};
  auto folder = fs::Folder::open(space_root);
  if (!folder) return fail("could not open the space to settle the last received files: " + folder.error());
  std::vector<Receipt> round;
  for (const auto& note : notes) {
    auto raw = fs::read_regular_beneath(*folder, ".tarv/" + note.filename().string());
    auto parsed = raw ? parse_note(*raw) : Result<std::vector<Receipt>>(fail(raw.error().message()));
    if (!parsed) {
      log::warn("[SYNC] a note of received files is unreadable; the files it named count as new: " + parsed.error(),
                {{"op", "received_note_unreadable"}, {"space", space_root}, {"note", note.filename().string()}});
      // The note stays in the list, so it is still removed at the end.
      continue;
    }
    round.insert(round.end(), parsed->begin(), parsed->end());
  }
  std::vector<std::string> taken;
  if (!round.empty()) {
    Status settled = workspace::modify_manifest(space_root, "", [&](workspace::SpaceManifest& m) -> Status {
      // Starts the list afresh, so a repeated run of this change could not list a path twice.
      taken.clear();
      auto holder = m.paths_by_file_id();
      for (const auto& r : round) {
        if (!workspace::is_valid_file_id(r.file_id)) continue;
        if (auto it = m.files.find(r.relative_path); it != m.files.end() && !it->second.crdt_id.empty()) continue;
        // An id held by this same path, in an entry found above without one, is no conflict.
        if (auto h = holder.find(r.file_id); h != holder.end() && h->second != r.relative_path) continue;
        auto bytes = fs::read_regular_beneath(*folder, r.relative_path);
        // A file that is gone, unreadable or edited since the write fails this test and gets no id
        // here.
        if (!bytes || hash::hex(hash::sha256(std::string_view(*bytes))) != r.sha256_hex) continue;
        m.files[r.relative_path].crdt_id = r.file_id;
        // Later receipts see this claim: if a.md and b.md both name id X, a.md takes it and b.md
        // is skipped.
        holder[r.file_id] = r.relative_path;
        taken.push_back(r.relative_path);
      }
      return {};
    });
    // Returning here leaves the notes in place, so the next start can try again.
    if (!settled) return fail("could not settle the last received files: " + settled.error());
  }
  // Removed only after the manifest change succeeded. If the process stops before this, the next
  // run finds the ids already set and skips those files.
  for (const auto& note : notes) {
    std::error_code rec;
    stdfs::remove(note, rec);
  }
  if (!taken.empty())
    log::info("[SYNC] " + std::to_string(taken.size()) +
                  " file(s) received just before this device stopped took the peer's identity they were written with",
              {{"op", "received_files_settled"}, {"space", space_root}, {"count", taken.size()}});
  return taken;
}

}  // namespace tarv::sync::manager::file_sync::receipts
