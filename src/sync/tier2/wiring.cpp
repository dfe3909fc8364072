#include "sync/tier2/wiring.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/cdc/cdc.h"
#include "platform/fs/beneath.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/file_sync/opaque.h"
#include "sync/manager/state.h"
#include "sync/tier2/client.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

class ChunkTransfer final : public manager::file_sync::OpaquePuller {
 public:
  ChunkTransfer(quic::Endpoint endpoint, asio::any_io_executor executor, ChunkStore store,
                std::shared_ptr<EventSink> events, std::shared_ptr<anti_loop::AntiLoop> anti_loop)
      : endpoint_(std::move(endpoint)),
        executor_(std::move(executor)),
        store_(std::move(store)),
        events_(std::move(events)),
        anti_loop_(std::move(anti_loop)) {}

  void pull_opaque_file(const quic::EndpointId& peer, std::string space_id, stdfs::path space_root,
                        std::string relative_path, std::vector<protocol::Hash> chunk_hashes) override {
    client::pull_opaque_file(executor_, client::OpaqueAnnouncement{
                                            .endpoint = endpoint_,
                                            .peer = peer,
                                            .store = store_,
                                            .events = events_,
                                            .space_root = std::move(space_root),
                                            .space_id = std::move(space_id),
                                            .anti_loop = anti_loop_,
                                            .relative_path = std::move(relative_path),
                                            .manifest = std::move(chunk_hashes),
                                        });
  }

  asio::awaitable<Result<std::vector<protocol::Hash>>> publish_opaque_file(stdfs::path space_root,
                                                                           std::string relative_path) override {
    auto op = publish_file(store_, std::move(space_root), std::move(relative_path));
    co_return co_await std::move(op);
  }

 private:
  quic::Endpoint endpoint_;
  asio::any_io_executor executor_;
  ChunkStore store_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<anti_loop::AntiLoop> anti_loop_;
};

class ManagerPeerAccess final : public PeerAccess {
 public:
  explicit ManagerPeerAccess(manager::SharedManager manager) : manager_(std::move(manager)) {}
  asio::awaitable<bool> explicitly_disconnected(std::string endpoint_id) override {
    auto op = manager_->explicitly_disconnected.with([id = std::move(endpoint_id)](auto& s) { return s.contains(id); });
    co_return co_await std::move(op);
  }
  asio::awaitable<bool> trusted(std::string endpoint_id) override {
    auto op = manager_->trusted.with([id = std::move(endpoint_id)](auto& s) { return s.contains(id); });
    co_return co_await std::move(op);
  }

 private:
  manager::SharedManager manager_;
};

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

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t seconds = 0, nanoseconds = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

struct Chunked {
  std::vector<cdc::Cut> cuts;
  ChunkManifest hashes;
  Stamp stamp;
};

// The file is read in blocks of this size, each cut and hashed as it is read.
constexpr std::size_t kReadBlock = 4u << 20;

