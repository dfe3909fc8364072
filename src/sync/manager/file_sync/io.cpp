#include "sync/manager/file_sync/io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "crdt/board_format.h"
#include "crdt/bridge.h"
#include "crdt/persist.h"
#include "paths/path_guard.h"
#include "paths/unicode_text.h"
#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/fs/atomic.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"
#include "platform/log/log.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::io {
namespace {
namespace stdfs = std::filesystem;

std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

// One asynchronous lock per absolute path that someone is writing, process-wide, so that
// sessions of different peers never interleave their writes of one file.
class PathLocks {
 public:
  struct Held {
    std::shared_ptr<async::AsyncMutex> mutex;
    async::AsyncMutex::Guard guard;
  };
  static PathLocks& instance() {
    static auto* locks = new PathLocks();
    return *locks;
  }
  std::shared_ptr<async::AsyncMutex> mutex_for(const std::string& key) {
    std::lock_guard lock(mu_);
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second.expired())
        it = map_.erase(it);
      else
        ++it;
    }
    auto& weak = map_[key];
    auto strong = weak.lock();
    if (!strong) {
      strong = std::make_shared<async::AsyncMutex>();
      weak = strong;
    }
    return strong;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<async::AsyncMutex>> map_;
};

// True when the file as read holds neither of the two texts the actor put or would put there.
bool edited_since(const crdt::bridge::FileRead& read, std::string_view actor_wrote, std::string_view latest) {
  const std::optional<std::string>& current = read.text;
  if (!current) return false;
  return *current != crdt::bridge::keep_line_endings(current, actor_wrote) &&
         *current != crdt::bridge::keep_line_endings(current, latest);
}

// The file holds an edit made here: it is left for the watcher. A credit still outstanding
// for the path (a write of ours whose event the watcher has not handled yet, such as the
// file's creation by the handshake) would make the watcher drop the event that now also
// carries this edit, so those credits are spent here: whatever the watcher finds there
// next is the edit.
void keep_local_edit(const FileSyncContext& ctx, const std::string& key, std::string_view relative_path) {
  (void)ctx.anti_loop->take_if_own_write(key);
  log::info("[SYNC] the file was edited here after the peer's change reached it; the edit is kept for the watcher "
            "to take in",
            {{"op", "local_edit_kept_over_peer_write"}, {"path", text(relative_path)}});
}

// A save reached the file a peer write replaced, after the write's last look: what the person
// saved becomes the file again, as if the write had stepped back, and is left for the
// watcher to take in. The peer's change waits in the document, as it does for any edit kept.
Status put_back_late_save(const FileSyncContext& ctx, const stdfs::path& full, const std::string& key,
                          std::string_view relative_path, const std::string& late_save, const std::string& ours,
                          bool credited) {
  if (credited) ctx.anti_loop->withdraw_credit(key);
  const crdt::bridge::FileRead now = crdt::bridge::read_for_write(full);
  // Only our write is put back: a save made on it since would be lost.
  const crdt::bridge::WriteOutcome put_back = now.text == ours
                                                  ? crdt::bridge::write_bytes_over(full, late_save, now)
                                                  : crdt::bridge::WriteOutcome{crdt::bridge::WriteOutcome::Changed{}};
  const auto* written = std::get_if<crdt::bridge::WriteOutcome::Written>(&put_back.value);
  if (!written || written->late_save) {
    log::error("[SYNC] a save made while a peer's change was written could not be put back: the file changed again",
               {{"op", "late_save_not_put_back"}, {"path", text(relative_path)}});
  }
  keep_local_edit(ctx, key, relative_path);
  return {};
}

// The file's actor is told what a peer write's replace took away and put in place, before
// any later save of the file can reach it: the actor reads an edit on disk as the change
// from the text it knows the file to hold, and without this it still knows the text the
// write replaced, or one older still.
void tell_actor_of_replace(const actors::RequestSender& actor, const stdfs::path& full,
                           const crdt::bridge::FileRead& read, std::string placed,
                           const std::optional<fs::FileStamp>& placed_file) {
  if (!read.stamp) return;  // nothing stood there: no save can have been made from it
  (void)crdt::actor::CrdtActorHandle::send_request(
      actor, crdt::actor::CrdtRequest{crdt::actor::CrdtRequest::FileReplaced{full.string(), read.text, *read.stamp,
                                                                              std::move(placed), placed_file}});
}

