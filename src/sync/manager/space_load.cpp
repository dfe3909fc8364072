#include "sync/manager/space_load.h"

#include <asio/co_spawn.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/channel.h"
#include "platform/fs/beneath.h"
#include "platform/log/log.h"
#include "workspace/file_id_commit.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager {
namespace {

// The listed files whose records have no id yet; none when the manifest cannot be read or
// `.tarv` is no real folder (each load then finds out for itself).
std::vector<std::string> files_without_ids(const std::filesystem::path& space, const std::vector<std::string>& paths) {
  if (!fs::join_beneath(space, std::string(kTarvDirName) + "/space-manifest.json", {.file_leaf = true})) return {};
  auto manifest = load_manifest_shared(space);
  if (!manifest) return {};
  std::vector<std::string> missing;
  for (const auto& relative : paths) {
    if (relative.empty() || relative.ends_with('/')) continue;
    if (*manifest) {
      auto it = (**manifest).files.find(relative);
      if (it != (**manifest).files.end() && !it->second.crdt_id.empty()) continue;
    }
    missing.push_back(relative);
  }
  return missing;
}

// Claims the ids of the files that have none, all queued at once, so that they share one
// or two manifest cycles (a load claiming its own id as it runs would meet the others'
// claims only now and then, and each cycle rewrites the whole manifest). Each file's load
// then finds its id recorded, in a record that holds the id alone, as its own claim would
// have left it. Failures are left to the loads, which claim again.
asio::awaitable<void> claim_missing_ids(std::filesystem::path space, std::vector<std::string> paths) {
  auto missing_op = async::run_blocking([space, paths = std::move(paths)] { return files_without_ids(space, paths); });
  std::vector<std::string> missing = co_await std::move(missing_op);
  if (missing.empty()) co_return;
  struct Waiting {
    std::mutex mu;
    std::size_t left = 0;
    std::optional<async::OneShotSender<bool>> all_done;
  };
  auto [done_tx, done_rx] = async::oneshot<bool>();
  auto waiting = std::make_shared<Waiting>();
  waiting->left = missing.size();
  waiting->all_done.emplace(std::move(done_tx));
  asio::thread_pool& pool = async::default_blocking_pool();
  for (auto& relative : missing) {
    file_id_commit::queue(
        space, file_id_commit::Claim{std::move(relative), std::nullopt},
        [waiting](Result<std::string>) {
          std::lock_guard lock(waiting->mu);
          if (--waiting->left == 0 && waiting->all_done) {
            waiting->all_done->send(true);
            waiting->all_done.reset();
          }
        },
        [&pool](std::function<void()> work) { asio::post(pool, std::move(work)); });
  }
  auto wait = done_rx.recv();
  (void)co_await std::move(wait);
}

}  // namespace

asio::awaitable<void> load_files_into_actors(SharedActorRegistry actors, std::filesystem::path space,
                                             std::vector<std::string> relative_paths, asio::any_io_executor executor) {
  struct Work {
    std::vector<std::string> paths;
    std::atomic<std::size_t> next{0};
  };
  auto claim = claim_missing_ids(space, relative_paths);
  co_await std::move(claim);
  auto work = std::make_shared<Work>();
  work->paths = std::move(relative_paths);
  auto [sender, done] = async::unbounded<bool>();
  std::optional<async::UnboundedSender<bool>> done_sender(std::move(sender));
  const std::size_t workers = std::min(kLoadsInFlight, std::max<std::size_t>(work->paths.size(), 1));
  for (std::size_t w = 0; w < workers; ++w) {
    asio::co_spawn(
        executor,
        [](std::shared_ptr<Work> work, SharedActorRegistry actors, std::filesystem::path space,
           async::UnboundedSender<bool> done) -> asio::awaitable<void> {
          for (std::size_t i = work->next++; i < work->paths.size(); i = work->next++) {
            const std::string& relative = work->paths[i];
            if (relative.empty() || relative.ends_with('/')) continue;
            const std::string full = (space / relative).string();
            auto spawn = spawn_crdt_actor(std::nullopt, *actors, relative, full);
            auto spawned = co_await std::move(spawn);
            if (!spawned) log::warn("Failed to load file " + relative + ": " + spawned.error());
          }
          done.send(true);
        }(work, actors, space, *done_sender),
        // A worker that ends by an exception still counts as done: its sender goes with it.
        [](std::exception_ptr) {});
  }
  done_sender.reset();
  // Every worker reports once, or drops its sender; the receive ends when all are gone.
  for (std::size_t w = 0; w < workers; ++w) {
    auto next = done.recv();
    if (!co_await std::move(next)) break;
  }
}

asio::awaitable<void> load_space_files(std::shared_ptr<FileSyncHooks> hooks, SharedActorRegistry actors,
                                       std::filesystem::path space, asio::any_io_executor executor) {
  auto walk = hooks->list ? hooks->list(space) : hooks->walk(space);
  auto entries = co_await std::move(walk);
  if (!entries) co_return;
  std::vector<std::string> paths;
  paths.reserve(entries->size());
  for (auto& entry : *entries) paths.push_back(std::move(entry.relative_path));
  auto load = load_files_into_actors(std::move(actors), std::move(space), std::move(paths), std::move(executor));
  co_await std::move(load);
}

}  // namespace tarv::sync::manager
