/*
 * Reads, writes and locks a space's manifest of file records, deletions and renames. load retries
 * the read and parse; StreamingReader fills the manifest while the JSON parser runs, and parse
 * then checks the top-level members that remain. load tells a space without a manifest from one
 * whose manifest is unreadable, and for_write starts a fresh manifest only in the first case.
 * Writing goes from to_json_text through ManifestWriter to one atomic file write. Neither load nor
 * save takes the ManifestLock, so a caller that loads, changes and saves has to hold it across all
 * three steps.
 */
#include "workspace/manifest.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "paths/unicode_text.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/async/blocking_check.h"
#include "platform/util/hex.h"

namespace tarv::workspace {
namespace {

using json::Json;

constexpr auto kLoadRetryPause = std::chrono::milliseconds(2);

// ---- strict reading --------------------------------------------------------------

// Thrown out of the parser's callback: a record repeats a member, or an entry is unusable.
struct Unusable {
  std::string message;
};

enum class MapKind { None, Files, Deleted, Renamed };

MapKind map_kind_of(std::string_view top_level_key) {
  if (top_level_key == "files") return MapKind::Files;
  if (top_level_key == "deleted") return MapKind::Deleted;
  if (top_level_key == "renamed") return MapKind::Renamed;
  return MapKind::None;
}

// Reads an optional text member; absent gives the empty text.
Status read_text(const Json& object, std::string_view key, std::string& out) {
  auto v = json::get_optional_string(object, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = std::move(**v);
  return {};
}

// An absent optional number leaves out as it was, so the record keeps its default value.
Status read_number(const Json& object, std::string_view key, std::uint64_t& out, bool required) {
  if (required) {
    auto v = json::get_u64(object, key);
    if (!v) return std::unexpected(v.error());
    out = *v;
    return {};
  }
  auto v = json::get_optional_u64(object, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = **v;
  return {};
}

// The members are read in a chain that stops at the first failure; only size and updated_at have
// to be present.
Result<FileMeta> read_file_meta(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct FileMeta");
  FileMeta meta;
  Status ok = read_number(value, "size", meta.size, true);
  if (ok) ok = read_number(value, "updated_at", meta.updated_at, true);
  if (ok) ok = read_text(value, "fast_hash", meta.fast_hash);
  if (ok) ok = read_text(value, "last_known_hash", meta.last_known_hash);
  if (ok) ok = read_text(value, "crdt_id", meta.crdt_id);
  if (ok) ok = read_text(value, "content_hash", meta.content_hash);
  if (!ok) return std::unexpected(ok.error());
  return meta;
}

Result<DeletionRecord> read_deletion(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct DeletionRecord");
  DeletionRecord record;
  Status ok = read_number(value, "deleted_at", record.deleted_at, true);
  if (ok) ok = read_text(value, "content_hash", record.content_hash);
  if (!ok) return std::unexpected(ok.error());
  if (value.contains("confirmed_by")) {
    auto ids = json::get_string_list(value, "confirmed_by");
    if (!ids) return std::unexpected(ids.error());
    record.confirmed_by.insert(ids->begin(), ids->end());
  }
  return record;
}

Result<RenameRecord> read_rename(const Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected struct RenameRecord");
  RenameRecord record;
  auto from = json::get_string(value, "from");
  if (!from) return std::unexpected(from.error());
  auto to = json::get_string(value, "to");
  if (!to) return std::unexpected(to.error());
  record.from = std::move(*from);
  record.to = std::move(*to);
  Status ok = read_number(value, "seq", record.seq, false);
  if (ok) ok = read_number(value, "renamed_at", record.renamed_at, false);
  if (!ok) return std::unexpected(ok.error());
  return record;
}

// Reads the manifest while the JSON reader runs: each entry of `files`, `deleted` and
// `renamed` is turned into its record as soon as it is complete and then dropped from the
// document, so a large manifest is never held twice and never searched entry by entry.
// Members of a record must be unique; an entry key given twice keeps its last value.
class StreamingReader {
 public:
  // Entries go straight into out, which has to outlive the reader and is left partly filled when
  // the parse fails; SpaceManifest::parse then discards it.
  explicit StreamingReader(SpaceManifest& out) : out_(out) {}

  // `depth` counts the values open around the event. The reader sends no end event for a
  // container inside a skipped member, so the frames are trimmed to it first.
  bool on_event(int depth, Json::parse_event_t event, Json& parsed) {
    // For an end event the parser's depth no longer counts the container that ends, so the trim
    // removes that container's own frame and leaves its parent at the back. keep_value relies on
    // this to see whether the parent is a map.
    const auto open = static_cast<std::size_t>(std::max(depth, 0));
    while (frames_.size() > open) frames_.pop_back();
    switch (event) {
      case Json::parse_event_t::object_start: {
        // In {"files": {"a.md": {}}} the object after "files" opens with one frame present and
        // gets map Files; the object after "a.md" then finds that map on its parent and gets
        // record Files.
        const MapKind map = entries_start_here() ? map_kind_of(top_level_key_) : MapKind::None;
        const MapKind record = frames_.empty() ? MapKind::None : frames_.back().map;
        frames_.push_back({true, map, frames_.empty(), record, {}, {}});
        return true;
      }
      case Json::parse_event_t::array_start:
        frames_.push_back({false, MapKind::None, false, MapKind::None, {}, {}});
        return true;
      case Json::parse_event_t::key:
        return on_key(parsed.get_ref<const std::string&>());
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        return keep_value(parsed);
      case Json::parse_event_t::value:
        return keep_value(parsed);
    }
    return true;
  }

 private:
  // One frame stands for one open object or array, the innermost at the back, so that the number
  // of frames equals the parser's depth.
  struct Frame {
    bool is_object = false;
    MapKind map = MapKind::None;     // set on the object of one of the three maps
    bool top = false;                // the manifest object itself
    MapKind record = MapKind::None;  // set on an entry of one of the maps
    // Member names seen so far in this object; stays empty for the three maps, where on_key
    // returns before the insert.
    std::unordered_set<std::string> keys;
    // Key of the member being read; inside a map it is the key under which keep_value stores the
    // entry.
    std::string last_key;
  };

  // Whether a member is kept in the document. Members nobody reads are checked for
  // repeats but never stored: storing a member searches the ordered object's earlier
  // ones, which a record of many members would make quadratic.
  static bool is_read(const Frame& frame, std::string_view key) {
    static const std::unordered_set<std::string_view> top = {"space_id", "files", "deleted", "renamed"};
    static const std::unordered_set<std::string_view> file = {"size", "updated_at", "fast_hash",
                                                              "last_known_hash", "crdt_id", "content_hash"};
    static const std::unordered_set<std::string_view> deletion = {"deleted_at", "content_hash", "confirmed_by"};
    static const std::unordered_set<std::string_view> rename = {"from", "to", "seq", "renamed_at"};
    if (frame.top) return top.contains(key);
    switch (frame.record) {
      case MapKind::Files: return file.contains(key);
      case MapKind::Deleted: return deletion.contains(key);
      case MapKind::Renamed: return rename.contains(key);
      case MapKind::None: return true;
    }
    return true;
  }

  // True when the value being opened is the value of a top-level member.
  bool entries_start_here() const { return frames_.size() == 1 && frames_.back().is_object; }

  bool on_key(const std::string& key) {
    Frame& frame = frames_.back();
    if (frames_.size() == 1) top_level_key_ = key;
    frame.last_key = key;
    // Entry keys are not collected, so a repeated path passes here and insert_or_assign replaces
    // the earlier entry.
    if (frame.map != MapKind::None) return true;
    if (!frame.keys.insert(key).second) throw Unusable{"duplicate field `" + key + "`"};
    return is_read(frame, key);
  }

  // A value that just ended directly inside one of the maps is an entry: take it into
  // the manifest and drop it from the document.
  bool keep_value(const Json& value) {
    // No frame is left when the manifest object itself ends; it has to be kept, since parse reads
    // space_id from it.
    if (frames_.empty() || frames_.back().map == MapKind::None) return true;
    const std::string& key = frames_.back().last_key;
    switch (frames_.back().map) {
      case MapKind::Files: out_.files.insert_or_assign(key, take(read_file_meta(value))); break;
      case MapKind::Deleted: out_.deleted.insert_or_assign(key, take(read_deletion(value))); break;
      case MapKind::Renamed: out_.renamed.insert_or_assign(key, take(read_rename(value))); break;
      case MapKind::None: break;
    }
    // Returning false makes the parser discard the entry. The map object around it stays as an
    // empty object, so the later check for the required member "files" still finds it.
    return false;
  }

  // The callback's return value can only keep or drop a value, so an exception is the way to end
  // the whole parse with a message.
  template <class T>
  static T take(Result<T> record) {
    if (!record) throw Unusable{record.error()};
    return std::move(*record);
  }

  SpaceManifest& out_;
  std::vector<Frame> frames_;
  std::string top_level_key_;
};

// Looks only at the member itself, as its entries have already been moved into the manifest. An
// absent optional member is success and leaves its map empty.
Status require_object_member(const Json& top, std::string_view key, bool required) {
  if (!top.contains(key)) return required ? fail("missing field `" + std::string(key) + "`") : Status{};
  auto object = json::get_object(top, key);
  if (!object) return std::unexpected(object.error());
  return {};
}

// ---- writing -----------------------------------------------------------------------

// Writes the fixed shape directly; the JSON library only escapes texts. Same layout as
// the shared pretty writer: two-space indent, ": ", "{}" and "[]" when empty.
class ManifestWriter {
 public:
  std::string take() { return std::move(out_); }

  void open(char bracket) { out_ += bracket; ++depth_; first_ = true; }
  // first_ is still true only if nothing was written since the matching open, so an empty
  // container closes on the same line as "{}". Afterwards it is false, because the closed
  // container is itself a value and its next sibling needs a comma.
  void close(char bracket) {
    --depth_;
    if (!first_) newline();
    out_ += bracket;
    first_ = false;
  }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    newline();
    text(name);
    out_ += ": ";
    first_ = true;
  }
  void element() {
    if (!first_) out_ += ',';
    newline();
  }
  // As the shared writer does: UTF-8 as is (ill-formed sequences become U+FFFD, so the
  // file always reads back), quotes, backslashes and control characters escaped.
  void text(std::string_view value) {
    if (!paths::unicode::is_valid_utf8(value)) {
      escape(paths::unicode::to_utf8_lossy(value));
    } else {
      escape(value);
    }
    first_ = false;
  }
  void number(std::uint64_t value) {
    out_ += std::to_string(value);
    first_ = false;
  }
  // A member that ends a value: the next member needs a comma.
  void member_text(std::string_view name, std::string_view value) { key(name); text(value); }
  void member_number(std::string_view name, std::uint64_t value) { key(name); number(value); }
  void open_member(std::string_view name, char bracket) { key(name); open(bracket); }

 private:
  void escape(std::string_view value) {
    out_ += '"';
    for (char c : value) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            out_ += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  // close lowers depth_ before it calls this, so a bracket lines up with the member that opened
  // it: members at depth 2 are indented by four spaces and their closing bracket by two.
  void newline() {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  std::string out_;
  int depth_ = 0;
  // Decides the comma: true right after an opening bracket or a key, false once a value has been
  // written or closed.
  bool first_ = true;
};

// ---- statistics ------------------------------------------------------------------

std::string stats_key(const std::filesystem::path& root) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  return ec ? root.string() : canonical.string();
}

struct ParseTotals {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
};
struct SaveTotals {
  std::uint64_t count = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_us = 0;
};

void record_parse(const std::filesystem::path& root, std::size_t bytes) {
  static std::mutex mutex;
  static std::unordered_map<std::string, ParseTotals> table;
  std::string key = stats_key(root);
  ParseTotals totals;
  {
    // The key is made before the lock, because resolving it reads the file system, and the totals
    // are copied out so that logging happens after the lock is released.
    std::lock_guard lock(mutex);
    auto& t = table[key];
    t.count += 1;
    t.total_bytes += bytes;
    totals = t;
  }
  log::debug("[MANIFEST] whole-manifest parse",
             {{"op", "manifest_parsed"}, {"root", root}, {"bytes", bytes},
              {"count", totals.count}, {"total_bytes", totals.total_bytes}});
}

// micros spans building the text and writing the file, and a failed write is counted as well.
void record_save(const std::filesystem::path& root, std::size_t bytes, std::uint64_t micros) {
  static std::mutex mutex;
  static std::unordered_map<std::string, SaveTotals> table;
  std::string key = stats_key(root);
  SaveTotals totals;
  {
    std::lock_guard lock(mutex);
    auto& t = table[key];
    t.count += 1;
    t.total_bytes += bytes;
    t.total_us += micros;
    totals = t;
  }
  log::debug("[MANIFEST] whole-manifest serialise",
             {{"op", "manifest_serialised"}, {"root", root}, {"bytes", bytes},
              {"count", totals.count}, {"total_bytes", totals.total_bytes},
              {"total_us", totals.total_us}});
}

// ---- loading ---------------------------------------------------------------------

struct ReadFailure {
  std::string text;
  bool not_found = false;
};

std::expected<std::string, ReadFailure> read_whole(const std::filesystem::path& path) {
  auto bytes = fs::read_whole_file(path);
  if (!bytes)
    return std::unexpected(ReadFailure{bytes.error().message(), bytes.error() == std::errc::no_such_file_or_directory});
  return std::move(*bytes);
}

// A temporary file left in .tarv hints that a manifest was being written, so a missing manifest
// does not prove a new space. A missing .tarv folder gives false.
bool has_leftover_temp_file(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(tarv_dir(root), ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = paths::unicode::to_utf8_lossy(it->path().filename().string());
    if (name.starts_with(fs::kAtomicTempPrefix)) return true;
  }
  return false;
}

}  // namespace

std::string ManifestUnreadable::into_io_error() const {
  return "space-manifest.json exists but could not be read after " + std::to_string(attempts) +
         " attempts: " + last_error;
}

std::filesystem::path tarv_dir(const std::filesystem::path& root) { return root / paths::kTarvDirName; }

std::size_t remove_leftover_temp_files(const std::filesystem::path& root) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  // With no manifest in place, temporary files directly in .tarv are kept, because
  // has_leftover_temp_file needs them to stop load from reporting that the space has no manifest.
  // symlink_status looks at the link itself, so a manifest that is a dangling link still counts as
  // present.
  const bool keep_in_tarv = !stdfs::exists(stdfs::symlink_status(tarv_dir(root) / kManifestFileName, ec));
  std::size_t removed = 0;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (!stdfs::is_regular_file(status)) continue;
    const stdfs::path& path = it->path();
    if (!path.filename().string().starts_with(fs::kAtomicTempPrefix)) continue;
    // Only direct children are spared; temporary files in the states folder below are removed in
    // either case.
    if (keep_in_tarv && path.parent_path() == tarv_dir(root)) continue;
    if (stdfs::remove(path, ec)) ++removed;
    // A failed removal must not end the walk, whose loop condition tests the same ec.
    ec.clear();
  }
  return removed;
}

std::filesystem::path states_dir(const std::filesystem::path& root) {
  return tarv_dir(root) / paths::kStatesDirName;
}

std::filesystem::path SpaceManifest::path_in(const std::filesystem::path& root) {
  return tarv_dir(root) / kManifestFileName;
}

Result<SpaceManifest> SpaceManifest::parse_counted(const std::filesystem::path& space_root, std::string_view text) {
  auto manifest = parse(text);
  if (manifest) record_parse(space_root, text.size());
  return manifest;
}

Result<SpaceManifest> SpaceManifest::parse(std::string_view text) {
  SpaceManifest manifest;
  StreamingReader reader(manifest);
  Json top;
  try {
    // The callback moves the entries out, so what stays in top is space_id and the emptied maps.
    // The last two arguments turn on exceptions and refuse comments in the text.
    top = Json::parse(
        text.begin(), text.end(),
        [&](int depth, Json::parse_event_t event, Json& parsed) { return reader.on_event(depth, event, parsed); }, true, false);
  } catch (const Unusable& u) {
    return fail(u.message);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!top.is_object()) return fail("invalid type: " + json::type_name(top) + ", expected struct SpaceManifest");
  auto space_id = json::get_string(top, "space_id");
  if (!space_id) return std::unexpected(space_id.error());
  manifest.space_id = std::move(*space_id);
  Status ok = require_object_member(top, "files", true);
  if (ok) ok = require_object_member(top, "deleted", false);
  if (ok) ok = require_object_member(top, "renamed", false);
  if (!ok) return std::unexpected(ok.error());
  return manifest;
}

std::string SpaceManifest::to_json_text() const {
  ManifestWriter w;
  w.open('{');
  w.member_text("space_id", space_id);
  w.open_member("files", '{');
  for (const auto& [path, meta] : files) {
    w.open_member(path, '{');
    w.member_number("size", meta.size);
    w.member_number("updated_at", meta.updated_at);
    w.member_text("fast_hash", meta.fast_hash);
    w.member_text("last_known_hash", meta.last_known_hash);
    w.member_text("crdt_id", meta.crdt_id);
    // Left out when empty; read_file_meta gives the empty text for the absent member, so the value
    // survives the round trip.
    if (!meta.content_hash.empty()) w.member_text("content_hash", meta.content_hash);
    w.close('}');
  }
  w.close('}');
  w.open_member("deleted", '{');
  for (const auto& [path, record] : deleted) {
    w.open_member(path, '{');
    w.member_text("content_hash", record.content_hash);
    w.member_number("deleted_at", record.deleted_at);
    w.open_member("confirmed_by", '[');
    for (const auto& id : record.confirmed_by) {
      w.element();
      w.text(id);
    }
    w.close(']');
    w.close('}');
  }
  w.close('}');
  w.open_member("renamed", '{');
  for (const auto& [id, record] : renamed) {
    w.open_member(id, '{');
    w.member_text("from", record.from);
    w.member_text("to", record.to);
    w.member_number("seq", record.seq);
    w.member_number("renamed_at", record.renamed_at);
    w.close('}');
  }
  w.close('}');
  w.close('}');
  return w.take();
}

// Gives the manifest, none, or an error when a manifest may exist but could not be used. A missing
// file is tried again like the other failures, so a new space waits through every pause before the
// answer.
std::expected<std::optional<SpaceManifest>, ManifestUnreadable> SpaceManifest::load(
    const std::filesystem::path& root) {
  const auto path = path_in(root);
  std::string last_error;
  bool last_not_found = false;
  for (int attempt = 1; attempt <= kManifestLoadAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(kLoadRetryPause);
    auto bytes = read_whole(path);
    if (!bytes) {
      last_error = "read: " + bytes.error().text;
      last_not_found = bytes.error().not_found;
      continue;
    }
    auto manifest = parse(*bytes);
    if (!manifest) {
      last_error = "parse: " + manifest.error();
      // Cleared because the file was there this time: after a missing read and then a bad parse,
      // the outcome is an error, not none.
      last_not_found = false;
      continue;
    }
    record_parse(root, bytes->size());
    return std::optional<SpaceManifest>(std::move(*manifest));
  }
  // None makes for_write start over with an empty manifest, so it is given only when the last
  // attempt found no file and no temporary file hints at one.
  if (last_not_found && !has_leftover_temp_file(root)) return std::optional<SpaceManifest>{};
  log::error("[MANIFEST] " + last_error +
                 "; the caller is being told to refuse rather than re-mint every crdt_id in this space",
             {{"op", "manifest_unreadable"}, {"root", root}, {"attempts", kManifestLoadAttempts}});
  return std::unexpected(ManifestUnreadable{last_error, kManifestLoadAttempts});
}

std::expected<SpaceManifest, ManifestUnreadable> SpaceManifest::load_for_write(
    const std::filesystem::path& root, std::string_view space_id) {
  return for_write(load(root), space_id);
}

// Passes an unreadable manifest on as the error, so that a caller does not get an empty one to
// save over it.
std::expected<SpaceManifest, ManifestUnreadable> SpaceManifest::for_write(
    std::expected<std::optional<SpaceManifest>, ManifestUnreadable> loaded, std::string_view space_id) {
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // An existing manifest keeps its own space_id; the argument names only a fresh one.
  if (*loaded) return std::move(**loaded);
  SpaceManifest fresh;
  fresh.space_id = std::string(space_id);
  return fresh;
}

Status SpaceManifest::save(const std::filesystem::path& root) const {
  // The manifest lies in .tarv, which this creates along with the states folder, so the write
  // below has a folder to go to.
  if (auto ok = ensure_states_dir(root); !ok) return ok;
  const auto started = std::chrono::steady_clock::now();
  const std::string text = to_json_text();
  Status written = fs::atomic_write(path_in(root), text);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - started).count();
  record_save(root, text.size(), static_cast<std::uint64_t>(micros));
  return written;
}

