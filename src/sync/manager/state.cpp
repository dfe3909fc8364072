/*
 * Keeps the table of running peer sessions consistent while sessions start, replace one another
 * and end, and reads the environment for the pairing key and the documents folder. A session
 * registers first, with no task in its entry, and gets a generation number; it presents that
 * number again to attach its task or to remove itself. A call from a session that has been
 * replaced therefore leaves its successor's entry alone. Each change holds the table's lock from
 * look-up to update.
 */
#include "sync/manager/state.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "sync/manager/file_sync_hook.h"

namespace tarv::sync::manager {
namespace {

// Shared by all managers of the process. The first token handed out is 1, so 0, the default of an
// entry's generation, matches no session at the start.
std::atomic<std::uint64_t> g_generation{0};

}  // namespace

std::string pairing_key_setting() {
  const char* value = std::getenv("TARV_PAIRING_KEY");
  if (value && *value) return value;
  return kDefaultPairingKey;
}

// The first line that sets the key decides, within the first 1000 lines. With HOME=/home/u,
// XDG_DOCUMENTS_DIR="$HOME/Docs" gives /home/u/Docs. A missing file ends the loop at once and
// gives none.
std::optional<std::filesystem::path> platform_documents_dir() {
  const char* home = std::getenv("HOME");
  std::filesystem::path config;
  // A relative XDG_CONFIG_HOME is ignored and $HOME/.config is used instead.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
    config = xdg;
  else if (home && *home)
    config = std::filesystem::path(home) / ".config";
  else
    return std::nullopt;
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    std::string value = line.substr(start + key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) {
      if (!home || !*home) return std::nullopt;
      // 5 is the length of "$HOME"; the rest, such as "/Docs", keeps its slash.
      value = std::string(home) + value.substr(5);
    }
    if (value.empty() || value.front() != '/') return std::nullopt;
    // A documents folder equal to the home folder means "none" in user-dirs.
    if (home && std::filesystem::path(value) == std::filesystem::path(home)) return std::nullopt;
    return std::filesystem::path(value);
  }
  return std::nullopt;
}

SpaceSyncManager::SpaceSyncManager(Options o)
    : data_dir(std::move(o.data_dir)),
      space_id(std::move(o.space_id)),
      space_name(std::move(o.space_name)),
      space_path(std::move(o.space_path)),
      local_changes(std::move(o.local_changes)),
      replay_ring(std::move(o.replay_ring)),
      actors(std::move(o.actors)),
      anti_loop(std::move(o.anti_loop)),
      event_sink(std::move(o.event_sink)),
      endpoint(std::move(o.endpoint)),
      executor(std::move(o.executor)),
      settings(std::move(o.settings)),
      file_sync(std::move(o.file_sync)) {}

std::uint64_t SpaceSyncManager::next_token() { return ++g_generation; }

asio::awaitable<std::uint64_t> SpaceSyncManager::register_session(std::string peer, bool dialled) {
  // Drawn before the lock is held, so numbers may enter the table out of order; generations are
  // only compared for equality.
  const std::uint64_t generation = next_token();
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  (*registry)[peer] = ActiveSession{peer, nullptr, generation, dialled, std::chrono::steady_clock::now()};
  co_return generation;
}

asio::awaitable<std::optional<std::uint64_t>> SpaceSyncManager::register_incoming_session(std::string peer) {
  const auto now = std::chrono::steady_clock::now();
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  if (auto it = registry->find(peer); it != registry->end()) {
    const ActiveSession& old = it->second;
    // Example: "a" and "b" dial each other. On "a" the dial is 1 s old and "a" < "b", so the
    // incoming connection is refused; on "b" the comparison fails and the connection from "a"
    // replaces its own.
    if (old.dialled && now - old.since < kCrossedDialWindow && own_id() < peer) co_return std::nullopt;
    if (old.task) old.task->abort();
  }
  const std::uint64_t generation = next_token();
  (*registry)[peer] = ActiveSession{peer, nullptr, generation, false, now};
  co_return generation;
}

asio::awaitable<bool> SpaceSyncManager::drop_session(std::string peer) {
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  auto it = registry->find(peer);
  if (it == registry->end()) co_return false;
  // The task is null between registration and attachment.
  if (it->second.task) it->second.task->abort();
  registry->erase(it);
  co_return true;
}

asio::awaitable<void> SpaceSyncManager::attach_session_task(std::string peer, std::uint64_t generation,
                                                            std::shared_ptr<SessionTaskHandle> task) {
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  auto it = registry->find(peer);
  if (it != registry->end() && it->second.generation == generation) it->second.task = std::move(task);
}

asio::awaitable<bool> SpaceSyncManager::unregister_session(std::string peer, std::uint64_t generation) {
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  auto it = registry->find(peer);
  // If session 7 was replaced by 8, its late clean-up finds 8 here and removes nothing.
  if (it == registry->end() || it->second.generation != generation) co_return false;
  registry->erase(it);
  co_return true;
}

asio::awaitable<SyncStatusSnapshot> SpaceSyncManager::status_snapshot() {
  auto op = sessions.lock();
  auto registry = co_await std::move(op);
  SyncStatusSnapshot snapshot;
  // Counts registered entries, including those whose task is not attached yet.
  snapshot.peers = registry->size();
  snapshot.space_id = space_id;
  snapshot.space_name = space_name;
  snapshot.endpoint_id = own_id();
  snapshot.active = true;
  co_return snapshot;
}

}  // namespace tarv::sync::manager
