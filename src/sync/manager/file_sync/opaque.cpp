/*
 * Keeps one file per kept-whole path under the space's states folder, holding nothing but 32-byte
 * hashes back to back. Reading finds it through chunk_manifest_path, which refuses a bad path
 * before the file is opened. Storing builds its own guarded path and adds the same suffix, so the
 * two must go on agreeing on the name.
 */
#include "sync/manager/file_sync/opaque.h"

#include "paths/path_guard.h"
#include "platform/fs/atomic.h"
#include "platform/fs/read.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::opaque {

Result<std::filesystem::path> chunk_manifest_path(const std::filesystem::path& root, std::string_view relative_path) {
  if (auto refusal = path_guard::classify(relative_path))
    return fail("rejected peer path " + std::string(relative_path) + ": " + std::string(display_text(*refusal)));
  return states_dir(root) / (std::string(relative_path) + ".manifest");
}

Result<std::vector<protocol::Hash>> read_chunk_manifest(const std::filesystem::path& root, std::string_view relative_path) {
  auto path = chunk_manifest_path(root, relative_path);
  if (!path) return std::unexpected(path.error());
  auto bytes = fs::read_whole_file(*path);
  if (!bytes) return fail(path->string() + ": " + bytes.error().message());
  // Zero is a multiple of 32, so an empty file needs its own test; 70 bytes is refused because 70
  // % 32 is 6.
  if (bytes->empty() || bytes->size() % 32 != 0)
    return fail("the manifest of " + std::string(relative_path) + " is " + std::to_string(bytes->size()) +
                " bytes, not a whole number of 32-byte hashes");
  std::vector<protocol::Hash> out(bytes->size() / 32);
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = 0; j < 32; ++j) out[i][j] = static_cast<std::uint8_t>((*bytes)[i * 32 + j]);
  return out;
}

Status store_chunk_manifest(const std::filesystem::path& root, std::string_view relative_path,
                            const std::vector<protocol::Hash>& hashes) {
  auto path = path_guard::join_for_write(states_dir(root), relative_path, true);
  if (!path) return std::unexpected(path.error());
  // The suffix is added to the whole name, not swapped for the extension, so `a.png` and `a.jpg`
  // keep separate manifests.
  auto target = path->string() + ".manifest";
  std::vector<std::uint8_t> bytes;
  for (const auto& h : hashes) bytes.insert(bytes.end(), h.begin(), h.end());
  return fs::atomic_write(target, std::span<const std::uint8_t>(bytes));
}

}  // namespace tarv::sync::manager::file_sync::opaque
