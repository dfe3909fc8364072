/*
 * Turns each exchange with a file's CRDT actor into one coroutine or call, and gives the ways it
 * can end (request not taken, reply dropped, the actor's own error, an answer) one return value.
 * The requests built here pair a one-shot sender, moved into the request, with a receiver kept by
 * the caller. A caller first needs a RequestSender, from lookup for a registered actor or from
 * actor_for_path, which loads and registers one when there is none. Handles own their actors, so
 * where a handle is destroyed decides when its actor stops.
 */
#include "sync/manager/file_sync/actor_client.h"

#include "crdt/actor_client.h"

namespace tarv::sync::manager::file_sync::actors {

using crdt::actor::CrdtRequest;

CrdtActorHandle start(const FileSyncContext& ctx) { return CrdtActorHandle::spawn(ctx.client_id); }

asio::awaitable<std::optional<RequestSender>> lookup(const FileSyncContext& ctx, std::string relative_path) {
  auto op = ctx.registry->lock();
  auto locked = co_await std::move(op);
  co_return watcher::ActorRegistry::sender_of(locked.map(), relative_path);
}

// Takes the handle by value: from here the registry owns the actor, and callers reach it through
// the senders that lookup gives out.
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
  // Declared outside the inner block so that it outlives the lock: the actor stops when this
  // handle is destroyed at the end of the coroutine, with the registry already free for others.
  std::optional<CrdtActorHandle> taken;
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    taken = watcher::ActorRegistry::take(locked.map(), relative_path);
  }
}

namespace {
// Sends the request and waits for its reply. An empty result has two causes, a request that was
// not taken and a reply channel closed without an answer, and `*sent` tells them apart. The
// awaitable is lazy, so nothing is sent before the caller awaits it, and `sent` must point to
// something that lives until then; the callers use a local of their own coroutine.
template <class T>
asio::awaitable<std::optional<T>> ask(RequestSender sender, CrdtRequest request, async::OneShotReceiver<T> replied,
                                      bool* sent) {
  *sent = static_cast<bool>(CrdtActorHandle::send_request(std::move(sender), std::move(request)));
  if (!*sent) co_return std::nullopt;
  auto wait = replied.recv();
  std::optional<T> answer = co_await std::move(wait);
  co_return answer;
}
}  // namespace

asio::awaitable<Status> load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id) {
  auto [reply, replied] = async::oneshot<Result<Bytes>>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::LoadFile{std::move(full_path), std::move(file_id), true, std::move(reply)}},
                std::move(replied), &sent);
  auto answer = co_await std::move(op);
  // `sent` is tested before the answer, because an unsent request leaves the answer empty too.
  // Sent false gives kActorGone; sent true with no answer means the actor went away while it held
  // the request. The bytes of a successful load are dropped, as callers need only the status.
  if (!sent) co_return fail(std::string(crdt::actor::kActorGone));
  if (!answer) co_return fail("actor died: channel closed");
  if (!*answer) co_return std::unexpected(answer->error());
  co_return Status{};
}

// A plain function, not a coroutine: the request is out when the call returns. A caller can send
// for three files and then await three answers, and the loads overlap instead of running one after
// the other.
PendingLoad send_load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id,
                           bool from_peer, std::optional<crdt::actor::PreparedDocument> prepared,
                           std::optional<std::filesystem::path> space_root) {
  auto [reply, replied] = async::oneshot<Result<Bytes>>();
  const bool sent = static_cast<bool>(CrdtActorHandle::send_request(
      std::move(sender), CrdtRequest{CrdtRequest::LoadFile{std::move(full_path), std::move(file_id), from_peer,
                                                            std::move(reply), std::move(prepared),
                                                            std::move(space_root)}}));
  // A failed send is not reported here; it travels in `sent` until await_load turns it into an
  // error.
  return PendingLoad{sent, std::move(replied)};
}

// Takes `pending` by value so that the receiver lives in this coroutine's frame for as long as it
// waits.
asio::awaitable<Status> await_load(PendingLoad pending) {
  if (!pending.sent) co_return fail(std::string(crdt::actor::kActorGone));
  auto wait = pending.replied.recv();
  std::optional<Result<Bytes>> answer = co_await std::move(wait);
  if (!answer) co_return fail("actor died: channel closed");
  if (!*answer) co_return std::unexpected(answer->error());
  co_return Status{};
}