// The cut points and hashes of the open file, read once with pread (never mapped: a file
// that another program shortens meanwhile is then an error, not a fault that ends us).
Result<Chunked> chunk_open_file(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shown + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file");
  Chunked out;
  out.stamp = stamp_of(st);
  const auto total = static_cast<std::uint64_t>(st.st_size);
  if (total == 0) return out;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  cdc::Cutter cutter(total, storage::chunk_sizes_for(total));
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
  std::optional<hash::Blake3> hasher;
  hasher.emplace();
  std::uint64_t offset = 0;
  std::size_t chunk_start = 0;
  while (offset < total) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlock, total - offset));
    const ssize_t n = ::pread(fd, block.get(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(shown + ": " + os_error(errno));
    if (n == 0) return fail(shown + " became shorter while it was read");
    offset += static_cast<std::uint64_t>(n);
    std::span<const std::uint8_t> rest(block.get(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      bool ended = false;
      const std::size_t taken = cutter.feed(rest, ended);
      if (!ended && taken == 0) return fail("the chunker stopped inside " + shown);
      hasher->update(rest.first(taken));
      rest = rest.subspan(taken);
      if (!ended) continue;
      const std::size_t end = static_cast<std::size_t>(offset) - rest.size();
      out.cuts.push_back(cdc::Cut{chunk_start, end - chunk_start});
      out.hashes.push_back(hasher->finish());
      hasher.emplace();
      chunk_start = end;
    }
  }
  return out;
}

Result<Bytes> read_range(int fd, std::size_t offset, std::size_t length, const std::string& shown) {
  Bytes out(length);
  std::size_t at = 0;
  while (at < length) {
    const ssize_t n = ::pread(fd, out.data() + at, length - at, static_cast<off_t>(offset + at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(shown + ": " + os_error(errno));
    if (n == 0) return fail(shown + " became shorter while it was read");
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// How many chunks one publish puts into the store at once. Each store write waits on its own
// file creation and rename (or, for S3, its request); those waits overlap, so a few in flight
// write many times faster than one after another.
constexpr std::size_t kStoreWritesInFlight = 8;

struct PublishShared {
  std::shared_ptr<OpenFd> file;
  std::string shown;
  std::string relative_path;
  ChunkStore store;
  std::vector<cdc::Cut> cuts;
  ChunkManifest hashes;
  std::vector<std::size_t> order;  // the chunk indexes to look at, each distinct hash once
  std::size_t next = 0;            // the next place in `order`; the workers share one strand
  std::optional<std::string> error;
};

// Takes chunks from the shared list one at a time until none is left or one failed: each one
// the store lacks is read from the file and written. Sends once when done.
asio::awaitable<void> store_worker(std::shared_ptr<PublishShared> shared, async::UnboundedSender<bool> done) {
  try {
    while (!shared->error && shared->next < shared->order.size()) {
      const std::size_t k = shared->order[shared->next++];
      auto there = shared->store.exists(shared->hashes[k]);
      auto found = co_await std::move(there);
      if (found && *found) continue;
      auto read = async::run_blocking([file = shared->file, shown = shared->shown, cut = shared->cuts[k]] {
        return read_range(file->fd, cut.offset, cut.length, shown);
      });
      auto piece = co_await std::move(read);
      if (!piece) {
        if (!shared->error) shared->error = piece.error();
        break;
      }
      auto write = shared->store.write(shared->hashes[k], std::move(*piece));
      if (Status written = co_await std::move(write); !written) {
        if (!shared->error) shared->error = "could not store a piece of " + shared->relative_path + ": " + written.error();
        break;
      }
    }
  } catch (const std::exception& e) {
    if (!shared->error) shared->error = std::string("storing a piece failed: ") + e.what();
  }
  done.send(true);
}

}  // namespace

std::shared_ptr<manager::file_sync::OpaquePuller> make_chunk_transfer(quic::Endpoint endpoint,
                                                                      asio::any_io_executor executor,
                                                                      const stdfs::path& space_root,
                                                                      std::shared_ptr<EventSink> events,
                                                                      std::shared_ptr<anti_loop::AntiLoop> anti_loop) {
  auto store = storage::operator_from_env(space_root);
  if (!store) {
    log::error("[Tier2] files kept whole are not moved in this session: " + store.error(),
               {{"op", "tier2_store_unavailable"}});
    return nullptr;
  }
  return std::make_shared<ChunkTransfer>(std::move(endpoint), std::move(executor), std::move(*store), std::move(events),
                                         std::move(anti_loop));
}

asio::awaitable<Result<ChunkManifest>> publish_file(ChunkStore store, stdfs::path space_root, std::string relative_path) {
  auto joined = fs::join_beneath(space_root, relative_path, fs::BeneathOptions{.create_parents = false, .file_leaf = true});
  if (!joined) co_return std::unexpected(joined.error());
  const std::string shown = joined->string();
  auto file = std::make_shared<OpenFd>(::open(joined->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file->fd < 0) co_return fail(shown + ": " + os_error(errno));
  auto chunk = async::run_blocking([file, shown] { return chunk_open_file(file->fd, shown); });
  auto chunked = co_await std::move(chunk);
  if (!chunked) co_return std::unexpected(chunked.error());

  // Each distinct chunk the store lacks is read back and written, a few at a time. The
  // workers run on one strand, so the shared list needs no lock.
  auto shared = std::make_shared<PublishShared>(PublishShared{.file = file, .shown = shown,
                                                               .relative_path = relative_path, .store = store});
  {
    std::set<Hash> seen;
    for (std::size_t i = 0; i < chunked->hashes.size(); ++i)
      if (seen.insert(chunked->hashes[i]).second) shared->order.push_back(i);
  }
  shared->cuts = std::move(chunked->cuts);
  shared->hashes = chunked->hashes;
  if (!shared->order.empty()) {
    const auto executor = co_await asio::this_coro::executor;
    auto strand = asio::make_strand(executor);
    auto [done_tx, done_rx] = async::unbounded<bool>();
    const std::size_t workers = std::min(kStoreWritesInFlight, shared->order.size());
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(strand, store_worker(shared, done_tx), asio::detached);
    for (std::size_t w = 0; w < workers; ++w) {
      auto one = done_rx.recv();
      co_await std::move(one);
    }
    if (shared->error) co_return fail(*shared->error);
  }

  struct stat st {};
  if (::fstat(file->fd, &st) != 0) co_return fail(shown + ": " + os_error(errno));
  if (stamp_of(st) != chunked->stamp) co_return fail(shown + " changed while it was being read; it is offered again later");
  if (Status stored = manager::file_sync::opaque::store_chunk_manifest(space_root, relative_path, chunked->hashes);
      !stored)
    co_return fail("could not record which version of " + relative_path + " was offered: " + stored.error());
  co_return std::move(chunked->hashes);
}

std::shared_ptr<PeerAccess> manager_peer_access(manager::SharedManager manager) {
  return std::make_shared<ManagerPeerAccess>(std::move(manager));
}

Wiring make_wiring(std::shared_ptr<manager::FileSyncHooks> base) {
  if (!base) base = manager::file_sync::make_file_sync_hooks();
  auto hooks = std::make_shared<manager::FileSyncHooks>();
  hooks->walk = base->walk;
  hooks->run = [](manager::FileSyncSession session) -> asio::awaitable<Status> {
    const manager::SpaceSyncManager& m = *session.manager;
    auto transfer = make_chunk_transfer(m.endpoint, m.executor, session.space_folder,
                                        session.event_sink ? session.event_sink : m.event_sink, m.anti_loop);
    return manager::file_sync::run_session(std::move(session), std::move(transfer));
  };
  Wiring w;
  w.file_sync = std::move(hooks);
  w.server = [](manager::SharedManager manager, quic::Connection connection) -> asio::awaitable<void> {
    return [](manager::SharedManager m, quic::Connection c) -> asio::awaitable<void> {
      if (m->space_path.empty()) {
        c.close(0, "no space is served here");
        co_return;
      }
      auto serve = server::serve_peer_connection(m->space_path, std::move(c), manager_peer_access(m));
      co_await std::move(serve);
    }(std::move(manager), std::move(connection));
  };
  return w;
}

void wire(manager::StartOptions& options) {
  Wiring w = make_wiring(options.file_sync);
  options.file_sync = std::move(w.file_sync);
  options.tier2_server = std::move(w.server);
}

}  // namespace tarv::sync::tier2