// The anti-loop bookkeeping and the event of a peer write's outcome. `credited` says whether
// this call's credit was issued: a write that stopped before its rename issued none.
Status settle_peer_write(const FileSyncContext& ctx, const stdfs::path& full, const std::string& key,
                         std::string_view relative_path, std::string_view new_text, bool existed, bool credited,
                         const crdt::bridge::WriteOutcome& outcome) {
  if (auto* written = std::get_if<crdt::bridge::WriteOutcome::Written>(&outcome.value)) {
    if (existed) ctx.anti_loop->record_written_hash(key, written->hash);
    emit_sync_file_updated(*ctx.event_sink, ctx.space_id, relative_path, new_text);
    return {};
  }
  if (auto* same = std::get_if<crdt::bridge::WriteOutcome::Unchanged>(&outcome.value)) {
    if (existed) ctx.anti_loop->record_written_hash(key, same->hash);
    if (credited) ctx.anti_loop->withdraw_credit(key);
    return {};
  }
  if (credited && existed && !exists_no_follow(full)) {
    log::error("[SYNC] a failed write left the file missing; keeping the anti-loop credit so the deletion is not "
               "propagated to peers: " + outcome.message(),
               {{"op", "atomic_write_destroyed_target"}, {"path", key}});
  } else if (credited) {
    ctx.anti_loop->withdraw_credit(key);
  }
  return fail(outcome.message());
}

// How often a peer write reads the file again when it changed between the read and the
// rename, before it leaves the file as it is.
constexpr int kPeerWriteReads = 3;

std::function<void(const stdfs::path&)>& between_read_and_write() {
  static auto* hook = new std::function<void(const stdfs::path&)>();
  return *hook;
}

std::function<void(const stdfs::path&)>& before_replace() {
  static auto* hook = new std::function<void(const stdfs::path&)>();
  return *hook;
}

}  // namespace

void testing::set_between_read_and_write(std::function<void(const stdfs::path&)> hook) {
  between_read_and_write() = std::move(hook);
}

void testing::set_before_replace(std::function<void(const stdfs::path&)> hook) { before_replace() = std::move(hook); }

std::string credit_key(const stdfs::path& p) { return workspace::strip_verbatim_prefix(text(p.string())); }

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  (void)stdfs::symlink_status(p, ec);
  return !ec;
}

bool regular_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::symlink_status(p, ec));
}

asio::awaitable<Result<Bytes>> read_message(quic::RecvStream* recv) {
  auto head_op = recv->read_exact(4);
  auto head = co_await std::move(head_op);
  if (!head) co_return fail("Failed to read message length: " + head.error());
  std::array<std::uint8_t, 4> header{};
  std::copy(head->begin(), head->end(), header.begin());
  auto length = protocol::frame_body_length(header);
  if (!length) co_return std::unexpected(length.error());
  if (*length == 0) co_return Bytes{};
  auto body_op = recv->read_exact(*length);
  auto body = co_await std::move(body_op);
  if (!body) co_return fail("Failed to read message body: " + body.error());
  co_return std::move(*body);
}

asio::awaitable<Status> FrameReader::fill(std::size_t n) {
  constexpr std::size_t kReadBytes = 1u << 20;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    const std::size_t missing = n - (buf_.size() - pos_);
    auto op = recv_->read_some(std::max(missing, kReadBytes));
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(got.error());
    if (got->empty())
      co_return fail("the stream ended after " + std::to_string(buf_.size() - pos_) + " of " + std::to_string(n) +
                     " bytes");
    if (pos_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    buf_.insert(buf_.end(), got->begin(), got->end());
  }
  co_return Status{};
}

