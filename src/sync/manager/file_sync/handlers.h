// The read loop's handlers, one a message kind: each screens the peer's path, applies the
// change to this device and passes on to the space's other peers what changed here. `body`
// is the message as received, relayed as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sync/manager/file_sync/context.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::stream {

using Body = std::span<const std::uint8_t>;
using protocol::SyncMessage;

asio::awaitable<void> on_delta(const FileSyncContext& ctx, const SyncMessage::Delta& m, Body body,
                               std::uint64_t* deltas_recv);
asio::awaitable<void> on_file_update(const FileSyncContext& ctx, const SyncMessage::FileUpdate& m, Body body);
asio::awaitable<void> on_file_created(const FileSyncContext& ctx, const SyncMessage::FileCreated& m, Body body);
// `envelope_space`: the space the deletion came addressed to; a refusal answers in it.
asio::awaitable<void> on_file_deleted(const FileSyncContext& ctx, const SyncMessage::FileDeleted& m,
                                      std::optional<std::string> envelope_space, Body body);
asio::awaitable<void> on_file_renamed(const FileSyncContext& ctx, const SyncMessage::FileRenamed& m, Body body);

asio::awaitable<void> on_folder_created(const FileSyncContext& ctx, const SyncMessage::FolderCreated& m, Body body);
asio::awaitable<void> on_folder_renamed(const FileSyncContext& ctx, const SyncMessage::FolderRenamed& m, Body body);
asio::awaitable<void> on_folder_deleted(const FileSyncContext& ctx, const SyncMessage::FolderDeleted& m, Body body);

}  // namespace tarv::sync::manager::file_sync::stream
