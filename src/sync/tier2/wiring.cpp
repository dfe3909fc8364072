#include "sync/tier2/wiring.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "paths/unicode_text.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "protocol/frame.h"
#include "protocol/message.h"
#include "sync/manager/file_sync/file_sync.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/state.h"
#include "sync/tier2/client.h"
#include "watcher/delta_key.h"
#include "watcher/local_delta.h"
#include "workspace/chunk_manifest.h"
#include "workspace/ignore.h"
#include "workspace/scan.h"

namespace tarv::sync::tier2 {
namespace {

namespace stdfs = std::filesystem;

class ChunkTransfer final : public manager::file_sync::OpaquePuller {
 public:
  ChunkTransfer(quic::Endpoint endpoint, asio::any_io_executor executor, ChunkStore store,
                std::shared_ptr<workspace::EventSink> events, std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop,
                watcher::LocalChangeSender broadcast, watcher::SharedReplayRing ring)
      : endpoint_(std::move(endpoint)),
        executor_(std::move(executor)),
        store_(std::move(store)),
        events_(std::move(events)),
        anti_loop_(std::move(anti_loop)),
        broadcast_(std::move(broadcast)),
        ring_(std::move(ring)) {}

  void pull_opaque_file(const quic::EndpointId& peer, std::string space_id, stdfs::path space_root,
                        std::string relative_path, std::vector<protocol::Hash> chunk_hashes,
                        std::function<void(std::uint64_t)> landing_failed) override {
    // The version put in place goes back to every peer as this device's own announcement:
    // the peer that offered it records it as shared, and any other takes it from here.
    auto landed = [broadcast = broadcast_, ring = ring_, space_id, relative_path](const ChunkManifest& version) mutable {
      if (!ring) return;
      protocol::Bytes body = protocol::SyncMessage(protocol::SyncMessage::SyncOpaqueUpdate{relative_path, version})
                                 .encode(space_id);
      (void)watcher::local_changes::record_and_send(
          broadcast, *ring,
          watcher::LocalDelta{watcher::DeltaKey{watcher::DeltaKey::Kind::OpaqueUpdate, relative_path}.text(), std::move(body),
                              std::nullopt, std::nullopt});
    };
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
                                            .landing_failed = std::move(landing_failed),
                                            .landed = std::move(landed),
                                        });
  }

  asio::awaitable<Result<std::vector<protocol::Hash>>> publish_opaque_file(stdfs::path space_root,
                                                                           std::string relative_path,
                                                                           bool record) override {
    auto op = publish_file(store_, std::move(space_root), std::move(relative_path), record);
    co_return co_await std::move(op);
  }

  Status record_sent_whole(const stdfs::path& space_root, std::string_view relative_path,
                           std::span<const std::uint8_t> bytes) override {
    return workspace::chunk_manifest::write(space_root, relative_path, storage::chunk_bytes(bytes));
  }

 private:
  quic::Endpoint endpoint_;
  asio::any_io_executor executor_;
  ChunkStore store_;
  std::shared_ptr<workspace::EventSink> events_;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop_;
  watcher::LocalChangeSender broadcast_;
  watcher::SharedReplayRing ring_;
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
  // The members recorded in the served space's `workspace.json`, read off the runtime.
  asio::awaitable<bool> member(std::string endpoint_id) override {
    auto read = async::run_blocking([space = manager_->space_path, id = std::move(endpoint_id)] {
      return manager::helpers::space_member_ids(space).contains(id);
    });
    co_return co_await std::move(read);
  }

 private:
  manager::SharedManager manager_;
};

}  // namespace

std::shared_ptr<manager::file_sync::OpaquePuller> make_chunk_transfer(quic::Endpoint endpoint,
                                                                      asio::any_io_executor executor,
                                                                      const stdfs::path& space_root,
                                                                      std::shared_ptr<workspace::EventSink> events,
                                                                      std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop,
                                                                      watcher::LocalChangeSender broadcast,
                                                                      watcher::SharedReplayRing ring) {
  auto store = storage::operator_from_env(space_root);
  if (!store) {
    log::error("[Tier2] files kept whole are not moved in this session: " + store.error(),
               {{"op", "tier2_store_unavailable"}});
    return nullptr;
  }
  return std::make_shared<ChunkTransfer>(std::move(endpoint), std::move(executor), std::move(*store), std::move(events),
                                         std::move(anti_loop), std::move(broadcast), std::move(ring));
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Appends the files below `folder` (its path relative to the root is `relative`) that go as
// chunks, with their sizes: listed and stat'ed without following links, never read.
void list_kept_whole(const stdfs::path& folder, const std::string& relative, const workspace::IgnoreRules& rules,
                     std::vector<protocol::FileManifestEntry>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return;  // the walk reports a folder it cannot read
  for (const dirent* item = ::readdir(dir.get()); item; item = ::readdir(dir.get())) {
    const std::string name = paths::unicode::to_utf8_lossy(item->d_name);
    if (name.starts_with('.')) continue;  // ".", "..", and hidden entries with all below them
    const std::string child = relative.empty() ? name : relative + "/" + name;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      list_kept_whole(folder / item->d_name, child, rules, out);
    } else if (S_ISREG(st.st_mode) && protocol::kept_whole_by_size(static_cast<std::uint64_t>(st.st_size), child.size()) &&
               !rules.is_ignored(child, false)) {
      out.push_back(protocol::FileManifestEntry{child, {}, static_cast<std::uint64_t>(st.st_size), {}, std::nullopt});
    }
  }
}

