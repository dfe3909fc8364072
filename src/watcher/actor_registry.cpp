#include "watcher/actor_registry.h"

namespace tarv::sync::manager {

using crdt_actor::CrdtRequest;

asio::awaitable<ActorRegistry::Locked> ActorRegistry::lock() {
  auto op = mu_.lock();
  auto guard = co_await std::move(op);
  co_return Locked(std::move(guard), map_);
}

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
  std::optional<CrdtActorHandle> previous(std::move(it->second));
  it->second = std::move(handle);
  return previous;
}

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
  CrdtActorHandle handle = CrdtActorHandle::spawn();
  RequestSender sender = handle.sender();
  auto [reply, replied] = async::oneshot<Result<crdt::Bytes>>();
  CrdtRequest load{CrdtRequest::LoadFile{full_path, std::nullopt, false, std::move(reply)}};
  if (auto sent = CrdtActorHandle::send_request(sender, std::move(load), trace_id); !sent)
    co_return fail("CRDT actor thread has shut down");
  {
    auto lock_op = registry.lock();
    auto locked = co_await std::move(lock_op);
    auto previous = ActorRegistry::insert(locked.map(), relative_path, std::move(handle));
  }
  auto wait = replied.recv();
  std::optional<Result<crdt::Bytes>> loaded = co_await std::move(wait);
  if (loaded && *loaded) co_return SpawnedActor{std::move(sender), true};
  std::string error = loaded ? loaded->error() : "actor died while loading";
  {
    auto lock_op = registry.lock();
    auto locked = co_await std::move(lock_op);
    auto ours = ActorRegistry::take(locked.map(), relative_path);  // dropped: the actor stops
  }
  co_return fail(std::move(error));
}

asio::awaitable<std::optional<std::string>> request_file_id(RequestSender sender) {
  auto [reply, replied] = async::oneshot<std::string>();
  if (!CrdtActorHandle::send_request(std::move(sender), CrdtRequest{CrdtRequest::FileId{std::move(reply)}}))
    co_return std::nullopt;
  auto wait = replied.recv();
  std::optional<std::string> id = co_await std::move(wait);
  if (!id || id->empty()) co_return std::nullopt;
  co_return id;
}

asio::awaitable<Result<crdt::Bytes>> request_full_state(RequestSender sender, std::optional<std::string> trace_id) {
  auto [reply, replied] = async::oneshot<crdt::Bytes>();
  if (!CrdtActorHandle::send_request(std::move(sender), CrdtRequest{CrdtRequest::FullState{std::move(reply)}},
                                     std::move(trace_id)))
    co_return fail("CRDT actor shut down");
  auto wait = replied.recv();
  std::optional<crdt::Bytes> state = co_await std::move(wait);
  if (!state) co_return fail("Reply channel closed");
  co_return std::move(*state);
}

}  // namespace tarv::sync::manager
