#include "sync/manager/space_load.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "crdt/bridge.h"
#include "crdt/persist.h"
#include "platform/async/channel.h"
#include "platform/async/for_each_blocking.h"
#include "platform/fs/beneath.h"
#include "platform/fs/folder.h"
#include "platform/log/log.h"
#include "workspace/file_id_commit.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager {
namespace {

// A listed entry that names a file: folder entries end in "/".
bool is_file_entry(const std::string& relative) { return !relative.empty() && !relative.ends_with('/'); }

// The listed files whose records have no id yet; none when the manifest cannot be read.
std::vector<std::string> files_without_ids(const std::filesystem::path& space, const std::vector<std::string>& paths) {
  if (!std::ranges::any_of(paths, is_file_entry)) return {};  // nothing to look up: the manifest is not read
  auto manifest = workspace::load_manifest_shared(space);
  if (!manifest) return {};
  std::vector<std::string> missing;
  for (const auto& relative : paths) {
    if (!is_file_entry(relative)) continue;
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
asio::awaitable<void> claim_missing_ids(std::filesystem::path space, std::vector<std::string> paths,
                                        std::optional<std::vector<std::string>> without_ids) {
  auto missing_op = async::run_blocking([space, paths = std::move(paths), known = std::move(without_ids)]() mutable {
    // The claims' cycles need `.tarv` to be a real folder; without one each load finds out
    // for itself.
    if (!fs::join_beneath(space, std::string(paths::kTarvDirName) + "/space-manifest.json", {.file_leaf = true}))
      return std::vector<std::string>{};
    return known ? std::move(*known) : files_without_ids(space, paths);
  });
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
    workspace::file_id_commit::queue(
        space, workspace::file_id_commit::Claim{std::move(relative), std::nullopt},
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

// The loads that are refused before any actor starts: of each listed file whose first
// bytes are no UTF-8, the load its actor would make (its place in the manifest, then its
// document), made on the blocking pool, a few slices of files side by side. An actor's
// thread would only be started to be stopped again. Gives the refused paths with their
// loads' errors; a file that needs an id claimed, or whose load does not fail after all
// (it changed meanwhile), is left to its actor.
asio::awaitable<std::unordered_map<std::string, std::string>> refuse_loads_of_no_text(
    std::filesystem::path space, std::vector<std::string> paths) {
  std::unordered_map<std::string, std::string> refused;
  if (paths.empty()) co_return refused;
  auto opening = async::run_blocking([&space] { return fs::Folder::open(space); });
  const auto folder = co_await std::move(opening);
  if (!folder) co_return refused;  // each actor's load finds out for itself
  std::vector<std::optional<std::string>> errors(paths.size());
  auto refuse = [&](std::size_t i) {
    if (!crdt::bridge::head_shows_no_text(*folder, paths[i])) return;
    const std::string path = (space / paths[i]).string();
    auto place = crdt::actor::place_without_claim(path);
    if (!place) return;
    auto loaded = crdt::actor::load_at_place(path, *place);
    if (!loaded) errors[i] = std::move(loaded.error());
  };
  auto refusing = async::for_each_blocking(paths.size(), &refuse);
  co_await std::move(refusing);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (errors[i]) refused.emplace(paths[i], std::move(*errors[i]));
  co_return refused;
}

}  // namespace

asio::awaitable<void> load_files_into_actors(watcher::SharedActorRegistry actors, std::filesystem::path space,
                                             std::vector<std::string> relative_paths,
                                             std::optional<std::vector<std::string>> without_ids) {
  auto claim = claim_missing_ids(space, relative_paths, std::move(without_ids));
  co_await std::move(claim);
  std::vector<std::string> unloaded;
  {
    auto lock = actors->lock();
    auto locked = co_await std::move(lock);
    for (const auto& relative : relative_paths)
      if (is_file_entry(relative) && !watcher::ActorRegistry::sender_of(locked.map(), relative)) unloaded.push_back(relative);
  }
  auto refusing = refuse_loads_of_no_text(space, std::move(unloaded));
  const std::unordered_map<std::string, std::string> refused = co_await std::move(refusing);
  for (const auto& relative : relative_paths)
    if (auto it = refused.find(relative); it != refused.end())
      log::warn("Failed to load file " + relative + ": " + it->second, {{"op", "space_load_file_failed"}});
  // Each file's space root, looked for once per folder (one lstat per folder above it)
  // rather than once per file, and handed to its load.
  auto finding = async::run_blocking([&space, &relative_paths] {
    std::unordered_map<std::string, std::optional<std::filesystem::path>> by_folder;
    for (const auto& relative : relative_paths) {
      const std::filesystem::path full = space / relative;
      auto [it, fresh] = by_folder.try_emplace(full.parent_path().string());
      if (fresh) it->second = crdt::actor::space_root_of(full);
    }
    return by_folder;
  });
  const auto roots = co_await std::move(finding);
  // Actors are started and registered a slice of files per hold of the registry, each with
  // its load already queued, and their answers awaited afterwards: a task and two trips
  // through the registry's lock per file cost more wake-ups than the loads cost work.
  struct Pending {
    std::string relative;
    asio::awaitable<Result<crdt::Bytes>> loaded;
  };
  std::vector<Pending> pending;
  for (std::size_t from = 0; from < relative_paths.size(); from += kLoadsPerLock) {
    auto lock = actors->lock();
    auto locked = co_await std::move(lock);
    for (std::size_t i = from; i < std::min(relative_paths.size(), from + kLoadsPerLock); ++i) {
      const std::string& relative = relative_paths[i];
      if (!is_file_entry(relative) || refused.contains(relative)) continue;
      if (watcher::ActorRegistry::sender_of(locked.map(), relative)) continue;  // loaded already
      watcher::CrdtActorHandle handle = watcher::CrdtActorHandle::spawn_paused();  // starts with its load queued
      crdt::actor::ActorClient client(handle.sender(), std::nullopt, crdt::actor::Wording::Load);
      const std::filesystem::path full = space / relative;
      const auto root = roots.find(full.parent_path().string());
      pending.push_back(Pending{relative, client.load_file(full.string(), std::nullopt, false,
                                                           root == roots.end() ? std::nullopt : root->second)});
      handle.start();
      (void)watcher::ActorRegistry::insert(locked.map(), relative, std::move(handle));
    }
  }
  std::vector<std::string> failed;
  for (auto& p : pending) {
    Result<crdt::Bytes> loaded = co_await std::move(p.loaded);
    if (loaded) continue;
    log::warn("Failed to load file " + p.relative + ": " + loaded.error(), {{"op", "space_load_file_failed"}});
    failed.push_back(std::move(p.relative));
  }
  if (failed.empty()) co_return;
  // A failed load leaves no actor behind.
  std::vector<watcher::CrdtActorHandle> stopping;
  {
    auto lock = actors->lock();
    auto locked = co_await std::move(lock);
    for (const auto& relative : failed)
      if (auto ours = watcher::ActorRegistry::take(locked.map(), relative)) stopping.push_back(std::move(*ours));
  }
  // Every actor is told to stop before the first is waited for.
  std::vector<asio::awaitable<void>> stopped;
  for (auto& handle : stopping) stopped.push_back(handle.stop());
  for (auto& stop : stopped) co_await std::move(stop);
}

asio::awaitable<void> load_space_files(std::shared_ptr<FileSyncHooks> hooks, watcher::SharedActorRegistry actors,
                                       std::filesystem::path space) {
  auto walk = hooks->list ? hooks->list(space) : hooks->walk(space);
  auto entries = co_await std::move(walk);
  if (!entries) co_return;
  // The listing gave each file the id the manifest records: those without one are known
  // without reading the manifest again.
  std::vector<std::string> paths, without_ids;
  paths.reserve(entries->size());
  for (auto& entry : *entries) {
    if (is_file_entry(entry.relative_path) && (!entry.file_id || entry.file_id->empty()))
      without_ids.push_back(entry.relative_path);
    paths.push_back(std::move(entry.relative_path));
  }
  auto load = load_files_into_actors(std::move(actors), std::move(space), std::move(paths), std::move(without_ids));
  co_await std::move(load);
}

}  // namespace tarv::sync::manager