asio::awaitable<void> run_publish_at_sight(asio::any_io_executor executor, stdfs::path space_root) {
  try {
    auto listing = async::run_blocking([root = space_root] {
      std::vector<protocol::FileManifestEntry> found;
      list_kept_whole(root, "", workspace::IgnoreRules::load(root), found);
      return found;
    });
    const auto found = co_await std::move(listing);
    publish_kept_whole_early(executor, space_root, found);
    // Side by side with the readings into the store, the files' hashes in both forms, which
    // the watcher's first pass and the walk ask for: they then take them from memory, or wait
    // for this read instead of making one of their own.
    auto hashing = async::run_blocking([root = space_root, found] {
      for (const auto& e : found) (void)tarv::workspace::scan::hash_whole_file(root / e.relative_path, true);
      return found.size();
    });
    (void)co_await std::move(hashing);
  } catch (const std::exception& e) {
    // Nothing is lost: the session's own publish reads the file.
    log::debug(std::string("[Tier2] could not list the space ahead of its walk: ") + e.what(),
               {{"op", "tier2_publish_at_sight_failed"}, {"space", space_root}});
  }
}

// Whether this is the process's first walk of the space: only that one lists it ahead of
// the walk. Any later walk finds what the first found already going into the store (or
// there), and publishes what came since once it is done; listing the space again would
// only repeat the walk's own work.
bool first_walk_of(const stdfs::path& space_root) {
  static std::mutex mu;
  static std::set<stdfs::path> walked;
  std::lock_guard lock(mu);
  return walked.insert(space_root.lexically_normal()).second;
}

}  // namespace

void publish_kept_whole_at_sight(asio::any_io_executor executor, stdfs::path space_root) {
  if (space_root.empty()) return;
  auto run = run_publish_at_sight(executor, std::move(space_root));
  asio::co_spawn(executor, std::move(run), asio::detached);
}

std::shared_ptr<PeerAccess> manager_peer_access(manager::SharedManager manager) {
  return std::make_shared<ManagerPeerAccess>(std::move(manager));
}

namespace {

// `walk`, with the files that go as chunks starting into the store as soon as a listing
// finds them (on the process's first walk of the space), while the walk looks at the space
// and the session's handshakes run; the publish after the file handshake takes what is
// done. The walk's own findings follow, for a file that came meanwhile.
manager::FileSyncHooks::Walk publishing_ahead(manager::FileSyncHooks::Walk walk) {
  return [walk = std::move(walk)](stdfs::path root) -> asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> {
    return [](manager::FileSyncHooks::Walk w,
              stdfs::path r) -> asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> {
      if (first_walk_of(r)) publish_kept_whole_at_sight(co_await asio::this_coro::executor, r);
      auto op = w(r);
      auto entries = co_await std::move(op);
      if (entries) publish_kept_whole_early(co_await asio::this_coro::executor, r, *entries);
      co_return entries;
    }(walk, std::move(root));
  };
}

}  // namespace

Wiring make_wiring(std::shared_ptr<manager::FileSyncHooks> base) {
  if (!base) base = manager::file_sync::make_file_sync_hooks();
  auto hooks = std::make_shared<manager::FileSyncHooks>();
  hooks->walk = publishing_ahead(base->walk);
  if (base->list) hooks->list = publishing_ahead(base->list);
  hooks->run = [](manager::FileSyncSession session) -> asio::awaitable<Status> {
    const manager::SpaceSyncManager& m = *session.manager;
    auto transfer = make_chunk_transfer(m.endpoint, m.executor, session.space_folder,
                                        session.event_sink ? session.event_sink : m.event_sink, m.anti_loop,
                                        m.local_changes, m.replay_ring);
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
