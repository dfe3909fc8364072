// ActorRegistry: per space, the CRDT actor of every loaded file by relative path, behind
// one asynchronous mutex that may be held across waits for an actor's reply. Shared by
// reference counting among the users of the space. Dropping a handle taken out of the
// map stops its actor without waiting; a caller that must know it ended awaits stop()
// after releasing the lock.
//
// Also the few requests to actors that the local watcher shares with the file
// synchronisation: starting a file's actor, asking its file id and its whole state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "crdt/actor.h"
#include "crdt/actor_client.h"
#include "platform/async/guarded.h"
#include "platform/util/result.h"

namespace tarv::watcher {

using crdt::actor::CrdtActorHandle;
using crdt::actor::RequestSender;

class ActorRegistry {
 public:
  using Map = std::unordered_map<std::string, CrdtActorHandle>;

  // The map, locked for as long as this lives.
  class Locked : public async::Guarded<Map>::Locked {
   public:
    explicit Locked(async::Guarded<Map>::Locked held) : async::Guarded<Map>::Locked(std::move(held)) {}
    Map& map() { return **this; }
  };

  asio::awaitable<Locked> lock();

  // Removes the path's entry and gives its handle; none when the path has no actor.
  static std::optional<CrdtActorHandle> take(Map& map, std::string_view path);
  // Registers the handle and gives the one registered there before, if any.
  static std::optional<CrdtActorHandle> insert(Map& map, std::string path, CrdtActorHandle handle);
  // A clone of the path's request sender.
  static std::optional<RequestSender> sender_of(Map& map, std::string_view path);

 private:
  async::Guarded<Map> map_;
};

using SharedActorRegistry = std::shared_ptr<ActorRegistry>;

struct SpawnedActor {
  RequestSender sender;
  bool is_new = false;
};

// The file's actor: the registered one ("not new"), or a new one that has loaded the file
// at `full_path` and is registered under `relative_path`. A failed load unregisters and
// stops the new actor and gives the load's error.
asio::awaitable<Result<SpawnedActor>> spawn_crdt_actor(std::optional<std::string> trace_id,
                                                       ActorRegistry& registry, std::string relative_path,
                                                       std::string full_path);

// The actor's file id; none when it holds none or does not answer.
asio::awaitable<std::optional<std::string>> request_file_id(RequestSender sender);

// The whole document as one update (empty without a document); "CRDT actor shut down"
// or "Reply channel closed" when the actor does not answer.
asio::awaitable<Result<crdt::Bytes>> request_full_state(RequestSender sender, std::optional<std::string> trace_id);

}  // namespace tarv::watcher
