#include "watcher/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "platform/log/log.h"
#include "trash/retention.h"
#include "trash/trash.h"

namespace tarv::watcher::engine {
namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

workspace::SpaceManifest empty_manifest(std::string space_id) {
  workspace::SpaceManifest m;
  m.space_id = std::move(space_id);
  return m;
}

// The path below the root, or none when it is not below it.
std::optional<fs::path> relative_to(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (p.size() <= r.size() + 1 || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return std::nullopt;
  return fs::path(p.substr(r.size() + 1));
}

// Blocking work for the pool; kept out of the coroutines so that no temporary with a
// destructor sits inside a co_await expression (g++ 12 destroys such temporaries twice).
std::size_t purge_past_retention_now(const fs::path& root) {
  const trash::Retention r = trash::current_retention();
  return trash::purge_past_retention(root, r.max_bytes, r.max_age_days).size();
}

asio::awaitable<void> open_space(EngineState& s) {
  if (auto st = workspace::ensure_states_dir(s.space_root); !st)
    log::error("Failed to create .tarv/states for " + s.space_id + ": " + st.error(),
               {{"op", "watcher_states_folder_failed"}});
  std::size_t count = 0;
  try {
    std::function<std::size_t()> job = [root = s.space_root] { return purge_past_retention_now(root); };
    auto op = async::run_blocking(std::move(job));
    count = co_await std::move(op);
  } catch (...) {
    // Retention is tried again the next time the space is opened.
  }
  if (count > 0)
    log::info("[TRASH] deleted for good on opening the space, past retention",
              {{"op", "trash_retention"}, {"count", count}});
}

asio::awaitable<void> announce_rename(EngineState& s, const fs::path& rel_from, const fs::path& rel_to) {
  log::debug("announcing rename ahead of the settle window: " + quoted(rel_from) + " -> " + quoted(rel_to),
             {{"op", "watcher_rename_announced_early"}});
  auto send = s.events.send(WorkspaceEvent::Renamed{rel_from, rel_to});
  // Announced once: the pass that follows must not pair the same rename again, even when the
  // announcement has not reached the stored manifest by then (a busy event loop).
  if (co_await std::move(send)) s.memory.announced_renames.emplace_back(rel_from.string(), rel_to.string());
}

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// One rename of a settled burst, relative to the root, with the recorded files below its
// old path (a folder's, should it be one).
struct SettledRename {
  fs::path from, to;
  std::vector<std::string> recorded_below;
};

using Announced = std::vector<std::pair<fs::path, fs::path>>;

// Blocking (a few stats per rename). The renames of the burst that just settled, in the
// order they happened, as they are to be announced:
// - one whose old path stands again as a file (an editor that saves by moving the file to
//   a backup name and writing a new one) is no rename: the path keeps its record and the
//   pass sees an edit of it, and the backup, if it is still there, a file of its own; a
//   path that a later rename of the burst filled again is no such return;
// - a folder's is one rename per recorded file below it that stands at its new place and
//   no longer at its old one, so that an edit made to it at once still finds its record
//   (pairing by content would take it for a new file).
Announced settle_renames(const fs::path& root, const std::vector<SettledRename>& renames) {
  Announced out;
  for (std::size_t i = 0; i < renames.size(); ++i) {
    const SettledRename& r = renames[i];
    std::error_code ec;
    const auto st = fs::symlink_status(root / r.to, ec);
    if (fs::is_directory(st)) {
      if (fs::exists(fs::symlink_status(root / r.from, ec))) continue;
      const std::size_t cut = r.from.native().size() + 1;
      for (const auto& below : r.recorded_below) {
        const fs::path to = r.to / below.substr(cut);
        if (regular_file_at(root / to) && !regular_file_at(root / below)) out.emplace_back(below, to);
      }
      continue;
    }
    if (!fs::is_regular_file(st)) {
      log::debug("not a file, leaving it to the reconcile pass: " + quoted(root / r.to),
                 {{"op", "watcher_left_to_reconcile"}});
      continue;
    }
    const bool refilled = std::any_of(renames.begin() + static_cast<std::ptrdiff_t>(i) + 1, renames.end(),
                                      [&](const SettledRename& later) { return later.to == r.from; });
    if (regular_file_at(root / r.from) && !refilled) {
      log::debug("[WATCHER] saved in place by rename; the file keeps its record",
                 {{"op", "saved_by_rename"}, {"path", r.from.string()}, {"backup", r.to.string()}});
      continue;
    }
    out.emplace_back(r.from, r.to);
  }
  return out;
}

asio::awaitable<void> announce_settled_renames(EngineState& s) {
  std::vector<SettledRename> renames;
  for (const auto& [from, to] : std::exchange(s.pending_renames, {})) {
    auto rel_from = relative_to(s.space_root, from);
    auto rel_to = relative_to(s.space_root, to);
    if (!rel_from || !rel_to) continue;
    SettledRename r{*rel_from, *rel_to, {}};
    const std::string prefix = rel_from->string() + "/";
    for (auto it = s.manifest.files.lower_bound(prefix); it != s.manifest.files.end() && it->first.starts_with(prefix); ++it)
      r.recorded_below.push_back(it->first);
    renames.push_back(std::move(r));
  }
  if (renames.empty()) co_return;
  Announced announced;
  try {
    std::function<Announced()> job = [root = s.space_root, renames = std::move(renames)] {
      return settle_renames(root, renames);
    };
    auto op = async::run_blocking(std::move(job));
    announced = co_await std::move(op);
  } catch (...) {
    // The pass pairs what it can by content.
  }
  for (const auto& [from, to] : announced) co_await announce_rename(s, from, to);
}

asio::awaitable<void> handle(EngineState& s, const WatcherEvent& event) {
  if (std::holds_alternative<WatcherEvent::Changed>(event.variant)) {
    s.needs_reconcile = true;
  } else if (std::holds_alternative<WatcherEvent::TrashChanged>(event.variant)) {
    s.trash_changed = true;
  } else if (const auto* r = std::get_if<WatcherEvent::Renamed>(&event.variant)) {
    s.needs_reconcile = true;
    if (s.pending_renames.size() < kPendingRenamesKept) s.pending_renames.emplace_back(r->from, r->to);
  }
  co_return;
}

struct PassOutcome {
  std::expected<std::vector<WorkspaceEvent>, workspace::ManifestUnreadable> result;
  workspace::SpaceManifest manifest;
  reconciler::ReconcileMemory memory;
};

struct PassJob {
  fs::path root;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  workspace::SpaceManifest manifest;
  reconciler::ReconcileMemory memory;
  PassOutcome run() {
    auto result = reconciler::reconcile_space(root, manifest, anti_loop.get(), memory);
    return PassOutcome{std::move(result), std::move(manifest), std::move(memory)};
  }
};

asio::awaitable<void> run_pass(EngineState& s) {
  log::debug("FS settled, reconciling space: " + s.space_id, {{"op", "watcher_settled_reconciling"}});
  workspace::SpaceManifest manifest = std::exchange(s.manifest, workspace::SpaceManifest{});
  reconciler::ReconcileMemory memory = std::exchange(s.memory, reconciler::ReconcileMemory{});
  std::optional<PassOutcome> outcome;
  std::string fault;
  try {
    auto job = std::make_shared<PassJob>(PassJob{s.space_root, s.anti_loop, std::move(manifest), std::move(memory)});
    std::function<PassOutcome()> run = [job] { return job->run(); };
    auto op = async::run_blocking(std::move(run));
    outcome = co_await std::move(op);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown failure";
  }
  if (s.first_pass) {
    s.first_pass->send(true);
    s.first_pass.reset();
  }
  if (!outcome) {
    log::error("[RECONCILE] skipping this pass: " + fault, {{"op", "reconcile_panicked"}, {"space_id", s.space_id}});
    s.manifest = empty_manifest(s.space_id);
    co_return;
  }
  s.manifest = std::move(outcome->manifest);
  s.memory = std::move(outcome->memory);
  if (!outcome->result) {
    log::error("[RECONCILE] skipping this pass: " + outcome->result.error().into_io_error(),
               {{"op", "reconcile_skipped"}, {"space_id", s.space_id}});
    co_return;
  }
  auto& events = *outcome->result;
  log::info(fmt::format("[SYNC-INVESTIGATION] Watcher generated {} events after reconcile", events.size()),
            {{"op", "watcher_reconcile_events"}});
  for (auto& e : events) {
    auto send = s.events.send(std::move(e));
    if (!co_await std::move(send)) log::error("Failed to broadcast workspace event: channel closed",
                                              {{"op", "watcher_event_broadcast_closed"}});
  }
}

}  // namespace

asio::awaitable<void> watch_loop(EngineState s) {
  const auto window = std::chrono::duration_cast<std::chrono::steady_clock::duration>(s.settle_window);
  co_await open_space(s);
  for (;;) {
    s.needs_reconcile = s.trash_changed = false;
    auto first_op = s.watcher_events.recv();
    auto first = co_await std::move(first_op);
    if (!first) co_return;
    co_await handle(s, *first);
    for (;;) {
      auto timed = s.watcher_events.recv_for(window);
      auto next = co_await std::move(timed);
      if (next) {
        if (!*next) co_return;  // closed while settling: no pass for what was seen
        co_await handle(s, **next);
        continue;
      }
      if (s.trash_changed) {
        auto send = s.events.send(WorkspaceEvent::TrashChanged{});
        (void)co_await std::move(send);
      }
      if (s.needs_reconcile) {
        co_await announce_settled_renames(s);
        co_await run_pass(s);
      }
      break;
    }
  }
}

Result<WatcherHandle> start(const asio::any_io_executor& executor, const fs::path& given_root, std::string space_id,
                            WorkspaceEventSender events, std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop,
                            std::optional<async::WatchSender<bool>> first_pass, EngineOptions options) {
  // Notifications name paths under the root in this form; relative paths are cut from it.
  std::error_code ec;
  fs::path space_root = fs::absolute(given_root, ec).lexically_normal();
  if (!space_root.has_filename()) space_root = space_root.parent_path();
  auto [tx, rx] = async::bounded<WatcherEvent>(kWatcherEventSlots);
  (void)tx.try_send(WatcherEvent::Changed{});  // the first pass, when the space opens
  auto watcher = fsnotify::Watcher::create(NotificationCallback(tx));
  if (!watcher) return fail(watcher.error());
  // Everything inside `.tarv` but its trash gives nothing (translate_event), so those
  // folders are not watched at all: the sidecars written for every new file, for one,
  // then wake no thread. `.tarv` itself stays watched, so that a trash made later is.
  (*watcher)->skip_folders(is_silent_folder);
  if (auto st = (*watcher)->watch_recursive(space_root); !st) return fail(st.error());

  EngineState state{space_root,
                    space_id,
                    std::move(rx),
                    std::move(events),
                    std::move(anti_loop),
                    std::move(first_pass),
                    empty_manifest(space_id),
                    {},
                    options.settle_window};
  asio::co_spawn(executor, watch_loop(std::move(state)), asio::detached);
  return WatcherHandle(std::move(*watcher));
}

}  // namespace tarv::watcher::engine
