// The file-sync side of the sync stream: one frame per message on a QUIC stream, the size
// check before a file's message is sent, the reports every handler shares, reading a file
// to send (never through a link, only a regular file), and writing a peer's text to disk
// with the anti-loop bookkeeping.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/folder.h"
#include "platform/quic/endpoint.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/context.h"
#include "protocol/frame.h"

#include "watcher/sync_events.h"
#include "workspace/ignore.h"

namespace tarv::sync::manager::file_sync::io {

using protocol::Bytes;

// One frame's body ("Failed to read message length: ...", "Message too large: N bytes",
// "Failed to read message body: ..."). After an error the stream must not be read again.
asio::awaitable<Result<Bytes>> read_message(quic::RecvStream* recv);
// read_message through one buffer: each read from the stream takes what has arrived
// (up to about 1 MiB), so that many small frames cost one hand-off each way. Everything
// read from the stream after the first frame goes through the same reader, or through a
// new one given what the last one left unread.
class FrameReader {
 public:
  explicit FrameReader(quic::RecvStream* recv, Bytes unread = {}) : recv_(recv), buf_(std::move(unread)) {}
  // read_message's texts.
  asio::awaitable<Result<Bytes>> read_message();
  // The bytes read from the stream that belong to frames not yet read.
  Bytes take_unread();

 private:
  // At least `n` bytes buffered; the stream's error or its end otherwise.
  asio::awaitable<Status> fill(std::size_t n);
  quic::RecvStream* recv_;
  Bytes buf_;
  std::size_t pos_ = 0;
};

// Refuses an oversized body before writing anything, then the length and the body.
asio::awaitable<Status> write_message(quic::SendStream* send, Bytes body);

// Frames gathered into fewer writes: the stream carries the same bytes in the same order
// as one write_message per frame, with fewer hand-offs to the connection. Written out
// once about 1 MiB has gathered, and on flush(), which the owner calls before it waits
// for the peer or ends its turn.
class FrameBatch {
 public:
  explicit FrameBatch(quic::SendStream* send) : send_(send) {}
  // write_message's refusal of an oversized body, then the frame queued.
  asio::awaitable<Status> write(Bytes body);
  asio::awaitable<Status> flush();

 private:
  static constexpr std::size_t kFlushBytes = 1u << 20;
  quic::SendStream* send_;
  Bytes pending_;
};

// A file this large cannot travel in one FileCreated message (its path and framing
// included); with a chunk transfer it is kept whole and announced as chunks.
bool kept_whole_by_size(std::uint64_t size, std::string_view relative_path);

// True when a body of `encoded_size` bytes may be sent; otherwise logs
// `file_too_large_to_send`, emits "sync-file-error" with op "send" and gives false.
bool check_send_size(std::size_t encoded_size, std::string_view relative_path, const FileSyncContext& ctx);

// check_send_size, then write_message: true when sent, false when refused by the size.
asio::awaitable<Result<bool>> send_file_message(quic::SendStream* send, Bytes body, std::string relative_path,
                                                const FileSyncContext& ctx);
asio::awaitable<Result<bool>> send_file_message(FrameBatch* send, Bytes body, std::string relative_path,
                                                const FileSyncContext& ctx);

// The anti-loop key of an absolute path: its text, valid UTF-8, with no verbatim prefix.
std::string credit_key(const std::filesystem::path& p);
// Whether anything (a link included) stands at `p`, without following a last link.
bool exists_no_follow(const std::filesystem::path& p);
// A regular file itself, not a link to one: only such a file gets an actor on demand.
bool regular_no_follow(const std::filesystem::path& p);

using watcher::emit_sync_file_error;
using watcher::emit_sync_file_updated;
// Error log `peer_path_rejected` with the peer, the path as sent and the reason.
void report_peer_path_rejected(std::string_view peer, std::string_view relative_path, std::string_view reason);

// Whether this device's ignore rules exclude the path of a peer's change (a folder when
// `is_dir` or when the path ends in "/"); such a change is declined, logged at debug level.
bool ignored_here(const FileSyncContext& ctx, const workspace::IgnoreRules& rules, std::string_view relative_path, bool is_dir);

// The path beneath the space root, its folders resolved without following links (made
// when `create_parents`); the guard's refusal text or the join's error otherwise.
Result<std::filesystem::path> resolve_beneath(const FileSyncContext& ctx, std::string_view relative_path,
                                              bool create_parents);

// The bytes of a regular file beneath the root, opened without following a link at any
// component; a folder, a link or a device is refused.
Result<std::string> read_regular_file(const FileSyncContext& ctx, std::string_view relative_path);

// Writes a peer's text into the file. Writes of one path are serialised across every
// session of the process; with the file's actor given, the text written is the actor's
// current one, so that the latest merge lands last whichever session writes last. One
// anti-loop credit per call, withdrawn when the disk stays as it was; "sync-file-updated"
// when written. `actor_wrote` is the text the actor itself already put on disk, if it did:
// a file that then holds neither that text nor the latest was edited here since, and is
// left for the watcher to take in rather than written over. The one read that tells this
// also decides the write, which replaces the file only while it still holds what was read;
// a file saved in between is read again, and its credit is issued only right before the
// rename. A save that reaches the file while it is replaced is put back and left for the
// watcher, as an edit kept. The actor is told what a replace took away and put in place
// (crdt::actor::CrdtRequest::FileReplaced), so that an editor's save made from the text
// replaced is taken in as the edit of that text.
asio::awaitable<Status> write_peer_file(const FileSyncContext& ctx, std::string relative_path, std::string text,
                                        std::optional<actors::RequestSender> actor,
                                        std::optional<std::string> actor_wrote = std::nullopt);

namespace testing {
// Runs, when set, between the read of the file that decides a peer write and the write:
// a test's stand-in for a save made here at the worst moment. Set and cleared only while
// no peer write runs.
void set_between_read_and_write(std::function<void(const std::filesystem::path&)> hook);
// Runs, when set, right before a peer write replaces the file, once its last look found the
// file as read. The same rules.
void set_before_replace(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

// Writes a file a peer sent whole (its first version here) atomically. A different
// regular file already at the path is first kept under a conflict-copy name; a folder
// or a link there is refused. `same` is set when the file already held these bytes.
Status write_new_file(const FileSyncContext& ctx, const std::filesystem::path& full_path,
                      std::string_view relative_path, std::span<const std::uint8_t> content, bool* same);

// write_new_file for the file `name` of a folder held open beneath the root, its folders
// already checked: the same refusals and conflict copy, written through the held folder
// without following a link. `full_path` names the file in messages and copies.
Status write_new_file_in(const fs::Folder& folder, std::string_view name,
                         const std::filesystem::path& full_path, std::string_view relative_path,
                         std::span<const std::uint8_t> content, bool* same);

// Renames without ever replacing what is at `to` (the target must not exist).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves a file's manifest entry from `from` to `to`, never over an entry already at `to`; a
// failure is logged as a warning with `failure_text` and `op`, since the file itself has moved.
// The manifest's writers' cycle runs on the blocking pool.
asio::awaitable<void> move_manifest_entry(const FileSyncContext& ctx, std::string from, std::string to,
                                          std::string_view failure_text, std::string_view op);

}  // namespace tarv::sync::manager::file_sync::io
