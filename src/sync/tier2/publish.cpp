#include "sync/tier2/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/task_group.h"
#include "platform/cdc/cdc.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"
#include "platform/fs/stamp.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "protocol/frame.h"
#include "sync/tier2/held_chunks.h"
#include "sync/tier2/opaque.h"
#include "workspace/chunk_manifest.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

std::string os_error(int err) { return std::string(std::strerror(err)); }

// An open file descriptor, closed with its last holder.
struct OpenFd {
  int fd = -1;
  explicit OpenFd(int f) : fd(f) {}
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  ~OpenFd() {
    if (fd >= 0) ::close(fd);
  }
};

using fs::FileStamp;
using fs::stamp_of;

// Publishes read their files here, never on the blocking pool: a reading waits for the
// writers, which hash and write on the blocking pool, so readings that held all of its
// threads would wait for ever.
asio::thread_pool& reading_pool() {
  static asio::thread_pool pool(2);
  return pool;
}

// One block of the file as it was read. The chunks cut inside it share it rather than each
// taking a copy of its bytes.
using Block = fs::ReadBlock;

// One chunk cut from the file: its place in the file's chunk list, and its bytes: a stretch
// of the block it lies in, or, for one that crosses into a later block, memory of its own.
struct Piece {
  std::size_t index = 0;
  std::shared_ptr<const Block> block;
  std::size_t offset = 0, length = 0;  // in `block`
  Bytes own;

  std::span<const std::uint8_t> bytes() const {
    return block ? block->span().subspan(offset, length) : std::span<const std::uint8_t>(own);
  }
};

// The blocks of one reading. A block no chunk holds any more is read into again: its pages
// are mapped already, where a fresh one would fault on every page the read fills.
class Blocks {
 public:
  explicit Blocks(std::size_t size) : size_(size) {}
  std::shared_ptr<Block> next() {
    for (auto& b : kept_)
      if (b.use_count() == 1) return b;  // only this list holds it, and only this thread hands it out
    kept_.push_back(std::make_shared<Block>(size_));
    return kept_.back();
  }

 private:
  std::size_t size_;
  std::vector<std::shared_ptr<Block>> kept_;
};

// How many chunks one publish hashes and puts into the store at once. Each store write waits
// on its own file creation and rename (or, for S3, its request); those waits overlap, so a
// few in flight write many times faster than one after another.
constexpr std::size_t kStoreWritesInFlight = 8;
// Chunks cut and waiting for a free writer: with the writers' own, this bounds the memory a
// publish holds, whatever the file's size.
constexpr std::size_t kPiecesQueued = 2;

struct Chunked {
  std::size_t count = 0;  // chunks cut
  FileStamp stamp;
};

// The file is read in blocks of this size, each cut as it is read. With the pieces a
// publish holds, at most a few blocks are in use at once.
constexpr std::size_t kReadBlock = 2u << 20;

// Reads the open file once with pread (never mapped: a file that another program shortens
// meanwhile is then an error, not a fault that ends us), cuts it as it is read, and hands
// each chunk to `pieces`, waiting while the writers are busy. Fails when the writers stopped
// taking chunks (their error is the one to report).
Result<Chunked> cut_and_hand_on(int fd, const std::string& shown, async::BoundedSender<Piece> pieces) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shown + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file");
  Chunked out;
  out.stamp = stamp_of(st);
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (total == 0) return out;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const cdc::Sizes sizes = storage::chunk_sizes_for(total);
  cdc::Cutter cutter(total, sizes);
  Blocks blocks(static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, total)));
  // The start of a chunk that began in an earlier block; kept, with its room, for the next.
  Bytes begun;
  std::uint64_t offset = 0;
  while (offset < total) {
    const std::shared_ptr<Block> block = blocks.next();
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block->size(), total - offset));
    const ssize_t n = ::pread(fd, block->data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(shown + ": " + os_error(errno));
    if (n == 0) return fail(shown + " became shorter while it was read");
    offset += static_cast<std::uint64_t>(n);
    std::span<const std::uint8_t> rest(block->data(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      bool ended = false;
      const std::size_t taken = cutter.feed(rest, ended);
      if (!ended && taken == 0) return fail("the chunker stopped inside " + shown);
      const auto piece = rest.first(taken);
      rest = rest.subspan(taken);
      if (!ended) {
        begun.insert(begun.end(), piece.begin(), piece.end());
        continue;
      }
      Piece p{.index = out.count++};
      if (begun.empty()) {
        p.block = block;
        p.offset = static_cast<std::size_t>(piece.data() - block->data());
        p.length = piece.size();
      } else {
        // Only a chunk that crosses blocks is copied, once, into memory of its own size.
        p.own.reserve(begun.size() + piece.size());
        p.own.assign(begun.begin(), begun.end());
        p.own.insert(p.own.end(), piece.begin(), piece.end());
        begun.clear();
      }
      if (!pieces.send_blocking(std::move(p))) return fail("storing the pieces of " + shown + " stopped");
    }
  }
  return out;
}

