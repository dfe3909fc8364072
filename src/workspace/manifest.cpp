#include "workspace/manifest.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "paths/unicode_text.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/util/hex.h"

namespace tarv {
namespace {

using json::Json;

constexpr auto kLoadRetryPause = std::chrono::milliseconds(2);

// ---- strict reading --------------------------------------------------------------

// Thrown out of the parser's callback when a record repeats a member.
struct RepeatedMember {
  std::string key;
};

// Members of the manifest's records must be unique, but a path or id repeated inside
// `files`, `deleted` or `renamed` keeps its last value, as the JSON reader does anyway.
Result<Json> parse_manifest_json(std::string_view text) {
  struct Frame {
    bool is_object = false;
    bool repeats_allowed = false;
    std::vector<std::string> keys;
  };
  std::vector<Frame> frames;
  std::string last_top_level_key;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start: {
        bool is_map = frames.size() == 1 && frames.back().is_object &&
                      (last_top_level_key == "files" || last_top_level_key == "deleted" ||
                       last_top_level_key == "renamed");
        frames.push_back({true, is_map, {}});
        break;
      }
      case Json::parse_event_t::array_start:
        frames.push_back({false, false, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& frame = frames.back();
        const auto& key = parsed.get_ref<const std::string&>();
        if (frames.size() == 1) last_top_level_key = key;
        if (frame.repeats_allowed) break;
        for (const auto& k : frame.keys)
          if (k == key) throw RepeatedMember{key};
        frame.keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, true, false);
  } catch (const RepeatedMember& r) {
    return fail("duplicate field `" + r.key + "`");
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Reads an optional text member; absent gives the empty text.
Status read_text(const Json& object, std::string_view key, std::string& out) {
  auto v = json::get_optional_string(object, key);
  if (!v) return std::unexpected(v.error());
  if (*v) out = std::move(**v);
  return {};
}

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

template <class Record, class Reader>
Status read_map(const Json& top, std::string_view key, bool required,
                std::map<std::string, Record>& out, Reader reader) {
  if (!top.contains(key)) {
    if (required) return fail("missing field `" + std::string(key) + "`");
    return {};
  }
  auto object = json::get_object(top, key);
  if (!object) return std::unexpected(object.error());
  for (const auto& [name, value] : (*object)->items()) {
    auto record = reader(value);
    if (!record) return std::unexpected(record.error());
    out.insert_or_assign(name, std::move(*record));
  }
  return {};
}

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

bool has_leftover_temp_file(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(tarv_dir(root), ec);
  if (ec) return false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::string name = unicode::to_utf8_lossy(it->path().filename().string());
    if (name.starts_with(fs::kAtomicTempPrefix)) return true;
  }
  return false;
}

}  // namespace

std::string ManifestUnreadable::into_io_error() const {
  return "space-manifest.json exists but could not be read after " + std::to_string(attempts) +
         " attempts: " + last_error;
}

std::filesystem::path tarv_dir(const std::filesystem::path& root) { return root / kTarvDirName; }

std::filesystem::path states_dir(const std::filesystem::path& root) {
  return tarv_dir(root) / kStatesDirName;
}

std::filesystem::path SpaceManifest::path_in(const std::filesystem::path& root) {
  return tarv_dir(root) / kManifestFileName;
}

Result<SpaceManifest> SpaceManifest::parse(std::string_view text) {
  auto parsed = parse_manifest_json(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& top = *parsed;
  if (!top.is_object()) return fail("invalid type: " + json::type_name(top) + ", expected struct SpaceManifest");
  SpaceManifest manifest;
  auto space_id = json::get_string(top, "space_id");
  if (!space_id) return std::unexpected(space_id.error());
  manifest.space_id = std::move(*space_id);
  Status ok = read_map(top, "files", true, manifest.files, read_file_meta);
  if (ok) ok = read_map(top, "deleted", false, manifest.deleted, read_deletion);
  if (ok) ok = read_map(top, "renamed", false, manifest.renamed, read_rename);
  if (!ok) return std::unexpected(ok.error());
  return manifest;
}

std::string SpaceManifest::to_json_text() const {
  Json files_json = Json::object();
  for (const auto& [path, meta] : files) {
    Json entry = Json::object();
    entry["size"] = meta.size;
    entry["updated_at"] = meta.updated_at;
    entry["fast_hash"] = meta.fast_hash;
    entry["last_known_hash"] = meta.last_known_hash;
    entry["crdt_id"] = meta.crdt_id;
    if (!meta.content_hash.empty()) entry["content_hash"] = meta.content_hash;
    files_json[path] = std::move(entry);
  }
  Json deleted_json = Json::object();
  for (const auto& [path, record] : deleted) {
    Json entry = Json::object();
    entry["content_hash"] = record.content_hash;
    entry["deleted_at"] = record.deleted_at;
    Json confirmed = Json::array();
    for (const auto& id : record.confirmed_by) confirmed.push_back(id);
    entry["confirmed_by"] = std::move(confirmed);
    deleted_json[path] = std::move(entry);
  }
  Json renamed_json = Json::object();
  for (const auto& [id, record] : renamed) {
    Json entry = Json::object();
    entry["from"] = record.from;
    entry["to"] = record.to;
    entry["seq"] = record.seq;
    entry["renamed_at"] = record.renamed_at;
    renamed_json[id] = std::move(entry);
  }
  Json top = Json::object();
  top["space_id"] = space_id;
  top["files"] = std::move(files_json);
  top["deleted"] = std::move(deleted_json);
  top["renamed"] = std::move(renamed_json);
  return json::to_pretty(top);
}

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
      last_not_found = false;
      continue;
    }
    record_parse(root, bytes->size());
    return std::optional<SpaceManifest>(std::move(*manifest));
  }
  if (last_not_found && !has_leftover_temp_file(root)) return std::optional<SpaceManifest>{};
  log::error("[MANIFEST] " + last_error +
                 "; the caller is being told to refuse rather than re-mint every crdt_id in this space",
             {{"op", "manifest_unreadable"}, {"root", root}, {"attempts", kManifestLoadAttempts}});
  return std::unexpected(ManifestUnreadable{last_error, kManifestLoadAttempts});
}