asio::awaitable<Result<Bytes>> FrameReader::read_message() {
  auto head_op = fill(4);
  if (Status head = co_await std::move(head_op); !head) co_return fail("Failed to read message length: " + head.error());
  std::array<std::uint8_t, 4> header{};
  std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), 4, header.begin());
  auto length = protocol::frame_body_length(header);
  if (!length) co_return std::unexpected(length.error());
  pos_ += 4;
  if (*length == 0) co_return Bytes{};
  auto body_op = fill(*length);
  if (Status body = co_await std::move(body_op); !body) co_return fail("Failed to read message body: " + body.error());
  const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
  Bytes out(from, from + static_cast<std::ptrdiff_t>(*length));
  pos_ += *length;
  co_return out;
}

Bytes FrameReader::take_unread() {
  Bytes out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
  buf_.clear();
  pos_ = 0;
  return out;
}

asio::awaitable<Status> write_message(quic::SendStream* send, Bytes body) {
  auto header = protocol::frame_header(body.size());
  if (!header) co_return std::unexpected(header.error());
  // One write of length and body together: half the hand-offs for small messages.
  Bytes frame;
  frame.reserve(4 + body.size());
  frame.insert(frame.end(), header->begin(), header->end());
  frame.insert(frame.end(), body.begin(), body.end());
  body = Bytes{};
  auto op = send->write_all(frame);
  Status written = co_await std::move(op);
  if (!written) co_return fail("Failed to write message body: " + written.error());
  co_return Status{};
}

asio::awaitable<Status> FrameBatch::write(Bytes body) {
  auto header = protocol::frame_header(body.size());
  if (!header) co_return std::unexpected(header.error());
  const std::size_t frame = header->size() + body.size();
  // A frame that would not fit sends the batch before it, and a batch gets its room at
  // once: grown frame by frame, the buffer was copied into ever larger fresh allocations
  // some seven times before each flush.
  if (!pending_.empty() && pending_.size() + frame > kFlushBytes) {
    auto op = flush();
    if (Status sent = co_await std::move(op); !sent) co_return sent;
  }
  if (pending_.empty()) pending_.reserve(std::max(kFlushBytes, frame));
  pending_.insert(pending_.end(), header->begin(), header->end());
  pending_.insert(pending_.end(), body.begin(), body.end());
  body = Bytes{};
  if (pending_.size() < kFlushBytes) co_return Status{};
  auto op = flush();
  co_return co_await std::move(op);
}

asio::awaitable<Status> FrameBatch::flush() {
  if (pending_.empty()) co_return Status{};
  Bytes frames = std::move(pending_);
  pending_ = Bytes{};
  // Handed over, not copied: the stream takes the buffer as it is.
  auto op = send_->write_all(std::move(frames));
  Status written = co_await std::move(op);
  if (!written) co_return fail("Failed to write message body: " + written.error());
  co_return Status{};
}

bool kept_whole_by_size(std::uint64_t size, std::string_view relative_path) {
  return protocol::kept_whole_by_size(size, relative_path.size());
}

bool check_send_size(std::size_t encoded_size, std::string_view relative_path, const FileSyncContext& ctx) {
  auto reason = protocol::oversize_reason(encoded_size);
  if (!reason) return true;
  log::error("[SYNC] not sending " + std::string(relative_path) + ": " + *reason,
             {{"op", "file_too_large_to_send"}, {"peer", ctx.peer_id}, {"path", relative_path}, {"bytes", encoded_size}});
  emit_sync_file_error(*ctx.event_sink, ctx.space_id, relative_path, "send", *reason);
  return false;
}

asio::awaitable<Result<bool>> send_file_message(quic::SendStream* send, Bytes body, std::string relative_path,
                                                const FileSyncContext& ctx) {
  if (!check_send_size(body.size(), relative_path, ctx)) co_return false;
  auto op = write_message(send, std::move(body));
  Status written = co_await std::move(op);
  if (!written) co_return std::unexpected(written.error());
  co_return true;
}

asio::awaitable<Result<bool>> send_file_message(FrameBatch* send, Bytes body, std::string relative_path,
                                                const FileSyncContext& ctx) {
  if (!check_send_size(body.size(), relative_path, ctx)) co_return false;
  auto op = send->write(std::move(body));
  Status written = co_await std::move(op);
  if (!written) co_return std::unexpected(written.error());
  co_return true;
}

