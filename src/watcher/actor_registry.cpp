/*
 * Finds, starts and queries the CRDT actors of a space's files. The static map helpers take a Map
 * reference, so callers first await lock() and can do several steps under one lock.
 * spawn_crdt_actor looks up, registers and unregisters in separate short locks and awaits the load
 * between them, which keeps the map free for other files meanwhile. The request functions need
 * only a sender and never touch the map.
 */
#include "watcher/actor_registry.h"

namespace tarv::watcher {


asio::awaitable<ActorRegistry::Locked> ActorRegistry::lock() {
  auto op = map_.lock();
  auto held = co_await std::move(op);
  co_return Locked(std::move(held));
}

// The handle is moved out before the erase, so erasing does not stop the actor; its fate passes to
// the caller.
std::optional<CrdtActorHandle> ActorRegistry::take(Map& map, std::string_view path) {
  auto it = map.find(std::string(path));
  if (it == map.end()) return std::nullopt;
  CrdtActorHandle handle = std::move(it->second);
  map.erase(it);
  return handle;
}

std::optional<CrdtActorHandle> ActorRegistry::insert(Map& map, std::string path, CrdtActorHandle handle) {
  auto it = map.find(path);
  if (it == map.end()) {
    map.emplace(std::move(path), std::move(handle));
    return std::nullopt;
  }
  // The old handle is handed back instead of being overwritten, so the caller decides how its
  // actor ends.
  std::optional<CrdtActorHandle> previous(std::move(it->second));
  it->second = std::move(handle);
  return previous;
}

// The sender is separate from the handle, so it can be used after the lock is released.
std::optional<RequestSender> ActorRegistry::sender_of(Map& map, std::string_view path) {
  auto it = map.find(std::string(path));
  if (it == map.end()) return std::nullopt;
  return it->second.sender();
}

asio::awaitable<Result<SpawnedActor>> spawn_crdt_actor(std::optional<std::string> trace_id, ActorRegistry& registry,
                                                       std::string relative_path, std::string full_path) {
  {
    auto lock_op = registry.lock();
    auto locked = co_await std::move(lock_op);
    if (auto sender = ActorRegistry::sender_of(locked.map(), relative_path))
      co_return SpawnedActor{std::move(*sender), false};
  }
  CrdtActorHandle handle = CrdtActorHandle::spawn_paused();  // starts with its load queued
  RequestSender sender = handle.sender();
  crdt::actor::ActorClient client(sender, std::move(trace_id), crdt::actor::Wording::Load);
  auto load = client.load_file(std::move(full_path));
  handle.start();
  {
    // Registered before the load is awaited, so a caller asking meanwhile finds this actor,
    // possibly before its load has finished. The path is copied because a failed load needs it
    // again.
    auto lock_op = registry.lock();
    auto locked = co_await std::move(lock_op);
    auto previous = ActorRegistry::insert(locked.map(), relative_path, std::move(handle));
  }
  Result<crdt::Bytes> loaded = co_await std::move(load);
  if (loaded) co_return SpawnedActor{std::move(sender), true};
  std::optional<CrdtActorHandle> ours;
  {
    auto lock_op = registry.lock();
    auto locked = co_await std::move(lock_op);
    ours = ActorRegistry::take(locked.map(), relative_path);
  }
  // Awaited after the lock is released, so a slow stop does not hold up other users of the
  // registry.
  if (ours) {
    auto stopping = ours->stop();
    co_await std::move(stopping);
  }
  co_return fail(std::move(loaded.error()));
}

asio::awaitable<std::optional<std::string>> request_file_id(RequestSender sender) {
  crdt::actor::ActorClient client(std::move(sender));
  auto ask = client.file_id();
  Result<std::string> id = co_await std::move(ask);
  // A failed request and an empty id both become "none", so callers cannot tell them apart.
  if (!id || id->empty()) co_return std::nullopt;
  co_return std::move(*id);
}

asio::awaitable<Result<crdt::Bytes>> request_full_state(RequestSender sender, std::optional<std::string> trace_id) {
  crdt::actor::ActorClient client(std::move(sender), std::move(trace_id));
  auto ask = client.full_state();
  co_return co_await std::move(ask);
}

}  // namespace tarv::watcher