struct Writers {
  std::string relative_path;
  ChunkStore store;
  ChunkManifest hashes;  // by the chunk's place in the file, filled as they are hashed
  std::set<Hash> handed_on;            // each distinct chunk is stored once
  std::optional<std::string> error;    // the first failure; the writers share one strand
};

// Takes chunks as they are cut until none is left or one failed: hashes each one (on the
// blocking pool, side by side with the cutting) and writes it unless this publish wrote the
// same bytes already or the store has them. Its Member goes when it is done; the last writer to stop
// drops the receiving end, which stops the reading.
asio::awaitable<void> store_writer(std::shared_ptr<Writers> shared,
                                   std::shared_ptr<async::BoundedReceiver<Piece>> pieces,
                                   async::TaskGroup::Member) {
  try {
    while (!shared->error) {
      auto next = pieces->recv();
      auto piece = co_await std::move(next);
      if (!piece || shared->error) break;
      // The piece, and the block its bytes lie in, live until its write is done.
      const std::span<const std::uint8_t> bytes = piece->bytes();
      auto hashing = async::run_blocking([bytes] { return hash::blake3(bytes); });
      const Hash h = co_await std::move(hashing);
      if (shared->hashes.size() <= piece->index) shared->hashes.resize(piece->index + 1);
      shared->hashes[piece->index] = h;
      if (!shared->handed_on.insert(h).second) continue;
      auto there = shared->store.exists(h);
      auto found = co_await std::move(there);
      if (found && *found) continue;
      auto write = shared->store.write_from(h, bytes);
      if (Status written = co_await std::move(write); !written) {
        if (!shared->error) shared->error = "could not store a piece of " + shared->relative_path + ": " + written.error();
        break;
      }
    }
  } catch (const std::exception& e) {
    if (!shared->error) shared->error = std::string("storing a piece failed: ") + e.what();
  }
}

// One reading of a file into the store: its chunk hashes, the stamp it was read under and
// when the reading began.
struct ReadVersion {
  ChunkManifest hashes;
  FileStamp stamp;
  std::int64_t read_from_ns = 0;
};

// Reads the open file once, puts every chunk into `store` and gives the chunk hashes; a file
// that changes while it is read is refused.
asio::awaitable<Result<ReadVersion>> read_into_store(ChunkStore store, std::shared_ptr<OpenFd> file, std::string shown,
                                                     std::string relative_path) {
  const std::int64_t began = fs::file_clock_now_ns();
  // Each chunk goes to the writers as soon as it is cut, and a few of them are hashed and
  // written while the next ones are read. The writers run on one strand, so their shared
  // state needs no lock.
  auto writers = std::make_shared<Writers>(Writers{.relative_path = relative_path, .store = store});
  async::TaskGroup stored;
  auto [pieces_tx, pieces_rx] = async::bounded<Piece>(kPiecesQueued);
  {
    // Only the writers hold the receiving end: when the last one stops, the reading stops.
    auto pieces = std::make_shared<async::BoundedReceiver<Piece>>(std::move(pieces_rx));
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    for (std::size_t w = 0; w < kStoreWritesInFlight; ++w)
      asio::co_spawn(strand, store_writer(writers, pieces, stored.join()), asio::detached);
  }
  auto read = async::run_blocking(reading_pool(), [file, shown, tx = std::move(pieces_tx)]() mutable {
    // The sending end goes when the reading ends, which tells the writers no more is coming.
    return cut_and_hand_on(file->fd, shown, std::move(tx));
  });
  auto cut = co_await std::move(read);
  auto all = stored.wait();
  co_await std::move(all);
  if (writers->error) co_return fail(*writers->error);
  if (!cut) co_return std::unexpected(cut.error());
  if (writers->hashes.size() != cut->count) co_return fail("a piece of " + relative_path + " was not stored");

  struct stat st {};
  if (::fstat(file->fd, &st) != 0) co_return fail(shown + ": " + os_error(errno));
  if (stamp_of(st) != cut->stamp) co_return fail(shown + " changed while it was being read; it is offered again later");
  co_return ReadVersion{std::move(writers->hashes), cut->stamp, began};
}

