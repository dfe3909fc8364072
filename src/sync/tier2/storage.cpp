#include "sync/tier2/storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fs/read.h"
#include "platform/hash/hash.h"
#include "platform/util/os_error.h"

namespace tarv::sync::tier2 {

std::string hash_hex(const Hash& hash) { return hash::hex(hash); }

asio::awaitable<Result<bool>> ChunkStore::exists(Hash hash) const {
  auto backend = backend_;
  auto op = backend->exists(hash_hex(hash));
  co_return co_await std::move(op);
}

asio::awaitable<std::vector<Result<bool>>> ChunkStore::exists_each(std::vector<Hash> hashes,
                                                                   std::size_t in_flight) const {
  auto backend = backend_;
  std::vector<std::string> keys;
  keys.reserve(hashes.size());
  for (const Hash& h : hashes) keys.push_back(hash_hex(h));
  auto op = backend->exists_each(std::move(keys), in_flight);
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

asio::awaitable<Status> ChunkStore::write_from(Hash hash, std::span<const std::uint8_t> bytes) const {
  auto backend = backend_;
  auto op = backend->write_from(hash_hex(hash), bytes);
  co_return co_await std::move(op);
}

Bytes BufferPool::take(std::size_t at_least) {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  // A buffer that must grow is reallocated, and the new pages are fresh memory: a fitting
  // one is worth the search among the few kept.
  auto pick = free_.end();
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const bool fits = it->capacity() >= at_least;
    if (pick == free_.end()) {
      pick = it;
    } else if (fits) {
      if (pick->capacity() < at_least || it->capacity() < pick->capacity()) pick = it;
    } else if (pick->capacity() < at_least && it->capacity() > pick->capacity()) {
      pick = it;
    }
  }
  Bytes b = std::move(*pick);
  free_.erase(pick);
  kept_ -= b.capacity();
  return b;
}

void BufferPool::give(Bytes buffer) {
  if (buffer.capacity() == 0) return;
  buffer.clear();
  if (buffer.capacity() > kKeptBytes) return;
  std::vector<Bytes> dropped;  // freed after the lock is released
  std::lock_guard lock(mu_);
  // Room is made by dropping kept buffers smaller than this one, smallest first.
  while (kept_ + buffer.capacity() > kKeptBytes) {
    auto smallest = std::min_element(free_.begin(), free_.end(),
                                     [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
    if (smallest == free_.end() || smallest->capacity() >= buffer.capacity()) return;
    kept_ -= smallest->capacity();
    dropped.push_back(std::move(*smallest));
    free_.erase(smallest);
  }
  kept_ += buffer.capacity();
  free_.push_back(std::move(buffer));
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

// Closes and unlocks whatever was set up, in reverse order.
struct OpenFile {
  int fd = -1;
  bool locked = false;
  ~OpenFile() {
    if (locked) ::flock(fd, LOCK_UN);
    if (fd >= 0) ::close(fd);
  }
};

// The file is read in blocks of this size into one buffer, each block cut and hashed while
// it is in the cache. Reading beats a memory map here: touching a mapped page costs more
// than copying it, most of all in a virtual machine.
constexpr std::size_t kReadBlock = 1024 * 1024;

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

namespace {

// Cuts the next bytes of the input, ending the current chunk's hash at each cut. Fails only
// if the cutter takes nothing without a cut, which it never does.
bool cut_and_hash(cdc::Cutter& cutter, std::unique_ptr<hash::Blake3>& hasher, std::span<const std::uint8_t> rest,
                  ChunkManifest& manifest) {
  while (!rest.empty()) {
    bool ended = false;
    const std::size_t taken = cutter.feed(rest, ended);
    hasher->update(rest.first(taken));
    rest = rest.subspan(taken);
    if (!ended && taken == 0) return false;
    if (ended) {
      manifest.push_back(hasher->finish());
      hasher = std::make_unique<hash::Blake3>();
    }
  }
  return true;
}

}  // namespace

ChunkManifest chunk_bytes(std::span<const std::uint8_t> bytes) {
  ChunkManifest manifest;
  cdc::Cutter cutter(bytes.size(), chunk_sizes_for(bytes.size()));
  auto hasher = std::make_unique<hash::Blake3>();
  (void)cut_and_hash(cutter, hasher, bytes, manifest);
  return manifest;
}

Result<ChunkManifest> chunk_file(const std::filesystem::path& path) {
  OpenFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  if (::flock(f.fd, LOCK_SH | LOCK_NB) != 0)
    return fail("Could not acquire read lock on " + path.string() + ": " + os_error_text(errno));
  f.locked = true;
  if (::fstat(f.fd, &st) != 0) return fail(os_error_text(errno));
  const auto total = static_cast<std::uint64_t>(st.st_size);
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  ChunkManifest manifest;
  cdc::Cutter cutter(total, chunk_sizes_for(total));
  fs::ReadBlock buffer(kReadBlock);
  auto hasher = std::make_unique<hash::Blake3>();
  std::uint64_t offset = 0;
  while (offset < total) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, total - offset));
    const ssize_t n = ::pread(f.fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not read " + path.string() + ": " + os_error_text(errno));
    }
    if (n == 0) return fail(path.string() + " became shorter while it was being read");
    offset += static_cast<std::uint64_t>(n);
    const std::span<const std::uint8_t> read(buffer.data(), static_cast<std::size_t>(n));
    if (!cut_and_hash(cutter, hasher, read, manifest)) return fail("the chunker stopped inside " + path.string());
  }
  return manifest;
}

}  // namespace storage
}  // namespace tarv::sync::tier2