std::expected<SpaceManifest, ManifestUnreadable> SpaceManifest::load_for_write(
    const std::filesystem::path& root, std::string_view space_id) {
  auto loaded = load(root);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  SpaceManifest fresh;
  fresh.space_id = std::string(space_id);
  return fresh;
}

Status SpaceManifest::save(const std::filesystem::path& root) const {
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
  if (content_hash.empty()) {
    auto existing = deleted.find(key);
    if (existing != deleted.end() && !existing->second.content_hash.empty()) return;
  }
  deleted.insert_or_assign(key, DeletionRecord{to_hex(content_hash), deleted_at, {}});
}

Result<ManifestLock> ManifestLock::acquire(const std::filesystem::path& root) {
  if (auto ok = ensure_states_dir(root); !ok) return std::unexpected(ok.error());
  auto lock = fs::FileLock::exclusive(tarv_dir(root) / kManifestLockFileName);
  if (!lock) return std::unexpected(lock.error());
  return ManifestLock(std::move(*lock));
}

Status modify_manifest(const std::filesystem::path& root, std::string_view space_id,
                       const std::function<Status(SpaceManifest&)>& change) {
  auto lock = ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  auto manifest = SpaceManifest::load_for_write(root, space_id);
  if (!manifest) return fail(manifest.error().into_io_error());
  if (auto changed = change(*manifest); !changed) return changed;
  return manifest->save(root);
}

Status ensure_states_dir(const std::filesystem::path& root) {
  std::error_code ec;
  const auto dir = states_dir(root);
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("could not create " + dir.string() + ": " + ec.message());
  return {};
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view kUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kPlain = "\\\\?\\";
  if (path.starts_with(kUnc)) return "\\\\" + std::string(path.substr(kUnc.size()));
  if (path.starts_with(kPlain)) return std::string(path.substr(kPlain.size()));
  return std::string(path);
}

}  // namespace tarv
