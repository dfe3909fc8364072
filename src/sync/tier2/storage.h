// The chunk store of kept-whole files and the chunking that fills it. A chunk is one object
// whose key is its BLAKE3 hash in lowercase hex; all chunks of all files share one store, in
// a folder (by default the space's `.tarv/blobs`) or in an S3 bucket, chosen by the
// environment each time a store is built.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/cdc/cdc.h"
#include "platform/objstore/object_store.h"
#include "platform/util/result.h"

namespace tarv::sync::tier2 {

using Bytes = std::vector<std::uint8_t>;
using Hash = std::array<std::uint8_t, 32>;
// The BLAKE3 hashes of one version's chunks, first chunk first. Two versions are the same
// version exactly when their manifests are equal.
using ChunkManifest = std::vector<Hash>;

std::string hash_hex(const Hash& hash);

// The content-addressed store; a copyable handle, safe to use from many tasks at once.
class ChunkStore {
 public:
  explicit ChunkStore(std::shared_ptr<objstore::ObjectStore> backend) : backend_(std::move(backend)) {}
  asio::awaitable<Result<bool>> exists(Hash hash) const;
  // exists() of each hash, in order; see ObjectStore::exists_each.
  asio::awaitable<std::vector<Result<bool>>> exists_each(std::vector<Hash> hashes, std::size_t in_flight) const;
  asio::awaitable<Result<Bytes>> read(Hash hash) const;
  asio::awaitable<Status> write(Hash hash, Bytes bytes) const;
  // The same from bytes the caller keeps alive until the write completes.
  asio::awaitable<Status> write_from(Hash hash, std::span<const std::uint8_t> bytes) const;
  std::string describe() const { return backend_->describe(); }

 private:
  std::shared_ptr<objstore::ObjectStore> backend_;
};

// Chunk buffers given back for reuse: a pull's fetches read into them, so the pages that
// held the last chunks serve the next ones instead of fresh memory for each. Keeps buffers
// of at most kKeptBytes in all; the largest are kept. Thread-safe.
class BufferPool {
 public:
  static constexpr std::size_t kKeptBytes = 64u << 20;
  // The smallest kept buffer that holds `at_least` bytes without growing; when none does,
  // the largest kept one (growing it costs least); an empty buffer when none is kept.
  Bytes take(std::size_t at_least = 0);
  void give(Bytes buffer);

 private:
  std::mutex mu_;
  std::vector<Bytes> free_;
  std::size_t kept_ = 0;  // the capacity of the buffers in free_
};

namespace storage {

// Builds the store from STORAGE_MODE ("s3" selects S3; anything else, or unset, a folder),
// LOCAL_BLOB_PATH (the folder; default ".tarv/blobs", a relative value joined to the space
// root), and S3_ENDPOINT (trailing "/" removed), S3_BUCKET, S3_ACCESS_KEY, S3_SECRET_KEY
// (empty counts as unset). Fails only for S3 without a bucket name: nothing can be served.
Result<ChunkStore> operator_from_env(std::optional<std::filesystem::path> space_root);

// Chunk sizes by file size: four tiers, from 16/64/256 KiB below 50 MiB up to 1/4/16 MiB
// from 5 GiB on; always normalisation level 1.
cdc::Sizes chunk_sizes_for(std::uint64_t file_size);

inline constexpr std::uint64_t kTierBoundary1 = 52'428'800;       // 50 MiB
inline constexpr std::uint64_t kTierBoundary2 = 524'288'000;      // 500 MiB
inline constexpr std::uint64_t kTierBoundary3 = 5'368'709'120;    // 5 GiB

// The manifest of the file at `path`: read block by block under a shared advisory lock
// taken without waiting, so a file another process holds exclusively fails at once
// ("Could not acquire read lock on <path>: <error>"). Each block is cut and hashed once,
// as it is read; a file that becomes shorter while it is read fails. Blocks: run it on the
// blocking pool.
Result<ChunkManifest> chunk_file(const std::filesystem::path& path);
// The manifest of one version held in memory, cut and hashed as chunk_file cuts a file of
// these bytes.
ChunkManifest chunk_bytes(std::span<const std::uint8_t> bytes);

}  // namespace storage
}  // namespace tarv::sync::tier2
