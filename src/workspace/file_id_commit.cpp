/*
 * Batches identity claims per space. queue puts a claim in its space's Group and starts a drain
 * only when none is active; drain takes the whole pending list, cycle assigns the ids inside one
 * manifest change, and the callbacks then get their results. Group::mu is not held during a cycle
 * or a callback, so claims that arrive meanwhile form the next batch.
 */
#include "workspace/file_id_commit.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "workspace/file_ids.h"
#include "workspace/manifest.h"

namespace tarv::workspace::file_id_commit {
namespace {

struct Waiting {
  Claim claim;
  Done done;
};

// The claims of one space that wait for its next cycle.
struct Group {
  std::mutex mu;
  std::vector<Waiting> pending;
  bool cycling = false;  // a drain is running or has been handed to run_cycle
};

std::shared_ptr<Group> group_of(const std::filesystem::path& root) {
  static std::mutex mu;
  // Never deleted, so threads still running at process exit do not meet a destroyed map.
  static auto* groups = new std::map<std::string, std::shared_ptr<Group>>();
  std::lock_guard lock(mu);
  auto& group = (*groups)[root.lexically_normal().string()];
  if (!group) group = std::make_shared<Group>();
  return group;
}

// One writers' cycle for the whole batch, in arrival order.
std::vector<Result<std::string>> cycle(const std::filesystem::path& root, const std::vector<Waiting>& batch) {
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  auto done = modify_manifest(root, "", [&](SpaceManifest& manifest) -> Status {
    for (const Waiting& w : batch) {
      FileMeta& meta = manifest.files[w.claim.relative_path];
      // Two claims for one path in a batch get the same id: the second finds the one just set by
      // the first.
      if (meta.crdt_id.empty())
        meta.crdt_id = w.claim.given_id ? *w.claim.given_id : id_allocator::next_file_id(root);
      ids.push_back(meta.crdt_id);
    }
    return {};
  });
  std::vector<Result<std::string>> results;
  results.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (done)
      results.emplace_back(std::move(ids[i]));
    else
      results.emplace_back(std::unexpected(done.error()));
  }
  return results;
}

void drain(const std::filesystem::path& root, const std::shared_ptr<Group>& group) {
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(group->mu);
      if (group->pending.empty()) {
        // Cleared under the same lock as the empty check. Otherwise a claim queued in between
        // would see a running drain and wait with nobody to serve it.
        group->cycling = false;
        return;
      }
      batch.swap(group->pending);
    }
    auto results = cycle(root, batch);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].done(std::move(results[i]));
  }
}

}  // namespace

void queue(const std::filesystem::path& space_root, Claim claim, Done done, const RunCycle& run_cycle) {
  // A peer's id becomes a sidecar name: only the id grammar gets that far.
  if (claim.given_id) {
    if (auto checked = check_file_id(*claim.given_id); !checked) return done(std::unexpected(checked.error()));
  }
  auto group = group_of(space_root);
  bool start = false;
  {
    std::lock_guard lock(group->mu);
    group->pending.push_back(Waiting{std::move(claim), std::move(done)});
    start = !std::exchange(group->cycling, true);
  }
  // Called after the lock is released, because run_cycle may do the work inline and drain takes
  // that lock again.
  if (start) run_cycle([root = space_root, group] { drain(root, group); });
}

// Must not be called from a Done callback of the same space: it would wait for the drain that is
// running that callback.
Result<std::string> claim(const std::filesystem::path& space_root, Claim claim) {
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  queue(
      space_root, std::move(claim), [answer](Result<std::string> id) { answer->set_value(std::move(id)); },
      [](std::function<void()> work) { work(); });
  return future.get();
}

}  // namespace tarv::workspace::file_id_commit
