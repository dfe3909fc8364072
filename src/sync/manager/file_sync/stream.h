// The live session: after the file handshake, the read loop applies the peer's messages
// one at a time in arrival order and passes applied changes on to the space's other
// peers, while the peer writer alone writes this device's changes to the stream. Also
// the handlers' shared steps, some of which the file handshake uses too.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/feed.h"
#include "watcher/delta_key.h"

namespace tarv::sync::manager::file_sync {

namespace stream {

using Bytes = std::vector<std::uint8_t>;

// The kind of change a body holds, looked up inside its space envelopes (an Edit for a
// Delta); Unknown for a body that does not open or holds no change.
watcher::DeltaKey::Kind delta_kind_of_message(std::span<const std::uint8_t> body);

// What must be sent again after lost items with these keys: distinct (kept whole, path).
std::vector<std::pair<bool, std::string>> lost_delta_targets(const std::vector<std::string>& keys);

bool is_whole_history_file(std::string_view relative_path);
bool is_under_folder(std::string_view path, std::string_view folder);

// The path this device keeps the file id under, read from the manifest now.
std::optional<std::string> find_held_path_by_identity(const std::filesystem::path& space_root, std::string_view file_id);
std::optional<std::string> file_id_of_path(const std::filesystem::path& space_root, std::string_view relative_path);

// Removes the folders left empty above a removed item, never the root.
void prune_empty_dirs(const std::filesystem::path& space_root, const std::filesystem::path& removed);

// Why a peer's change of one file is refused at `full`: something other than a regular
// file stands there (a folder, a link). None when a regular file or nothing does.
std::optional<std::string> not_a_regular_file(const std::filesystem::path& full, std::string_view relative_path,
                                              std::string_view refused);

struct PeerDeleteOutcome {
  enum class Kind { Deleted, NothingThere, Refused, Failed } kind = Kind::Failed;
  std::string current_bytes;  // Refused: our file as it is
  std::string error;          // Failed
};

// A peer's deletion of one regular file: refused when our copy is not the one deleted
// (text hash compared), else moved to the trash and recorded. It issues and withdraws its
// own anti-loop credit; callers withdraw nothing, whatever the outcome.
asio::awaitable<PeerDeleteOutcome> apply_peer_delete(const FileSyncContext& ctx, std::string relative_path,
                                                     Bytes deleted_hash);

// The peer's whole history taken through the file's actor and the result written;
// true when this device's document changed.
asio::awaitable<Result<bool>> write_after_history_adopt(const FileSyncContext& ctx, actors::RequestSender actor,
                                                        Bytes history, std::string relative_path);

// Sends this device's changes to the peer until stopped or the feed ends. A writer that
// lost what cannot be re-sent, or fell behind further than the replay ring remembers,
// closes the connection so that the next handshake repairs the difference.
asio::awaitable<void> run_peer_writer(FileSyncContext ctx, quic::Connection conn, std::shared_ptr<quic::SendStream> send,
                                      LocalDeltaFeed feed, std::shared_ptr<std::atomic<std::uint64_t>> sent);

// Handles one received body as the read loop does (screening, apply, relay).
asio::awaitable<void> handle_body(const FileSyncContext& ctx, const quic::Connection& conn, Bytes body,
                                  std::uint64_t* deltas_recv);

}  // namespace stream

// The live session until the stream ends; the writer is stopped then.
asio::awaitable<void> stream_deltas(FileSyncContext ctx, quic::Connection conn, quic::SendStream send,
                                    quic::RecvStream recv, LocalDeltaFeed feed, protocol::Bytes unread = {});

}  // namespace tarv::sync::manager::file_sync
