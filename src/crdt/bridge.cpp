#include "crdt/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "crdt/board_document.h"
#include "crdt/board_format.h"
#include "crdt/text_diff.h"
#include "paths/space_names.h"
#include "paths/unicode_text.h"
#include "platform/diff/myers.h"
#include "platform/fs/atomic.h"
#include "platform/fs/beneath.h"
#include "platform/fs/read.h"
#include "platform/hash/fast_hash.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "platform/util/crlf.h"
#include "platform/util/os_error.h"
#include "workspace/file_ids.h"

namespace tarv::crdt::bridge {
namespace {

namespace stdfs = std::filesystem;

Result<std::string> read_bytes(const stdfs::path& path) {
  auto bytes = fs::read_whole_file(path);
  if (!bytes) return fail(os_error_text(bytes.error()));
  return std::move(*bytes);
}

bool is_utf8(std::string_view bytes) { return diff::is_well_formed_utf8(bytes); }

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string fast_hash_of(std::string_view bytes) {
  return hash::fast_hash_of_head(bytes.size(), bytes.substr(0, std::min(bytes.size(), hash::kFastHashHead)));
}

// A file at least this large is first read block by block through one buffer to see that it
// is UTF-8 text: one that is not (a video, an archive) is never held in memory whole, and
// that read ends at the first block that shows it.
constexpr std::uint64_t kCheckedBeforeReadFrom = 8u << 20;
constexpr std::size_t kCheckBlock = 1u << 20;
// What head_shows_no_text reads: a file that is no text shows it within its first bytes.
constexpr std::size_t kHeadChecked = 4096;

// Where the UTF-8 sequences of `bytes` that are surely whole end: a sequence cut short by
// the end is left for the next block.
std::size_t whole_sequences_end(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(n, 4); ++back) {
    const auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the lead lies further back
    const std::size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return length > back ? n - back : n;
  }
  return n;  // continuation bytes only: the check finds them wrong
}

// Whether the regular file at `relative` is UTF-8 text, read block by block; its metadata as
// opened goes to `opened`, its first bytes (up to the fast hash's head) to `head`.
std::expected<bool, fs::ReadError> is_utf8_file(const fs::Folder& root, std::string_view relative,
                                                struct stat& opened, std::string& head) {
  bool text = true;
  std::string pending;
  auto read = fs::read_blocks_beneath(root, relative, kCheckBlock, [&](const struct stat& st, std::string_view block) {
    opened = st;
    if (head.size() < hash::kFastHashHead)
      head.append(block.substr(0, std::min(block.size(), hash::kFastHashHead - head.size())));
    pending.append(block);
    const std::size_t end = whole_sequences_end(pending);
    if (!is_utf8(std::string_view(pending).substr(0, end))) {
      text = false;
      return false;
    }
    pending.erase(0, end);
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return text && is_utf8(pending);
}

// What a load notes of a large file that is no text, without holding it or waiting for a
// read of all of it: its content hash is left to the reconcile pass, which takes it from
// the whole-file hashing (a large file's hashes are remembered, and a read already under
// way is waited for there, not here). None when the file was too new to tell.
std::optional<load_seen::Seen> seen_of_large_file(const struct stat& opened, std::string_view head,
                                                  std::int64_t read_from) {
  const fs::FileStamp stamp = fs::stamp_of(opened);
  if (!fs::older_than_reading(stamp, read_from)) return std::nullopt;
  load_seen::Seen seen;
  seen.size = static_cast<std::uint64_t>(opened.st_size);
  seen.fast_hash = hash::fast_hash_of_head(seen.size, head);
  seen.stamp = stamp;
  seen.read_from_ns = read_from;
  return seen;
}

}  // namespace

std::optional<mode_t> regular_file_mode(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 07777;
}

Result<std::optional<stdfs::path>> sidecar_path(const stdfs::path& root, std::string_view file_id) {
  if (root.empty()) return std::optional<stdfs::path>{};
  if (file_id.empty()) {
    log::error("[CRDT] a file inside a space has no identity; refusing to open a sidecar for it",
               {{"op", "empty_file_id_refused"}, {"root", root}});
    return fail("refusing to resolve a CRDT sidecar for an empty file id (space " + root.string() +
                "): an empty id names `.crdt`, which every other empty-id file would share");
  }
  if (auto checked = workspace::check_file_id(file_id); !checked) {
    log::error("[CRDT] a file id that is not one names no sidecar",
               {{"op", "invalid_file_id_refused"}, {"root", root}});
    return std::unexpected(checked.error());
  }
  return std::optional<stdfs::path>{root / paths::kTarvDirName / paths::kStatesDirName / (std::string(file_id) + ".crdt")};
}

Result<std::string> read_disk_text(const stdfs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  return disk_text_of(*bytes);
}

Result<std::string> disk_text_of(std::string_view bytes) {
  if (!is_utf8(bytes)) return fail("stream did not contain valid UTF-8");
  return crlf_to_lf(bytes);
}

Result<std::optional<CrdtDocument>> read_sidecar(const stdfs::path& root, std::string_view file_id) {
  auto path = sidecar_path(root, file_id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return std::optional<CrdtDocument>{};
  std::error_code ec;
  (void)stdfs::status(**path, ec);
  if (ec) return std::optional<CrdtDocument>{};
  auto bytes = read_bytes(**path);
  if (!bytes) return fail("CRDT state exists but could not be read (" + (*path)->string() + "): " + bytes.error());
  auto doc = CrdtDocument::from_saved_state(
      ByteView(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!doc) return fail("CRDT state exists but could not be parsed (" + (*path)->string() + "): " + doc.error());
  return std::optional<CrdtDocument>(std::move(*doc));
}

Result<std::optional<Bytes>> sidecar_state_bytes(const stdfs::path& root, std::string_view file_id) {
  auto stored = read_sidecar(root, file_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Bytes>{};
  return std::optional<Bytes>((*stored)->encode_full_state());
}

CrdtDocument seed_from_text(std::string_view text) {
  CrdtDocument doc = CrdtDocument::create();
  if (!text.empty()) doc.apply_local_edit(0, 0, text);
  return doc;
}

CrdtDocument seed_document(const stdfs::path& file, std::string_view text) {
  if (!board::is_board_path(file.string())) return seed_from_text(text);
  CrdtDocument doc = CrdtDocument::create();
  board::seed_from_lines(doc, text);
  return doc;
}

Result<CrdtDocument> open_file_document(const stdfs::path& file, const stdfs::path& root,
                                        std::string_view file_id, bool* seeded) {
  if (auto checked = sidecar_path(root, file_id); !checked) return std::unexpected(checked.error());
  if (!root.empty()) {
    auto folder = fs::Folder::open(root);
    if (!folder) return fail("Failed to read file: " + folder.error());
    auto opened = open_space_document(*folder, root, file, file_id);
    if (!opened) return std::unexpected(opened.error());
    if (seeded) *seeded = opened->seeded;
    return std::move(opened->document);
  }
  auto text = read_disk_text(file);
  if (!text) return fail("Failed to read file: " + text.error());
  if (seeded) *seeded = true;
  if (log::enabled(log::Level::Debug)) log::debug("No CRDT sidecar for " + file.string() + "; seeding from file text",
                                                  {{"op", "crdt_sidecar_missing_seeded"}});
  return seed_document(file, *text);
}

bool head_shows_no_text(const fs::Folder& root, std::string_view relative) {
  bool no_text = false;
  auto read = fs::read_blocks_beneath(root, relative, kHeadChecked, [&](const struct stat&, std::string_view head) {
    no_text = !is_utf8(head.substr(0, whole_sequences_end(head)));
    return false;  // the first block decides
  });
  return read && no_text;
}

Result<OpenedDocument> open_space_document(const fs::Folder& root, const stdfs::path& root_path, const stdfs::path& file,
                                           std::string_view file_id, std::optional<load_seen::Seen>* seen) {
  auto sidecar = sidecar_path(root_path, file_id);
  if (!sidecar) return std::unexpected(sidecar.error());
  const std::string relative = file.lexically_relative(root_path).generic_string();
  if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../"))
    return fail("Failed to read file: " + file.string() + " is not inside the space " + root_path.string());
  // The file's text; none when the path is a link, lies below one, or is no regular file.
  std::optional<std::string> text;
  const std::int64_t read_from = seen ? fs::file_clock_now_ns() : 0;
  struct stat opened {};
  struct stat probed {};
  const bool large = ::fstatat(root.fd(), relative.c_str(), &probed, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISREG(probed.st_mode) && static_cast<std::uint64_t>(probed.st_size) >= kCheckedBeforeReadFrom;
  if (large) {
    std::string head;
    auto checked = is_utf8_file(root, relative, opened, head);
    if (checked && !*checked) {
      if (seen) *seen = seen_of_large_file(opened, head, read_from);
      return fail("Failed to read file: stream did not contain valid UTF-8");
    }
  }
  auto bytes = fs::read_regular_beneath(root, relative, seen ? &opened : nullptr);
  if (bytes && seen) {
    *seen = load_seen::of_bytes(*bytes);
    (*seen)->stamp = fs::stamp_of(opened);
    (*seen)->read_from_ns = read_from;
  }
  if (bytes) {
    auto decoded = disk_text_of(*bytes);
    if (!decoded) return fail("Failed to read file: " + decoded.error());
    text = std::move(*decoded);
  } else if (bytes.error().kind == fs::ReadFailure::NotRegular) {
    log::warn("[CRDT] the file is not a regular file beneath the space (a link, or below one); its content is not read",
              {{"op", "disk_text_not_regular"}, {"path", file}});
  } else {
    return fail("Failed to read file: " + bytes.error().message() + " (os error " +
                std::to_string(bytes.error().os_error) + ")");
  }
  // The sidecar, read the same way.
  const std::string sidecar_relative = std::string(paths::kStatesRelativeDir) + "/" + std::string(file_id) + ".crdt";
  std::optional<CrdtDocument> stored;
  auto state = fs::read_regular_beneath(root, sidecar_relative);
  if (state) {
    auto doc = CrdtDocument::from_saved_state(ByteView(reinterpret_cast<const std::uint8_t*>(state->data()), state->size()));
    if (!doc) return fail("CRDT state exists but could not be parsed (" + (*sidecar)->string() + "): " + doc.error());
    stored.emplace(std::move(*doc));
  } else if (state.error().kind != fs::ReadFailure::Missing) {
    return fail("CRDT state exists but could not be read (" + (*sidecar)->string() + "): " + state.error().message());
  }
  const bool board_path = board::is_board_path(file.string());
  if (stored) {
    if (log::enabled(log::Level::Debug)) log::debug("Loaded CRDT state from shadow registry for " + std::string(file_id),
                                                    {{"op", "crdt_state_from_shadow_registry"}});
    bool as_stored = !text;
    if (text) {
      as_stored = (!board_path || board::is_board_document(*stored)) && board::render_document_text(*stored) == *text;
      if (!as_stored) sync_document_with_disk(*stored, *text, file_id, board_path);
    }
    return OpenedDocument{std::move(*stored), false, as_stored};
  }
  if (log::enabled(log::Level::Debug)) log::debug("No CRDT sidecar for " + file.string() + "; seeding from file text",
                                                  {{"op", "crdt_sidecar_missing_seeded"}});
  return OpenedDocument{seed_document(file, text ? *text : std::string()), true, false};
}

void sync_document_with_disk(CrdtDocument& doc, std::string_view disk_text, std::string_view file_id,
                             bool is_board_path) {
  if (!is_board_path || board::is_board_document(doc)) {
    const std::string rendered = board::render_document_text(doc);
    if (rendered == disk_text) return;
    log::debug("CRDT state out of sync with disk text for " + std::string(file_id) + ", applying diff...",
               {{"op", "crdt_state_behind_disk_text"}});
    apply_diff_to_doc(doc, rendered, disk_text);
    return;
  }
  log::info("[CRDT] a board's history now holds its lines, not its text",
            {{"op", "board_lines_taken_in"}, {"crdt_id", file_id}});
  board::seed_from_lines(doc, disk_text);
}

Result<stdfs::path> space_write_path(const stdfs::path& root, const stdfs::path& file) {
  if (root.empty()) return file;
  const std::string relative = file.lexically_relative(root).generic_string();
  if (relative.empty() || relative == "." || relative == ".." || relative.starts_with("../"))
    return fail("refusing `" + file.string() + "`: it is not inside the space " + root.string());
  return fs::with_text(fs::join_beneath(root, relative, {.file_leaf = true}));
}

namespace {

// The checked join and atomic_write with its retries: every refusal in its exact words.
Status save_sidecar_by_path(ByteView state, const stdfs::path& root, const stdfs::path& path) {
  if (auto checked = space_write_path(root, path); !checked) return std::unexpected(checked.error());
  return fs::atomic_write(path, state);
}

// Writes `state` as the sidecar at `path`, which sidecar_path gave for the file id: through
// the held folders when there are any, else (or when they stand in the way) by its path.
Status write_sidecar_state(ByteView state, const fs::Folder* root, const stdfs::path& root_path,
                           std::string_view file_id, const stdfs::path& path, const fs::Folder* states_folder,
                           bool found_missing = false) {
  const std::string states(paths::kStatesRelativeDir);
  const std::string name = std::string(file_id) + ".crdt";
  if (states_folder) {
    if (fs::replace_beneath(*states_folder, name, state, states + "/" + name, found_missing)) return {};
  } else if (root) {
    if (auto folder = root->open_beneath(states))
      if (fs::replace_beneath(*folder, name, state, states + "/" + name, found_missing)) return {};
  }
  // Whatever stood in the way, the path-based save says it in its words, or gets through.
  return save_sidecar_by_path(state, root_path, path);
}

}  // namespace

Status save_sidecar(const CrdtDocument& doc, const stdfs::path& root, std::string_view file_id) {
  auto path = sidecar_path(root, file_id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return {};
  auto folder = fs::Folder::open(root);
  return write_sidecar_state(doc.encode_full_state(), folder ? &*folder : nullptr, root, file_id, **path, nullptr);
}

Status save_sidecar(const CrdtDocument& doc, const fs::Folder& root, const stdfs::path& root_path,
                    std::string_view file_id, const fs::Folder* states_folder, bool found_missing) {
  auto path = sidecar_path(root_path, file_id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return {};
  return write_sidecar_state(doc.encode_full_state(), &root, root_path, file_id, **path, states_folder, found_missing);
}

Status save_sidecar_state(ByteView state, const fs::Folder& root, const stdfs::path& root_path,
                          std::string_view file_id, const fs::Folder* states_folder) {
  auto path = sidecar_path(root_path, file_id);
  if (!path) return std::unexpected(path.error());
  if (!*path) return {};
  return write_sidecar_state(state, &root, root_path, file_id, **path, states_folder);
}

std::string keep_line_endings(const std::optional<std::string>& current, std::string_view text) {
  if (!current || current->find("\r\n") == std::string::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::optional<std::string> read_current_text(const stdfs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes || !is_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

namespace {

// Whether the file still holds what `read` found: the same stamp and, while the stamp is
// too new to show a later write of the same size within the file clock's step, the same
// bytes read again.
bool still_as_read(const stdfs::path& path, const FileRead& read) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && read.absent;
  if (!read.stamp || fs::stamp_of(st) != *read.stamp) return false;
  if (fs::older_than_reading(*read.stamp, read.read_from_ns)) return true;
  const FileRead again = read_for_write(path);
  return again.stamp == read.stamp && again.text == read.text && again.not_text == read.not_text;
}

// Whether a file that was renamed away since `read` (which changed its change time) shows
// by its stat alone that it was not written since: the same inode, size and modification
// time, old enough to show a later write.
bool unwritten_since(const struct stat& st, const FileRead& read) {
  if (!read.stamp) return false;
  fs::FileStamp now = fs::stamp_of(st);
  now.ctime_ns = read.stamp->ctime_ns;
  return now == *read.stamp && fs::older_than_reading(*read.stamp, read.read_from_ns);
}

bool holds_what_was_read(const std::string& bytes, const FileRead& read) {
  if (read.text) return bytes == *read.text;
  if (read.not_text) return bytes == *read.not_text;
  return bytes.empty() && read.absent;
}

// Writes `out` to the file unless the file holds it already; with `read`, only while the
// file still holds what was read.
WriteOutcome write_out(const stdfs::path& path, const std::string& out, const std::optional<std::string>& current,
                       const FileRead* read, const std::function<void()>& before_replace) {
  if (current && *current == out) {
    log::debug("[IO] content already on disk; skipping the write", {{"op", "write_document_noop"}, {"path", path}});
    return {WriteOutcome::Unchanged{fast_hash_of(out)}};
  }
  auto temp = fs::atomic_temp_path(path);
  if (!temp) return {WriteOutcome::Failed{temp.error()}};
  // A file that was private stays private: the temporary file takes the target's bits
  // while it is still empty, before the first byte of its content goes in.
  const std::optional<mode_t> target_mode = regular_file_mode(path);
  const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, target_mode ? (*target_mode & 0600) : 0666);
  if (fd < 0) return {WriteOutcome::Failed{std::string("Failed to write temp file: ") + std::strerror(errno)}};
  Status written = target_mode && ::fchmod(fd, *target_mode) != 0 ? fail(std::strerror(errno)) : Status{};
  if (written) written = write_all(fd, out);
  std::optional<fs::FileStamp> placed;
  if (struct stat st {}; written && ::fstat(fd, &st) == 0) placed = fs::stamp_of(st);
  if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
  if (!written) {
    ::unlink(temp->c_str());  // a full disk must not fill up with temporary files
    return {WriteOutcome::Failed{"Failed to write temp file: " + written.error()}};
  }
  if (!read) {
    if (auto replaced = fs::atomic_replace(*temp, path); !replaced) return {WriteOutcome::Failed{replaced.error()}};
    return {WriteOutcome::Written{fast_hash_of(out), std::nullopt, placed}};
  }
  // The last look comes after the temporary file is full, as near the rename as it can be.
  // No call renames only while the target holds given bytes: what lands after this look
  // is read from the replaced file instead.
  if (!still_as_read(path, *read)) {
    ::unlink(temp->c_str());
    log::debug("[IO] the file changed after it was read; it is not replaced",
               {{"op", "write_document_file_changed"}, {"path", path}});
    return {WriteOutcome::Changed{}};
  }
  if (before_replace) before_replace();
  auto old = fs::atomic_replace_reading_old(*temp, path, [read](const struct stat& st) { return unwritten_since(st, *read); });
  if (!old) return {WriteOutcome::Failed{old.error()}};
  std::optional<std::string> late_save;
  if (*old && !holds_what_was_read(**old, *read)) {
    log::info("[IO] a save reached the file while it was replaced; it is handed back to be taken in",
              {{"op", "write_document_late_save"}, {"path", path}, {"bytes", (*old)->size()}});
    late_save = std::move(**old);
  }
  return {WriteOutcome::Written{fast_hash_of(out), std::move(late_save), placed}};
}

}  // namespace

FileRead read_for_write(const stdfs::path& path) {
  FileRead read;
  read.read_from_ns = fs::file_clock_now_ns();
  struct stat st {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (::lstat(path.c_str(), &st) == 0)
      read.stamp = fs::stamp_of(st);
    else
      read.absent = err == ENOENT && errno == ENOENT;
    return read;
  }
  if (::fstat(fd, &st) == 0) {
    read.stamp = fs::stamp_of(st);
    if (S_ISREG(st.st_mode)) {
      if (auto bytes = fs::read_to_end(fd, static_cast<std::size_t>(st.st_size), true)) {
        if (is_utf8(*bytes))
          read.text = std::move(*bytes);
        else
          read.not_text = std::move(*bytes);
      }
    }
  }
  ::close(fd);
  return read;
}

WriteOutcome write_document(const stdfs::path& path, std::string_view text) {
  const std::optional<std::string> current = read_current_text(path);
  return write_out(path, keep_line_endings(current, text), current, nullptr, {});
}

WriteOutcome write_document_over(const stdfs::path& path, std::string_view text, const FileRead& read,
                                 const std::function<void()>& before_replace) {
  return write_out(path, keep_line_endings(read.text, text), read.text, &read, before_replace);
}

WriteOutcome write_bytes_over(const stdfs::path& path, const std::string& bytes, const FileRead& read) {
  return write_out(path, bytes, read.text, &read, {});
}

}  // namespace tarv::crdt::bridge

namespace tarv::crdt {

void emit_sync_crdt_update(workspace::EventSink& sink, CrdtUpdateEvent event) {
  // JSON texts must be UTF-8: a path that is not is shown with replacement characters.
  json::Json payload;
  try {
    payload = json::Json::object();
    payload["relative_path"] = paths::unicode::to_utf8_lossy(event.relative_path);
    payload["replaced_with"] =
        event.replaced_with ? json::Json(paths::unicode::to_utf8_lossy(*event.replaced_with)) : json::Json(nullptr);
    payload["space_id"] = paths::unicode::to_utf8_lossy(event.space_id);
    workspace::put_event_bytes(payload, "update", event.update);
  } catch (...) {
    return;  // a payload that cannot be built is not emitted
  }
  sink.emit("sync-crdt-update", payload);
}

}  // namespace tarv::crdt
