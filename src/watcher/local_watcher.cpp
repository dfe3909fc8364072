#include "watcher/local_watcher.h"

#include "paths/unicode_text.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "workspace/ignore.h"

namespace tarv::sync::manager::local_watcher {
namespace stdfs = std::filesystem;
using watcher::WorkspaceEvent;

namespace {

std::string text_of(const stdfs::path& p) { return unicode::to_utf8_lossy(p.native()); }

bool own_write(const LocalWatcherContext& ctx, const std::string& relative) {
  return ctx.anti_loop->take_if_own_write(ctx.full_path(relative).string());
}

// The three gates; true when the event goes on to its handler.
bool passes_gates(const LocalWatcherContext& ctx, const std::string& path, const char* accepted) {
  if (is_ignored(ctx.space_root, path)) {
    log::debug("[WATCHER] ignored by .tarvignore: " + path);
    return false;
  }
  if (own_write(ctx, path)) {
    log::debug("[WATCHER] suppressed (anti-loop): " + path);
    return false;
  }
  log::info(std::string(accepted) + path);
  return true;
}

asio::awaitable<void> created(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file created: ")) co_return;
  auto op = local_changes::handle_file_created(ctx, path, std::nullopt);
  auto done = co_await std::move(op);
  if (done)
    log::debug("[WATCHER] file-created broadcast sent: " + path);
  else
    log::warn("[WATCHER] file created handling failed for " + path + ": " + done.error());
}

asio::awaitable<void> modified(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file modified: ")) co_return;
  auto bytes = tarv::fs::read_whole_file(ctx.full_path(path));
  if (!bytes || !unicode::is_valid_utf8(*bytes)) {
    log::warn("[WATCHER] read failed for " + path + ": " +
              (bytes ? std::string("stream did not contain valid UTF-8") : bytes.error().message()));
    co_return;
  }
  bool has_actor = false;
  {
    auto lock_op = ctx.registry->lock();
    auto locked = co_await std::move(lock_op);
    has_actor = locked->contains(path);
  }
  if (!has_actor) {
    log::debug("[WATCHER] no CRDT actor for " + path + ", treating as create");
    auto op = created(ctx, path);
    co_await std::move(op);
    co_return;
  }
  auto op = local_changes::handle_file_modified(ctx, path, std::move(*bytes), std::nullopt);
  auto done = co_await std::move(op);
  if (done)
    log::debug("[WATCHER] delta sent for modified: " + path);
  else
    log::warn("[WATCHER] modify handling failed for " + path + ": " + done.error());
}

asio::awaitable<void> deleted(const LocalWatcherContext& ctx, std::string path) {
  if (!passes_gates(ctx, path, "[WATCHER] file deleted: ")) co_return;
  auto op = local_changes::handle_file_deleted(ctx, path, std::nullopt);
  co_await std::move(op);
}

asio::awaitable<void> renamed(const LocalWatcherContext& ctx, std::string from, std::string to) {
  const std::string both = from + " -> " + to;
  if (is_ignored(ctx.space_root, from) || is_ignored(ctx.space_root, to)) {
    log::debug("[WATCHER] ignored by .tarvignore: " + both);
    co_return;
  }
  const bool old_is_own = own_write(ctx, from);  // both asked, so both paths' credits are spent
  const bool new_is_own = own_write(ctx, to);
  if (old_is_own || new_is_own) {
    log::debug("[WATCHER] suppressed (anti-loop): " + both);
    co_return;
  }
  log::info("[WATCHER] file renamed: " + both);
  auto op = local_changes::handle_file_renamed(ctx, from, to, std::nullopt);
  co_await std::move(op);
}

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

bool is_ignored(const stdfs::path& space_root, std::string_view relative_path) {
  IgnoreRules rules = IgnoreRules::load(space_root);
  if (rules.empty()) return false;
  std::string path(relative_path);
  for (char& c : path)
    if (c == '\\') c = '/';
  std::error_code ec;
  const bool is_dir = stdfs::is_directory(space_root / path, ec);
  return rules.is_ignored(path, is_dir);
}

asio::awaitable<void> run_event_loop(LocalWatcherContext ctx, watcher::WorkspaceEventReceiver events) {
  log::info("[WATCHER] event loop started for space '" + ctx.space_id + "' at '" + ctx.space_root + "'");
  for (;;) {
    auto recv = events.recv();
    std::optional<WorkspaceEvent> event = co_await std::move(recv);
    if (!event) break;
    auto op = dispatch(ctx, *event);
    co_await std::move(op);
  }
  log::info("[WATCHER] event loop ended for space '" + ctx.space_id + "'");
}

}  // namespace tarv::sync::manager::local_watcher