void report_peer_path_rejected(std::string_view peer, std::string_view relative_path, std::string_view reason) {
  log::error("[SYNC] refused a peer-supplied path",
             {{"op", "peer_path_rejected"}, {"peer", peer}, {"path", text(relative_path)}, {"reason", reason}});
}

bool ignored_here(const FileSyncContext& ctx, const workspace::IgnoreRules& rules, std::string_view relative_path, bool is_dir) {
  if (rules.empty() || !rules.is_ignored(relative_path, is_dir || relative_path.ends_with('/'))) return false;
  log::debug("[SYNC] declining a peer change to a path this device ignores",
             {{"op", "peer_change_ignored"}, {"peer", ctx.peer_id}, {"path", text(relative_path)}});
  return true;
}

Result<stdfs::path> resolve_beneath(const FileSyncContext& ctx, std::string_view relative_path, bool create_parents) {
  auto joined = paths::path_guard::join_for_write(ctx.space_root, relative_path, create_parents);
  if (!joined) return fail(joined.error().text());
  return std::move(*joined);
}

Result<std::string> read_regular_file(const FileSyncContext& ctx, std::string_view relative_path) {
  auto path = resolve_beneath(ctx, relative_path, false);
  if (!path) return std::unexpected(path.error());
  const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(path->string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(path->string() + " is not a regular file");
  }
  auto bytes = fs::read_to_end(fd, static_cast<std::size_t>(st.st_size), true);
  ::close(fd);
  if (!bytes) return fail(path->string() + ": " + std::strerror(bytes.error()));
  return std::move(*bytes);
}

asio::awaitable<Status> write_peer_file(const FileSyncContext& ctx, std::string relative_path, std::string new_text,
                                        std::optional<actors::RequestSender> actor,
                                        std::optional<std::string> actor_wrote) {
  auto full = resolve_beneath(ctx, relative_path, true);
  if (!full) co_return std::unexpected(full.error());
  const std::string key = workspace::strip_verbatim_prefix(full->string());
  auto mutex = PathLocks::instance().mutex_for(key);
  auto lock_op = mutex->lock();
  auto guard = co_await std::move(lock_op);
  if (actor) {
    auto op = actors::document_text(*actor);
    if (auto latest = co_await std::move(op)) new_text = std::move(*latest);
  }
  const bool existed = exists_no_follow(*full);
  if (std::error_code ec; existed && !stdfs::is_regular_file(stdfs::symlink_status(*full, ec)))
    co_return fail("refusing to write `" + relative_path + "`: it is not a regular file here");
  if (!actor_wrote) {
    ctx.anti_loop->issue_credit(key);
    const crdt::bridge::WriteOutcome outcome = crdt::bridge::write_document(*full, new_text);
    co_return settle_peer_write(ctx, *full, key, relative_path, new_text, existed, true, outcome);
  }
  // One read decides both whether the file was edited here and what to write, and the
  // file is replaced only while it still holds what was read: a save that lands after the
  // read is not written over (bar the few system calls between the writer's last look and
  // its rename). The credit is issued only after that look, so that a save the writer
  // stepped back from finds no credit of ours to make the watcher drop its event.
  for (int reads = 0; reads < kPeerWriteReads; ++reads) {
    const crdt::bridge::FileRead read = crdt::bridge::read_for_write(*full);
    if (edited_since(read, *actor_wrote, new_text)) {
      keep_local_edit(ctx, key, relative_path);
      co_return Status{};
    }
    if (between_read_and_write()) between_read_and_write()(*full);
    bool credited = false;
    const crdt::bridge::WriteOutcome outcome = crdt::bridge::write_document_over(*full, new_text, read, [&] {
      ctx.anti_loop->issue_credit(key);
      credited = true;
      if (before_replace()) before_replace()(*full);
    });
    if (auto* written = std::get_if<crdt::bridge::WriteOutcome::Written>(&outcome.value)) {
      std::string ours = crdt::bridge::keep_line_endings(read.text, new_text);
      if (actor) tell_actor_of_replace(*actor, *full, read, ours, written->placed);
      if (written->late_save)
        co_return put_back_late_save(ctx, *full, key, relative_path, *written->late_save, ours, credited);
    }
    if (!std::holds_alternative<crdt::bridge::WriteOutcome::Changed>(outcome.value))
      co_return settle_peer_write(ctx, *full, key, relative_path, new_text, existed, credited, outcome);
  }
  // Still changing under every read: it is being edited here.
  keep_local_edit(ctx, key, relative_path);
  co_return Status{};
}

