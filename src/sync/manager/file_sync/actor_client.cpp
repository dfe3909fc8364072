#include "sync/manager/file_sync/actor_client.h"

#include "crdt/actor_client.h"

namespace tarv::sync::manager::file_sync::actors {

CrdtActorHandle start(const FileSyncContext& ctx) { return CrdtActorHandle::spawn(ctx.client_id); }

asio::awaitable<std::optional<RequestSender>> lookup(const FileSyncContext& ctx, std::string relative_path) {
  auto op = ctx.registry->lock();
  auto locked = co_await std::move(op);
  co_return watcher::ActorRegistry::sender_of(locked.map(), relative_path);
}

asio::awaitable<void> insert(const FileSyncContext& ctx, std::string relative_path, CrdtActorHandle handle) {
  std::optional<CrdtActorHandle> previous;
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    previous = watcher::ActorRegistry::insert(locked.map(), std::move(relative_path), std::move(handle));
  }
  // `previous` stops its actor here, after the registry was released.
}

asio::awaitable<void> remove(const FileSyncContext& ctx, std::string relative_path) {
  std::optional<CrdtActorHandle> taken;
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    taken = watcher::ActorRegistry::take(locked.map(), relative_path);
  }
}

namespace {

using crdt::actor::ActorClient;
using crdt::actor::Wording;

asio::awaitable<Status> loaded(asio::awaitable<Result<Bytes>> load) {
  auto answer = co_await std::move(load);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id) {
  ActorClient client(std::move(sender), std::nullopt, Wording::SyncLoad);
  return loaded(client.load_file(std::move(full_path), std::move(file_id), true));
}

PendingLoad send_load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id,
                           bool from_peer, std::optional<crdt::actor::PreparedDocument> prepared,
                           std::optional<std::filesystem::path> space_root) {
  ActorClient client(std::move(sender), std::nullopt, Wording::SyncLoad);
  return PendingLoad{client.load_file(std::move(full_path), std::move(file_id), from_peer, std::move(space_root),
                                      std::move(prepared))};
}

asio::awaitable<Status> await_load(PendingLoad pending) { return loaded(std::move(pending.loaded)); }

asio::awaitable<Status> load_from_disk(RequestSender sender, std::string full_path) {
  ActorClient client(std::move(sender), std::nullopt, Wording::Watcher);
  return loaded(client.load_file(std::move(full_path)));
}

asio::awaitable<Result<AdoptOutcome>> request_adopt_entry(RequestSender sender, Bytes history) {
  return ActorClient(std::move(sender)).adopt_entry(std::move(history));
}

asio::awaitable<Result<Bytes>> request_state_vector(RequestSender sender) {
  return ActorClient(std::move(sender)).state_vector();
}

asio::awaitable<Result<ApplyRemoteReply>> apply_remote(RequestSender sender, Bytes update) {
  return ActorClient(std::move(sender)).apply_remote(std::move(update), true);
}

asio::awaitable<Result<Bytes>> request_full_state(RequestSender sender) {
  auto op = watcher::request_full_state(std::move(sender), std::nullopt);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> request_file_id(RequestSender sender) {
  auto op = watcher::request_file_id(std::move(sender));
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> document_text(RequestSender sender) {
  auto reading = ActorClient(std::move(sender)).document_text();
  auto text = co_await std::move(reading);
  if (!text) co_return std::nullopt;
  co_return std::move(*text);
}

asio::awaitable<Result<RequestSender>> actor_for_path(const FileSyncContext& ctx, std::string relative_path) {
  auto looking = lookup(ctx, relative_path);
  if (auto found = co_await std::move(looking)) co_return std::move(*found);
  CrdtActorHandle handle = start(ctx);
  RequestSender sender = handle.sender();
  crdt::actor::ActorClient client(sender, std::nullopt, crdt::actor::Wording::Load);
  auto load = client.load_file(ctx.full_path(relative_path).string());
  auto loaded = co_await std::move(load);
  if (!loaded) co_return std::unexpected(loaded.error());
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    // Another session or the watcher may have registered one meanwhile: that one stays.
    if (auto existing = watcher::ActorRegistry::sender_of(locked.map(), relative_path)) {
      locked.unlock();
      co_return std::move(*existing);
    }
    (void)watcher::ActorRegistry::insert(locked.map(), relative_path, std::move(handle));
  }
  co_return sender;
}

}  // namespace tarv::sync::manager::file_sync::actors
