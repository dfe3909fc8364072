#include "sync/tier2/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/hash/hash.h"

namespace tarv::sync::tier2 {

std::string hash_hex(const Hash& hash) { return hash::hex(hash); }

asio::awaitable<Result<bool>> ChunkStore::exists(Hash hash) const {
  auto backend = backend_;
  auto op = backend->exists(hash_hex(hash));
  co_return co_await std::move(op);
}

asio::awaitable<Result<Bytes>> ChunkStore::read(Hash hash) const {
  auto backend = backend_;
  auto op = backend->read(hash_hex(hash));
  co_return co_await std::move(op);
}

asio::awaitable<Status> ChunkStore::write(Hash hash, Bytes bytes) const {
  auto backend = backend_;
  auto op = backend->write(hash_hex(hash), std::move(bytes));
  co_return co_await std::move(op);
}

namespace storage {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Closes, unlocks and unmaps whatever was set up, in reverse order.
struct OpenFile {
  int fd = -1;
  bool locked = false;
  void* map = MAP_FAILED;
  std::size_t map_len = 0;
  ~OpenFile() {
    if (map != MAP_FAILED) ::munmap(map, map_len);
    if (locked) ::flock(fd, LOCK_UN);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<ChunkStore> operator_from_env(std::optional<std::filesystem::path> space_root) {
  if (env("STORAGE_MODE") == std::optional<std::string>("s3")) {
    objstore::S3Config c;
    c.endpoint = env_nonempty("S3_ENDPOINT");
    if (c.endpoint) {
      while (!c.endpoint->empty() && c.endpoint->back() == '/') c.endpoint->pop_back();
      if (c.endpoint->empty()) c.endpoint.reset();
    }
    c.bucket = env("S3_BUCKET").value_or("");
    c.access_key = env_nonempty("S3_ACCESS_KEY");
    c.secret_key = env_nonempty("S3_SECRET_KEY");
    if (c.bucket.empty()) return fail("STORAGE_MODE is s3 but S3_BUCKET is not set");
    return ChunkStore(objstore::s3_store(std::move(c)));
  }
  std::filesystem::path folder = env("LOCAL_BLOB_PATH").value_or(".tarv/blobs");
  if (space_root) folder = *space_root / folder;  // an absolute value replaces the root
  return ChunkStore(objstore::folder_store(folder));
}

cdc::Sizes chunk_sizes_for(std::uint64_t size) {
  if (size < kTierBoundary1) return {16'384, 65'536, 262'144, 1};
  if (size < kTierBoundary2) return {131'072, 524'288, 2'097'152, 1};
  if (size < kTierBoundary3) return {524'288, 2'097'152, 8'388'608, 1};
  return {1'048'576, 4'194'304, 16'777'216, 1};
}

Result<ChunkManifest> chunk_file(const std::filesystem::path& path) {
  OpenFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (::flock(f.fd, LOCK_SH | LOCK_NB) != 0)
    return fail("Could not acquire read lock on " + path.string() + ": " + os_error(errno));
  f.locked = true;
  if (::fstat(f.fd, &st) != 0) return fail(os_error(errno));
  const auto mapped = static_cast<std::size_t>(st.st_size);
  f.map_len = mapped == 0 ? 1 : mapped;
  // Populated at once: one call maps what page faults would otherwise map page by page.
  f.map = ::mmap(nullptr, f.map_len, PROT_READ, MAP_SHARED | MAP_POPULATE, f.fd, 0);
  if (f.map == MAP_FAILED) return fail(os_error(errno));
  ::madvise(f.map, f.map_len, MADV_SEQUENTIAL);

  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(f.map), mapped);
  ChunkManifest manifest;
  cdc::Chunker chunker(bytes, chunk_sizes_for(size));
  cdc::Cut cut;
  while (chunker.next(cut)) manifest.push_back(hash::blake3(bytes.subspan(cut.offset, cut.length)));
  return manifest;
}

}  // namespace storage
}  // namespace tarv::sync::tier2
