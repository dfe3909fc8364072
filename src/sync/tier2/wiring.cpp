#include "sync/tier2/wiring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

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

// The cut points and hashes of the open file, read through a read-only map.
Result<Chunked> chunk_open_file(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shown + ": " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail(shown + " is not a regular file");
  Chunked out;
  out.stamp = stamp_of(st);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return out;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(shown + ": " + os_error(errno));
  ::madvise(map, size, MADV_SEQUENTIAL);
  const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(map), size);
  cdc::Chunker chunker(bytes, storage::chunk_sizes_for(size));
  cdc::Cut cut;
  while (chunker.next(cut)) {
    out.cuts.push_back(cut);
    out.hashes.push_back(hash::blake3(bytes.subspan(cut.offset, cut.length)));
  }
  ::munmap(map, size);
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

  // Chunks are read back in batches of about 8 MiB, off the runtime's threads, and each one
  // the store lacks is written; a chunk that repeats is looked at once.
  constexpr std::size_t kBatchBytes = 8u << 20;
  std::set<Hash> seen;
  for (std::size_t i = 0; i < chunked->cuts.size();) {
    std::vector<std::size_t> wanted;
    std::size_t bytes = 0;
    for (; i < chunked->cuts.size() && bytes < kBatchBytes; ++i) {
      if (!seen.insert(chunked->hashes[i]).second) continue;
      auto there = store.exists(chunked->hashes[i]);
      auto found = co_await std::move(there);
      if (found && *found) continue;
      wanted.push_back(i);
      bytes += chunked->cuts[i].length;
    }
    if (wanted.empty()) continue;
    auto read = async::run_blocking([file, shown, cuts = chunked->cuts, wanted]() -> Result<std::vector<Bytes>> {
      std::vector<Bytes> out;
      for (std::size_t k : wanted) {
        auto piece = read_range(file->fd, cuts[k].offset, cuts[k].length, shown);
        if (!piece) return std::unexpected(piece.error());
        out.push_back(std::move(*piece));
      }
      return out;
    });
    auto pieces = co_await std::move(read);
    if (!pieces) co_return std::unexpected(pieces.error());
    for (std::size_t k = 0; k < wanted.size(); ++k) {
      auto write = store.write(chunked->hashes[wanted[k]], std::move((*pieces)[k]));
      if (Status written = co_await std::move(write); !written)
        co_return fail("could not store a piece of " + relative_path + ": " + written.error());
    }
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
