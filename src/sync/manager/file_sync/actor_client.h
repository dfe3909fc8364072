// The requests file synchronisation makes of the per-file CRDT actors, in one place: each
// sends one request with a one-shot reply channel and awaits the answer. The registry is
// locked only for a look-up, an insert or a removal, never across an actor's answer.
#pragma once

#include <optional>
#include <string>

#include "crdt/actor.h"
#include "sync/manager/file_sync/context.h"

namespace tarv::sync::manager::file_sync::actors {

using crdt::actor::AdoptOutcome;
using crdt::actor::ApplyRemoteReply;
using crdt::actor::CrdtActorHandle;
using crdt::actor::RequestSender;
using Bytes = std::vector<std::uint8_t>;

// A new actor holding no document yet, authored under the context's client id.
CrdtActorHandle start(const FileSyncContext& ctx);

// The registered actor's sender for the path, if any.
asio::awaitable<std::optional<RequestSender>> lookup(const FileSyncContext& ctx, std::string relative_path);
// Registers the handle under the path; the one it replaces is stopped.
asio::awaitable<void> insert(const FileSyncContext& ctx, std::string relative_path, CrdtActorHandle handle);
// Takes the path's actor out of the registry and stops it.
asio::awaitable<void> remove(const FileSyncContext& ctx, std::string relative_path);

// LoadFile with the from-peer flag: "CRDT actor thread has shut down", or
// "actor died: channel closed", or the actor's own error.
asio::awaitable<Status> load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id);
// LoadFile of the file and its sidecar as they are on disk.
asio::awaitable<Status> load_from_disk(RequestSender sender, std::string full_path);

// load_file (or with `from_peer` false, load_from_disk) in two halves, so that many
// actors load at once: the request is sent at once, and its answer awaited later (with
// load_file's texts).
struct PendingLoad {
  bool sent = false;
  async::OneShotReceiver<Result<Bytes>> replied;
};
// With `prepared`, the actor takes that document instead of reading the sidecar back when
// its checks pass (crdt::actor::CrdtRequest::LoadFile); with `space_root`, the file's space
// root as crdt::actor::space_root_of gave it, which the actor then does not look for again.
PendingLoad send_load_file(RequestSender sender, std::string full_path, std::optional<std::string> file_id,
                           bool from_peer = true, std::optional<crdt::actor::PreparedDocument> prepared = std::nullopt,
                           std::optional<std::filesystem::path> space_root = std::nullopt);
asio::awaitable<Status> await_load(PendingLoad pending);

asio::awaitable<Result<AdoptOutcome>> request_adopt_entry(RequestSender sender, Bytes history);
asio::awaitable<Result<Bytes>> request_state_vector(RequestSender sender);
asio::awaitable<Result<ApplyRemoteReply>> apply_remote(RequestSender sender, Bytes update);
asio::awaitable<Result<Bytes>> request_full_state(RequestSender sender);
asio::awaitable<std::optional<std::string>> request_file_id(RequestSender sender);
// The document's text as the file should hold it; none when the actor does not answer.
asio::awaitable<std::optional<std::string>> document_text(RequestSender sender);

// The registered actor of the path, or a new one that loaded the file from disk and was
// registered (a failed load leaves nothing registered).
asio::awaitable<Result<RequestSender>> actor_for_path(const FileSyncContext& ctx, std::string relative_path);

}  // namespace tarv::sync::manager::file_sync::actors