// Opens `relative_path` beneath the root for reading, without following a link; it must be a
// regular file.
struct Opened {
  std::shared_ptr<OpenFd> file;
  std::string shown;
  struct stat st {};
};
Result<Opened> open_beneath(const stdfs::path& space_root, const std::string& relative_path) {
  auto joined = fs::join_beneath(space_root, relative_path, fs::BeneathOptions{.create_parents = false, .file_leaf = true});
  if (!joined) return fail(joined.error().text());
  Opened out;
  out.shown = joined->string();
  out.file = std::make_shared<OpenFd>(::open(joined->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (out.file->fd < 0) return fail(out.shown + ": " + os_error(errno));
  if (::fstat(out.file->fd, &out.st) != 0) return fail(out.shown + ": " + os_error(errno));
  if (!S_ISREG(out.st.st_mode)) return fail(out.shown + " is not a regular file");
  return out;
}

// Readings of files into stores that a publish may take instead of reading the file again:
// those begun ahead of any session (publish_early), and those of earlier publishes. Keyed by
// the store and the file's path; an entry's outcome is empty while its reading runs.
using ReadOutcome = std::shared_ptr<const Result<ReadVersion>>;
struct Reading {
  async::WatchSender<ReadOutcome> outcome = async::watch<ReadOutcome>(nullptr).first;
};

class Readings {
 public:
  std::shared_ptr<Reading> find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = by_key_.find(key);
    return it == by_key_.end() ? nullptr : it->second;
  }
  // A new running entry for `key`, unless one is running or holds the version `current`.
  std::shared_ptr<Reading> begin(const std::string& key, const FileStamp& current) {
    std::lock_guard lock(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      const ReadOutcome outcome = it->second->outcome.borrow();
      if (!outcome || (*outcome && (**outcome).stamp == current)) return nullptr;
    }
    return put_locked(key);
  }
  void remember(const std::string& key, ReadVersion version) {
    std::shared_ptr<Reading> entry;
    {
      std::lock_guard lock(mu_);
      entry = put_locked(key);
    }
    entry->outcome.send(std::make_shared<const Result<ReadVersion>>(std::move(version)));
  }

 private:
  std::shared_ptr<Reading> put_locked(const std::string& key) {
    if (by_key_.size() >= kMostKept) by_key_.clear();  // bounded: when full, it starts again empty
    auto entry = std::make_shared<Reading>();
    by_key_[key] = entry;
    return entry;
  }

  static constexpr std::size_t kMostKept = 256;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Reading>> by_key_;
};

Readings& readings() {
  static Readings r;
  return r;
}

std::string reading_key(const ChunkStore& store, const std::string& shown) { return store.describe() + '\n' + shown; }

// Waits for the reading's outcome (its task always gives one).
asio::awaitable<ReadOutcome> outcome_of(std::shared_ptr<Reading> reading) {
  auto rx = reading->outcome.subscribe();
  if (ReadOutcome now = rx.borrow()) co_return now;
  auto changed = rx.changed();
  co_await std::move(changed);
  co_return rx.borrow();
}

// A reading stands for the file as it is now when the file keeps the stamp it was read
// under, its times were older than the reading (so a write in the same clock step shows),
// and every chunk is still in the store.
asio::awaitable<bool> still_stands(const ChunkStore& store, const ReadVersion& version, const FileStamp& now) {
  if (version.stamp != now) co_return false;
  if (!fs::older_than_reading(version.stamp, version.read_from_ns)) co_return false;
  const std::set<Hash> distinct(version.hashes.begin(), version.hashes.end());
  auto ask = store.exists_each(std::vector<Hash>(distinct.begin(), distinct.end()), kStoreWritesInFlight);
  const std::vector<Result<bool>> answers = co_await std::move(ask);
  co_return std::ranges::all_of(answers, [](const Result<bool>& there) { return there && *there; });
}

asio::awaitable<void> run_early_reading(std::shared_ptr<Reading> reading, ChunkStore store, Opened opened,
                                        std::string relative_path) {
  ReadOutcome outcome;
  const auto began = std::chrono::steady_clock::now();
  try {
    auto op = read_into_store(store, opened.file, opened.shown, relative_path);
    outcome = std::make_shared<const Result<ReadVersion>>(co_await std::move(op));
  } catch (const std::exception& e) {
    outcome = std::make_shared<const Result<ReadVersion>>(fail(std::string("reading ahead failed: ") + e.what()));
  }
  if (*outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log::info("[Tier2] " + relative_path + " is in the chunk store ahead of its session",
              {{"op", "tier2_publish_early_done"},
               {"path", relative_path},
               {"chunks", (**outcome).hashes.size()},
               {"elapsed_ms", static_cast<std::uint64_t>(ms.count())}});
  } else {
    log::debug("[Tier2] could not put a file kept whole into the chunk store ahead of its session: " + outcome->error(),
               {{"op", "tier2_publish_early_failed"}, {"path", relative_path}});
  }
  reading->outcome.send(std::move(outcome));
}

}  // namespace