void SpaceManifest::record_deletion(std::string_view path, std::span<const std::uint8_t> content_hash,
                                    std::uint64_t deleted_at) {
  const std::string key(path);
  files.erase(key);
  // A deletion reported without a hash must not wipe out a known one. A record that holds a hash
  // stays whole, with its time and confirmations: one from time 100 keeps 100 when a call without
  // a hash comes at 200.
  if (content_hash.empty()) {
    auto existing = deleted.find(key);
    if (existing != deleted.end() && !existing->second.content_hash.empty()) return;
  }
  // Replaces the whole record, so the confirmations of an earlier deletion are dropped and have to
  // be gathered again.
  deleted.insert_or_assign(key, DeletionRecord{to_hex(content_hash), deleted_at, {}});
}

Result<ManifestLock> ManifestLock::acquire(const std::filesystem::path& root) {
  async::expect_may_block("ManifestLock::acquire");
  // The lock file lies in .tarv, so the folder has to exist before the lock can be opened.
  if (auto ok = ensure_states_dir(root); !ok) return std::unexpected(ok.error());
  auto lock = fs::FileLock::exclusive(tarv_dir(root) / kManifestLockFileName);
  if (!lock) return std::unexpected(lock.error());
  return ManifestLock(std::move(*lock));
}

// A folder that already exists is success, so this can run before each save and lock.
Status ensure_states_dir(const std::filesystem::path& root) {
  std::error_code ec;
  const auto dir = states_dir(root);
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  return {};
}

// Inverts files. If two paths carry the same crdt_id, try_emplace keeps the one met first in the
// order of files; entries without an id are left out.
std::unordered_map<std::string, std::string> SpaceManifest::paths_by_file_id() const {
  std::unordered_map<std::string, std::string> holder;
  for (const auto& [path, meta] : files)
    if (!meta.crdt_id.empty()) holder.try_emplace(meta.crdt_id, path);
  return holder;
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kPlain = "\\\\?\\";
  // Has to be tested first, because a UNC path also starts with the plain prefix:
  // \\?\UNC\srv\share becomes \\srv\share here but would become UNC\srv\share below.
  if (path.starts_with(kUnc)) return "\\\\" + std::string(path.substr(kUnc.size()));
  if (path.starts_with(kPlain)) return std::string(path.substr(kPlain.size()));
  return std::string(path);
}

}  // namespace tarv::workspace