// Differs from load_file in sending no file id and a false from-peer flag, and in its text for a
// dropped reply.
asio::awaitable<Status> load_from_disk(RequestSender sender, std::string full_path) {
  auto [reply, replied] = async::oneshot<Result<Bytes>>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::LoadFile{std::move(full_path), std::nullopt, false, std::move(reply)}},
                std::move(replied), &sent);
  auto answer = co_await std::move(op);
  if (!sent) co_return fail(std::string(crdt::actor::kActorGone));
  if (!answer) co_return fail("Actor reply channel closed");
  if (!*answer) co_return std::unexpected(answer->error());
  co_return Status{};
}

asio::awaitable<Result<AdoptOutcome>> request_adopt_entry(RequestSender sender, Bytes history) {
  auto [reply, replied] = async::oneshot<Result<AdoptOutcome>>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::AdoptEntry{std::move(history), std::move(reply)}},
                std::move(replied), &sent);
  auto answer = co_await std::move(op);
  if (!sent) co_return fail("CRDT actor shut down");
  if (!answer) co_return fail("Reply channel closed");
  // The actor's own Result is handed on unchanged, so its errors and the two channel errors above
  // reach the caller in the same form.
  co_return std::move(*answer);
}

// The actor replies with plain bytes, not a Result, so the only errors here are the two of the
// channel.
asio::awaitable<Result<Bytes>> request_state_vector(RequestSender sender) {
  auto [reply, replied] = async::oneshot<Bytes>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::StateVector{std::move(reply)}}, std::move(replied), &sent);
  auto answer = co_await std::move(op);
  if (!sent) co_return fail("CRDT actor shut down");
  if (!answer) co_return fail("Reply channel closed");
  co_return std::move(*answer);
}

asio::awaitable<Result<ApplyRemoteReply>> apply_remote(RequestSender sender, Bytes update) {
  auto [reply, replied] = async::oneshot<Result<ApplyRemoteReply>>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::ApplyRemote{std::move(update), true, std::move(reply)}},
                std::move(replied), &sent);
  auto answer = co_await std::move(op);
  if (!sent) co_return fail("CRDT actor shut down");
  if (!answer) co_return fail("Reply channel closed");
  co_return std::move(*answer);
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
  auto [reply, replied] = async::oneshot<std::string>();
  bool sent = false;
  auto op = ask(std::move(sender), CrdtRequest{CrdtRequest::DocumentText{std::move(reply)}}, std::move(replied), &sent);
  // `sent` is not looked at: a request not taken and a reply never given both come back as an
  // empty optional.
  co_return co_await std::move(op);
}

// Looks the path up twice, because the load is awaited without the registry lock. If two sessions
// both miss the path, both load it; the first to take the lock registers its actor, and the second
// finds that one and returns its sender.
asio::awaitable<Result<RequestSender>> actor_for_path(const FileSyncContext& ctx, std::string relative_path) {
  if (auto found = co_await lookup(ctx, relative_path)) co_return std::move(*found);
  CrdtActorHandle handle = start(ctx);
  // Taken before `handle` is moved into the registry, since this sender is what the caller gets at
  // the end.
  RequestSender sender = handle.sender();
  crdt::actor::ActorClient client(sender, std::nullopt, crdt::actor::Wording::Load);
  auto load = client.load_file(ctx.full_path(relative_path).string());
  auto loaded = co_await std::move(load);
  // The registry has not been touched yet, so a failed load only ends the new actor together with
  // `handle`.
  if (!loaded) co_return std::unexpected(loaded.error());
  {
    auto op = ctx.registry->lock();
    auto locked = co_await std::move(op);
    // Another session or the watcher may have registered one meanwhile: that one stays.
    if (auto existing = watcher::ActorRegistry::sender_of(locked.map(), relative_path)) {
      // The actor started here was never registered and stops with `handle`, after the lock is
      // gone.
      locked.unlock();
      co_return std::move(*existing);
    }
    (void)watcher::ActorRegistry::insert(locked.map(), relative_path, std::move(handle));
  }
  co_return sender;
}

}  // namespace tarv::sync::manager::file_sync::actors
