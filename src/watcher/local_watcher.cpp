#include "watcher/local_watcher.h"

#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "paths/unicode_text.h"
#include "platform/async/for_each_blocking.h"
#include "platform/async/runtime.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "protocol/frame.h"
#include "workspace/chunk_manifest.h"
#include "workspace/ignore.h"

namespace tarv::watcher::local_watcher {
namespace stdfs = std::filesystem;
using watcher::WorkspaceEvent;

namespace {

std::string text_of(const stdfs::path& p) { return paths::unicode::to_utf8_lossy(p.native()); }

bool own_write(const LocalWatcherContext& ctx, const std::string& relative) {
  return ctx.anti_loop->take_if_own_write(ctx.full_path(relative).string());
}

// A run of creations taken together is at most this long. A run announces two items per
// file in one go, and the local-change broadcast keeps the last 256 for its slowest
// receiver: a run fills at most half of it, and the next run's loads give the receivers
// time to catch up.
constexpr std::size_t kCreationRun = kLocalChangeSlots / 4;

bool ignored_by(const workspace::IgnoreRules& rules, const stdfs::path& space_root, std::string_view relative_path);

// The three gates; true when the event goes on to its handler. `rules`, when given, are
// the ignore rules already read for this event's run.
bool passes_gates(const LocalWatcherContext& ctx, const std::string& path, const char* accepted,
                  const workspace::IgnoreRules* rules = nullptr) {
  if (rules ? ignored_by(*rules, ctx.space_root, path) : is_ignored(ctx.space_root, path)) {
    log::debug("[WATCHER] ignored by .tarvignore: " + path, {{"op", "watcher_event_ignored"}});
    return false;
  }
  if (own_write(ctx, path)) {
    log::debug("[WATCHER] suppressed (anti-loop): " + path, {{"op", "watcher_event_own_write"}});
    return false;
  }
  log::info(std::string(accepted) + path, {{"op", "watcher_event_accepted"}});
  return true;
}

// Whether a file goes whole, as chunks, and never gets a CRDT actor: it is too large for
// one message, it is on record as kept whole, or it is not UTF-8 text. Blocking.
bool kept_whole_on_disk(const LocalWatcherContext& ctx, const std::string& path) {
  struct stat st {};
  if (::lstat(ctx.full_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto bytes = static_cast<std::uint64_t>(st.st_size);
  bool whole = protocol::kept_whole_by_size(bytes, path.size()) || workspace::chunk_manifest::read(ctx.space_root, path).has_value();
  if (!whole) {
    auto content = tarv::fs::read_whole_file(ctx.full_path(path));
    whole = content && !paths::unicode::is_valid_utf8(*content);
  }
  if (whole)
    log::debug("[WATCHER] " + path + " is kept whole and goes as chunks; it gets no text document",
               {{"op", "watcher_kept_whole"}, {"path", path}, {"bytes", bytes}});
  return whole;
}

asio::awaitable<bool> kept_whole(const LocalWatcherContext& ctx, const std::string& path) {
  auto check = async::run_blocking([&ctx, &path] { return kept_whole_on_disk(ctx, path); });
  co_return co_await std::move(check);
}

void report_created(const std::string& path, const Status& done) {
  if (done)
    log::debug("[WATCHER] file-created broadcast sent: " + path, {{"op", "watcher_created_sent"}});
  else
    log::warn("[WATCHER] file created handling failed for " + path + ": " + done.error(),
              {{"op", "watcher_created_failed"}});
}

asio::awaitable<void> created(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file created: ")) co_return;
  auto whole = kept_whole(ctx, path);
  if (co_await std::move(whole)) {
    local_changes::announce_kept_whole(ctx, path, true, std::nullopt);
    co_return;
  }
  auto op = local_changes::handle_file_created(ctx, path, std::nullopt);
  auto done = co_await std::move(op);
  report_created(path, done);
}

// Creations that arrived together: one read of the ignore rules, and the files' actors
// load side by side; each file is announced as created() would, in arrival order.
asio::awaitable<void> created_together(const LocalWatcherContext& ctx, std::vector<std::string> paths,
                                       std::shared_ptr<local_changes::AnnouncementPacer> pacer) {
  const workspace::IgnoreRules rules = workspace::IgnoreRules::load(ctx.space_root);
  std::vector<std::string> passed;
  passed.reserve(paths.size());
  for (auto& path : paths)
    if (passes_gates(ctx, path, "[WATCHER] file created: ", &rules)) passed.push_back(std::move(path));
  // Checked side by side on the blocking pool, not one trip to it per file in turn.
  std::vector<char> whole(passed.size(), 0);  // one byte a file: the slices write apart
  auto check = [&](std::size_t i) { whole[i] = kept_whole_on_disk(ctx, passed[i]) ? 1 : 0; };
  auto checking = async::for_each_blocking(passed.size(), &check);
  co_await std::move(checking);
  std::vector<std::string> accepted;
  accepted.reserve(passed.size());
  for (std::size_t i = 0; i < passed.size(); ++i) {
    if (whole[i])
      local_changes::announce_kept_whole(ctx, passed[i], true, std::nullopt);
    else
      accepted.push_back(std::move(passed[i]));
  }
  if (accepted.empty()) co_return;
  auto op = local_changes::handle_files_created(ctx, accepted, std::nullopt, std::move(pacer));
  std::vector<Status> outcomes = co_await std::move(op);
  for (std::size_t i = 0; i < accepted.size() && i < outcomes.size(); ++i) report_created(accepted[i], outcomes[i]);
}

asio::awaitable<void> modified(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file modified: ")) co_return;
  bool has_actor = false;
  {
    auto lock_op = ctx.registry->lock();
    auto locked = co_await std::move(lock_op);
    has_actor = locked->contains(path);
  }
  // A file kept whole has no actor: its new version goes as chunks, and it is never taken
  // as a creation.
  if (!has_actor) {
    auto whole = kept_whole(ctx, path);
    if (co_await std::move(whole)) {
      local_changes::announce_kept_whole(ctx, path, false, std::nullopt);
      co_return;
    }
  }
  auto bytes = tarv::fs::read_whole_file(ctx.full_path(path));
  if (!bytes) {
    log::warn("[WATCHER] read failed for " + path + ": " + bytes.error().message(), {{"op", "watcher_read_failed"}});
    co_return;
  }
  if (!paths::unicode::is_valid_utf8(*bytes)) {
    // A text file that is no longer text goes on as a file kept whole.
    local_changes::announce_kept_whole(ctx, path, false, std::nullopt);
    co_return;
  }
  if (!has_actor) {
    log::debug("[WATCHER] no CRDT actor for " + path + ", treating as create",
               {{"op", "watcher_modified_without_actor"}});
    auto op = created(ctx, path);
    co_await std::move(op);
    co_return;
  }
  auto op = local_changes::handle_file_modified(ctx, path, std::move(*bytes), std::nullopt);
  auto done = co_await std::move(op);
  if (done)
    log::debug("[WATCHER] delta sent for modified: " + path, {{"op", "watcher_modified_sent"}});
  else
    log::warn("[WATCHER] modify handling failed for " + path + ": " + done.error(), {{"op", "watcher_modified_failed"}});
}

asio::awaitable<void> deleted(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file deleted: ")) co_return;
  auto op = local_changes::handle_file_deleted(ctx, path, std::nullopt);
  co_await std::move(op);
}

asio::awaitable<void> renamed(const LocalWatcherContext& ctx, std::string from, std::string to) {
  const std::string both = from + " -> " + to;
  if (is_ignored(ctx.space_root, from) || is_ignored(ctx.space_root, to)) {
    log::debug("[WATCHER] ignored by .tarvignore: " + both, {{"op", "watcher_rename_ignored"}});
    co_return;
  }
  const bool old_is_own = own_write(ctx, from);  // both asked, so both paths' credits are spent
  const bool new_is_own = own_write(ctx, to);
  if (old_is_own || new_is_own) {
    log::debug("[WATCHER] suppressed (anti-loop): " + both, {{"op", "watcher_rename_own_write"}});
    co_return;
  }
  log::info("[WATCHER] file renamed: " + both, {{"op", "watcher_renamed"}});
  auto op = local_changes::handle_file_renamed(ctx, from, to, std::nullopt);
  co_await std::move(op);
}

// Modifications of different files run side by side, so that one slow file (a large
// rewrite being diffed into its document) never holds up an edit of another. A file's own
// modifications keep their order: one runs at a time, and those that arrive meanwhile fold
// into one more run, which reads the file as it is by then. Every other kind of event waits
// until the modifications before it are done (drain).
class ModifyLanes {
 public:
  void submit(const asio::any_io_executor& ex, const LocalWatcherContext& ctx, std::string path) {
    {
      std::lock_guard lock(state_->mu);
      auto [it, fresh] = state_->again.try_emplace(path, false);
      if (!fresh) {
        it->second = true;
        return;
      }
      state_->running.send(state_->again.size());
    }
    asio::co_spawn(ex, run_lane(state_, ctx, std::move(path)), asio::detached);
  }

  // Waits until no modification runs; none starts meanwhile, so each wake-up is one fewer.
  asio::awaitable<void> drain() {
    async::WatchReceiver<std::size_t> running = state_->running.subscribe();
    while (running.borrow() > 0) {
      auto changed = running.changed();
      if (!co_await std::move(changed)) co_return;
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, bool> again;  // the files whose lane runs; true: one more run is due
    async::WatchSender<std::size_t> running = async::watch<std::size_t>(0).first;
  };

  static asio::awaitable<void> run_lane(std::shared_ptr<State> state, LocalWatcherContext ctx, std::string path) {
    for (bool more = true; more;) {
      auto op = modified(ctx, path);
      co_await std::move(op);
      std::lock_guard lock(state->mu);
      auto it = state->again.find(path);
      more = it->second;
      if (more) {
        it->second = false;
      } else {
        state->again.erase(it);
        state->running.send(state->again.size());
      }
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

asio::awaitable<void> dispatch(const LocalWatcherContext& ctx, const WorkspaceEvent& event) {
  if (const auto* e = event.get_if<WorkspaceEvent::Created>()) {
    auto op = created(ctx, text_of(e->path));
    co_await std::move(op);
  } else if (const auto* e = event.get_if<WorkspaceEvent::Modified>()) {
    auto op = modified(ctx, text_of(e->path));
    co_await std::move(op);
  } else if (const auto* e = event.get_if<WorkspaceEvent::Deleted>()) {
    auto op = deleted(ctx, text_of(e->path));
    co_await std::move(op);
  } else if (const auto* e = event.get_if<WorkspaceEvent::Renamed>()) {
    auto op = renamed(ctx, text_of(e->from), text_of(e->to));
    co_await std::move(op);
  }
}

}  // namespace

namespace {

bool ignored_by(const workspace::IgnoreRules& rules, const stdfs::path& space_root, std::string_view relative_path) {
  if (rules.empty()) return false;
  std::string path(relative_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::error_code ec;
  const bool is_dir = stdfs::is_directory(space_root / path, ec);
  return rules.is_ignored(path, is_dir);
}

}  // namespace

bool is_ignored(const stdfs::path& space_root, std::string_view relative_path) {
  return ignored_by(workspace::IgnoreRules::load(space_root), space_root, relative_path);
}

asio::awaitable<void> run_event_loop(LocalWatcherContext ctx, watcher::WorkspaceEventReceiver events) {
  log::info("[WATCHER] event loop started for space '" + ctx.space_id + "' at '" + ctx.space_root + "'",
            {{"op", "watcher_loop_started"}});
  std::optional<WorkspaceEvent> held;  // taken while gathering a run of creations; handled next
  auto pacer = std::make_shared<local_changes::AnnouncementPacer>();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  ModifyLanes lanes;
  for (;;) {
    std::optional<WorkspaceEvent> event;
    if (held) {
      event = std::move(held);
      held.reset();
    } else {
      auto recv = events.recv();
      event = co_await std::move(recv);
    }
    if (!event) break;
    if (const auto* e = event->get_if<WorkspaceEvent::Modified>()) {
      lanes.submit(ex, ctx, text_of(e->path));
      continue;
    }
    auto drain = lanes.drain();
    co_await std::move(drain);
    const auto* first = event->get_if<WorkspaceEvent::Created>();
    if (!first) {
      auto op = dispatch(ctx, *event);
      co_await std::move(op);
      continue;
    }
    // The creations queued right behind this one (distinct paths, up to the next event of
    // another kind) are handled together; events keep their order.
    std::vector<std::string> run{text_of(first->path)};
    std::set<std::string> in_run{run.front()};
    while (run.size() < kCreationRun) {
      std::optional<WorkspaceEvent> next = events.try_recv();
      if (!next) break;
      const auto* more = next->get_if<WorkspaceEvent::Created>();
      std::string path = more ? text_of(more->path) : std::string();
      if (!more || !in_run.insert(path).second) {
        held = std::move(next);
        break;
      }
      run.push_back(std::move(path));
    }
    if (run.size() == 1) {
      auto op = created(ctx, std::move(run.front()));
      co_await std::move(op);
    } else {
      auto op = created_together(ctx, std::move(run), pacer);
      co_await std::move(op);
    }
  }
  auto drain = lanes.drain();
  co_await std::move(drain);
  log::info("[WATCHER] event loop ended for space '" + ctx.space_id + "'", {{"op", "watcher_loop_ended"}});
}

}  // namespace tarv::watcher::local_watcher
