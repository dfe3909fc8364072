#include "crdt/persist.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "crdt/board_document.h"
#include "platform/async/runtime.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::sync::crdt_actor {
namespace {

namespace stdfs = std::filesystem;

// Parses of each space manifest, keyed by its path, reused while its text is unchanged:
// starting sync loads every file of a space, and each load needs the file's identity.
struct ParsedManifest {
  std::shared_ptr<const std::string> text;
  std::shared_ptr<const SpaceManifest> manifest;
};
std::mutex g_cache_mu;
std::map<stdfs::path, ParsedManifest>& parse_cache() {
  static auto* cache = new std::map<stdfs::path, ParsedManifest>();
  return *cache;
}

std::optional<stdfs::path> find_space_root(const stdfs::path& file) {
  for (stdfs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    std::error_code ec;
    (void)stdfs::symlink_status(dir / kTarvDirName, ec);
    if (!ec) return dir;
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<std::string> read_whole(const stdfs::path& path) {
  auto text = fs::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::shared_ptr<const SpaceManifest> cached_manifest(const stdfs::path& root) {
  const stdfs::path path = SpaceManifest::path_in(root);
  if (auto text = read_whole(path)) {
    {
      std::lock_guard lock(g_cache_mu);
      auto it = parse_cache().find(path);
      if (it != parse_cache().end() && *it->second.text == *text) return it->second.manifest;
    }
    if (auto parsed = SpaceManifest::parse(*text)) {
      auto manifest = std::make_shared<const SpaceManifest>(std::move(*parsed));
      std::lock_guard lock(g_cache_mu);
      parse_cache()[path] = {std::make_shared<const std::string>(std::move(*text)), manifest};
      return manifest;
    }
  }
  auto loaded = SpaceManifest::load(root);
  if (loaded && *loaded) return std::make_shared<const SpaceManifest>(std::move(**loaded));
  return nullptr;
}

Result<std::string> record_under_lock(const stdfs::path& root, const std::string& relative,
                                      const std::optional<std::string>& given_id) {
  // An id from a peer becomes a sidecar name: only the id grammar gets that far.
  if (given_id) {
    if (auto checked = check_file_id(*given_id); !checked) return std::unexpected(checked.error());
  }
  auto lock = ManifestLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  auto manifest = SpaceManifest::load_for_write(root, "");
  if (!manifest) return fail(manifest.error().into_io_error());
  FileMeta& meta = manifest->files[relative];
  if (meta.crdt_id.empty()) meta.crdt_id = given_id ? *given_id : id_allocator::next_file_id(root);
  std::string id = meta.crdt_id;
  if (auto saved = manifest->save(root); !saved) return std::unexpected(saved.error());
  return id;
}

}  // namespace

ManifestPlace record_in_manifest(const std::string& file_path, const std::optional<std::string>& given_id) {
  const stdfs::path file(file_path);
  auto root = find_space_root(file);
  if (!root) return {};
  std::string relative = file.lexically_relative(*root).generic_string();
  if (relative.empty() || relative == "." || relative.starts_with("..")) return {root, ""};
  std::replace(relative.begin(), relative.end(), '\\', '/');

  if (!given_id) {
    if (auto manifest = cached_manifest(*root)) {
      auto it = manifest->files.find(relative);
      if (it != manifest->files.end() && !it->second.crdt_id.empty()) return {root, it->second.crdt_id};
    }
  }
  std::error_code ec;
  if (stdfs::is_directory(file, ec)) return {root, ""};
  auto id = record_under_lock(*root, relative, given_id);
  if (!id) {
    log::error("[CRDT] could not persist the space manifest: " + id.error(),
               {{"op", "manifest_save_failed"}, {"root", *root}, {"path", relative}});
    return {root, ""};
  }
  return {root, *id};
}

asio::awaitable<ManifestPlace> find_in_manifest(std::string file_path, std::optional<std::string> given_id) {
  auto op = async::run_blocking([path = std::move(file_path), given = std::move(given_id)] {
    return record_in_manifest(path, given);
  });
  co_return co_await std::move(op);
}

Result<LoadedDocument> load_document(const std::string& file_path, const std::string& space_root,
                                     const std::string& file_id) {
  auto sidecar = crdt::bridge::sidecar_path(space_root, file_id);
  if (!sidecar) return std::unexpected(sidecar.error());
  bool seeded = true;
  if (*sidecar) {
    std::error_code ec;
    (void)stdfs::status(**sidecar, ec);
    seeded = static_cast<bool>(ec);
  }
  auto doc = crdt::bridge::open_file_document(file_path, space_root, file_id);
  if (!doc) return std::unexpected(doc.error());
  return LoadedDocument{std::move(*doc), seeded};
}

crdt::bridge::WriteOutcome write_and_save(const crdt::CrdtDocument& doc, const std::string& path,
                                          const std::string& space_root, const std::string& file_id) {
  crdt::bridge::WriteOutcome outcome = crdt::bridge::write_document(path, crdt::board::render_document_text(doc));
  if (!outcome.ok()) return outcome;
  if (auto saved = crdt::bridge::save_sidecar(doc, space_root, file_id); !saved) {
    return {crdt::bridge::WriteOutcome::Failed{saved.error()}};
  }
  return outcome;
}

void persist_state(const crdt::CrdtDocument& doc, const std::optional<std::string>& path, bool sidecar_only) {
  if (!path) return;
  const ManifestPlace place = record_in_manifest(*path, std::nullopt);
  if (!place.root) return;
  Status result;
  if (sidecar_only) {
    result = crdt::bridge::save_sidecar(doc, *place.root, place.file_id);
  } else {
    auto outcome = write_and_save(doc, *path, place.root->string(), place.file_id);
    if (!outcome.ok()) result = fail(outcome.message());
  }
  if (!result) {
    log::error("[CRDT] could not persist CRDT state: " + result.error(),
               {{"op", "crdt_shadow_save_failed"}, {"path", *path}, {"crdt_id", place.file_id}});
  }
}

}  // namespace tarv::sync::crdt_actor