namespace {

// Whether `ours`, the file a peer's new file would land on, already holds `content`
// (`*same`); when it holds something else, it is first kept as a conflict copy beside it.
Status keep_ours_unless_same(const std::string& ours, std::span<const std::uint8_t> content, const stdfs::path& full_path,
                             std::string_view relative_path, bool* same) {
  if (ours.size() == content.size() && std::equal(content.begin(), content.end(), ours.begin(),
                                                  [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); })) {
    *same = true;
    return {};
  }
  auto kept = crdt::actor::set_aside_copy(full_path.string(), ours, crdt::board::current_author(), false);
  if (!kept) return fail("could not keep this device's copy before writing the peer's: " + kept.error());
  log::warn("[SYNC] a peer sent a file this device already holds with other content; ours was kept as " + kept->string(),
            {{"op", "peer_create_kept_ours"}, {"path", relative_path}, {"copy", *kept}});
  return {};
}

}  // namespace

Status write_new_file(const FileSyncContext& ctx, const stdfs::path& full_path, std::string_view relative_path,
                      std::span<const std::uint8_t> content, bool* same) {
  *same = false;
  std::error_code ec;
  const auto status = stdfs::symlink_status(full_path, ec);
  if (!ec && stdfs::exists(status)) {
    if (!stdfs::is_regular_file(status))
      return fail("refusing to write over `" + std::string(relative_path) + "`: it is not a regular file here");
    auto ours = read_regular_file(ctx, relative_path);
    if (!ours) return std::unexpected(ours.error());
    if (auto kept = keep_ours_unless_same(*ours, content, full_path, relative_path, same); !kept) return kept;
  }
  return fs::atomic_write(full_path, content);
}

Status write_new_file_in(const fs::Folder& folder, std::string_view name,
                         const stdfs::path& full_path, std::string_view relative_path,
                         std::span<const std::uint8_t> content, bool* same) {
  *same = false;
  const std::string leaf(name);
  struct stat st {};
  if (::fstatat(folder.fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail("refusing to write over `" + std::string(relative_path) + "`: it is not a regular file here");
    auto ours = fs::read_regular_beneath(folder, leaf);
    if (!ours) return fail(full_path.string() + ": " + ours.error().message());
    if (auto kept = keep_ours_unless_same(*ours, content, full_path, relative_path, same); !kept) return kept;
  } else if (errno != ENOENT) {
    return fail(full_path.string() + ": " + std::strerror(errno));
  }
  return fs::replace_beneath(folder, leaf, content, relative_path);
}

Status rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int err = errno;
  if (err == EEXIST) return fail("`" + to.string() + "` already exists; nothing was replaced");
  return fail("rename " + from.string() + " -> " + to.string() + ": " + std::strerror(err));
}

// Moves a file's manifest entry, never over an entry already at the new path.
asio::awaitable<void> move_manifest_entry(const FileSyncContext& ctx, std::string from, std::string to,
                                          std::string_view failure_text, std::string_view op) {
  auto move = async::run_blocking([root = ctx.space_root, space = ctx.space_id, from, to] {
    return workspace::modify_manifest(root, space, [&](workspace::SpaceManifest& m) -> Status {
      auto it = m.files.find(from);
      if (it == m.files.end()) return {};
      if (m.files.contains(to)) return fail("the manifest already tracks " + to + "; its entry was kept");
      workspace::FileMeta meta = std::move(it->second);
      m.files.erase(it);
      m.files.emplace(to, std::move(meta));
      return {};
    });
  });
  Status moved = co_await std::move(move);
  if (!moved)
    log::warn(std::string(failure_text) + moved.error(), {{"op", op}, {"from", text(from)}, {"to", text(to)}});
}

}  // namespace tarv::sync::manager::file_sync::io