asio::awaitable<Result<ChunkManifest>> publish_file(ChunkStore store, stdfs::path space_root, std::string relative_path,
                                                    bool record) {
  auto opened = open_beneath(space_root, relative_path);
  if (!opened) co_return std::unexpected(opened.error());
  const std::string key = reading_key(store, opened->shown);
  const FileStamp now = stamp_of(opened->st);

  // A reading begun ahead of this publish, or left by an earlier one, spares reading the
  // file again when it still stands for the file as it is.
  std::optional<ReadVersion> version;
  if (auto reading = readings().find(key)) {
    auto wait = outcome_of(reading);
    const ReadOutcome outcome = co_await std::move(wait);
    if (outcome && *outcome) {
      auto check = still_stands(store, **outcome, now);
      if (co_await std::move(check)) version = **outcome;
    }
  }
  if (!version) {
    auto read = read_into_store(store, opened->file, opened->shown, relative_path);
    auto fresh = co_await std::move(read);
    if (!fresh) co_return std::unexpected(fresh.error());
    readings().remember(key, *fresh);
    version = std::move(*fresh);
  }
  const bool first_offer = record && !workspace::chunk_manifest::read(space_root, relative_path);
  if (Status stored = first_offer ? workspace::chunk_manifest::write(space_root, relative_path, version->hashes) : Status{};
      !stored)
    co_return fail("could not record which version of " + relative_path + " was offered: " + stored.error());
  opaque::note_offered(space_root, relative_path, version->hashes);
  held_chunks::offered(space_root, version->hashes);
  co_return std::move(version->hashes);
}

void publish_early(asio::any_io_executor executor, ChunkStore store, stdfs::path space_root, std::string relative_path) {
  auto opened = open_beneath(space_root, relative_path);
  if (!opened) {
    log::debug("[Tier2] not putting a file into the chunk store ahead of its session: " + opened.error(),
               {{"op", "tier2_publish_early_skipped"}, {"path", relative_path}});
    return;
  }
  auto reading = readings().begin(reading_key(store, opened->shown), stamp_of(opened->st));
  if (!reading) return;  // under way, or done for the file as it is
  asio::co_spawn(executor, run_early_reading(std::move(reading), std::move(store), std::move(*opened), std::move(relative_path)),
                 asio::detached);
}

void publish_kept_whole_early(asio::any_io_executor executor, const stdfs::path& space_root,
                              const std::vector<protocol::FileManifestEntry>& entries) {
  std::optional<ChunkStore> store;
  for (const auto& e : entries) {
    if (e.relative_path.ends_with('/') || !protocol::kept_whole_by_size(e.size, e.relative_path.size())) continue;
    if (!store) {
      auto built = storage::operator_from_env(space_root);
      if (!built) return;  // the session says so when it builds its own
      store = std::move(*built);
    }
    publish_early(executor, *store, space_root, e.relative_path);
  }
}

}  // namespace tarv::sync::tier2
