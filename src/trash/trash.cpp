/*
 * Moves items in and out of the trash by renaming, so contents are never copied and an entry's
 * folder and record are the only state on disk. move_to_trash checks the path, makes an entry
 * folder, renames the item into it, writes the record and then applies retention. Restoring reads
 * that record to find the old path, picks a free name and renames the item back. Purging, emptying
 * and retention all delete through purge_entry. The id suffix and the clock come from a
 * mutex-guarded set of overrides when one is set, else from the system.
 */
#include "trash/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

#include "paths/conflict_copy.h"
#include "paths/path_guard.h"
#include "paths/space_names.h"
#include "platform/fs/beneath.h"
#include "platform/log/log.h"
#include "platform/util/random.h"

namespace tarv::trash {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kMillisPerDay = 86'400'000;
// Fresh ids drawn before a move gives up; a collision needs the same millisecond and the
// same 16 random bits, so more than one retry already means something else is wrong.
constexpr int kIdAttempts = 16;
// Limits the search for a free name in both overloads of free_restore_path; the original name
// counts as one of the tries.
constexpr int kRestoreNameAttempts = 1000;

std::string os_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Replacements for the random suffix and the clock. An empty function means that the real source
// is used.
struct Overrides {
  std::mutex mutex;
  std::function<std::uint16_t()> id_suffix;
  std::function<std::uint64_t()> clock;
};

Overrides& overrides() {
  static Overrides s;
  return s;
}

// The replacement runs with the mutex held, so it must not call set_clock or set_id_suffix_source
// itself: the mutex is not recursive. The real clock is read after the lock is released.
std::uint64_t clock_now() {
  auto& s = overrides();
  {
    std::lock_guard lock(s.mutex);
    if (s.clock) return s.clock();
  }
  return now_millis();
}

std::uint16_t draw_id_suffix() {
  auto& s = overrides();
  {
    std::lock_guard lock(s.mutex);
    if (s.id_suffix) return s.id_suffix();
  }
  std::array<std::uint8_t, 2> bytes{};
  random_bytes(bytes);
  // The first byte is the high one: 0x0a and 0xf3 give 0x0af3, which make_entry_id prints as
  // "0af3".
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

TrashError refused(std::string text) { return {TrashError::Refused{std::move(text)}}; }
TrashError io_error(int err) { return {TrashError::Io{os_error(err)}}; }
TrashError other(std::string text) { return {TrashError::Other{std::move(text)}}; }

// The non-empty, non-"." components of a relative path, joined with "/".
std::string normalised_relative(std::string_view relative) {
  std::string out;
  std::size_t start = 0;
  // Each pass handles the text up to the next "/", and the last pass sets `start` one past the
  // size, which ends the loop. "a//./b/" yields "a", "", ".", "b" and "", of which "a/b" is left.
  // A ".." is kept as it is, so the path guard has to judge the path separately.
  while (start <= relative.size()) {
    auto end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const auto part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out.push_back('/');
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// Expects normalised text, since a trailing "/" would give an empty name. "docs/a.txt" gives
// "a.txt", and an empty path stays empty, which move_to_trash refuses.
std::string last_component(std::string_view normalised) {
  const auto slash = normalised.rfind('/');
  return std::string(slash == std::string_view::npos ? normalised : normalised.substr(slash + 1));
}

// The test subtracts instead of adding, so it cannot overflow itself. A sum too large for 64 bits
// stays at the maximum instead of wrapping to a small number that would look within the size
// limit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Sum of the lengths of the regular files below `folder`, links not followed, whatever
// cannot be read skipped.
std::uint64_t folder_size(const stdfs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Kept apart from `ec`, so a failure on one entry skips that entry without ending the walk.
    std::error_code entry_ec;
    // is_regular_file looks through a link at its target, so a link to a file needs the second
    // test to be left out.
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto size = it->file_size(entry_ec);
    if (!entry_ec) total = saturating_add(total, size);
  }
  return total;
}

// A size that cannot be read counts as 0: the item can still be trashed, but adds nothing to the
// total that retention compares with its limit.
std::uint64_t item_size(const stdfs::path& path) {
  std::error_code ec;
  if (stdfs::is_directory(path, ec)) return folder_size(path);
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

// Makes a fresh entry folder beneath the space root, drawing a new id whenever the one
// drawn is taken by a folder or a record already.
std::expected<std::pair<std::string, stdfs::path>, TrashError> create_entry_folder(
    const stdfs::path& space_root, std::uint64_t millis) {
  // Each try keeps the same milliseconds and changes only the suffix, so the id still tells the
  // removal time.
  for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
    const std::string id = make_entry_id(millis, draw_id_suffix());
    auto folder = fs::join_beneath(space_root, std::string(paths::kTarvDirName) + "/trash/" + id, {.create_parents = true});
    if (!folder) return std::unexpected(other(folder.error().text()));
    struct stat st {};
    // A record can be left without its folder. Its id counts as taken too, because the rename in
    // write_record would replace that record.
    if (::lstat(record_path(space_root, id).c_str(), &st) == 0) continue;
    // mkdir fails when the name exists, so of two moves that draw the same id only one gets the
    // folder; the other sees EEXIST and draws again.
    if (::mkdir(folder->c_str(), 0777) == 0) return std::pair{id, *folder};
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(other("no free trash entry id after " + std::to_string(kIdAttempts) + " tries"));
}

Status write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the part written is cut off the front and the rest
  // is tried again. A call interrupted by a signal is repeated.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// "<id>.json.tmp" then a rename to "<id>.json"; the temporary file never stays behind.
Status write_record(const stdfs::path& space_root, const Entry& entry) {
  const auto record = record_path(space_root, entry.id);
  const stdfs::path temp = record.string() + ".tmp";
  // O_TRUNC clears a temporary file left by an earlier run, and O_NOFOLLOW makes the open fail if
  // that name is a symbolic link.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail("could not write the trash record: " + os_error(errno));
  auto written = write_all(fd, json::to_pretty(entry.serialize()));
  // close can report a write error that write did not, so it is checked before the rename puts the
  // record in place. An earlier error is kept over a later one.
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (written && ::rename(temp.c_str(), record.c_str()) != 0) written = fail(os_error(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return fail("could not write the trash record: " + written.error());
  }
  return {};
}

// Runs after a move has succeeded and gives no status: an entry that cannot be deleted does not
// make the move fail.
void apply_retention(const stdfs::path& space_root) {
  const auto retention = current_retention();
  const auto deleted = purge_past_retention(space_root, retention.max_bytes, retention.max_age_days);
  if (!deleted.empty())
    log::info("[TRASH] deleted for good, past retention",
              {{"op", "trash_retention"}, {"count", deleted.size()}});
}

// Uses lstat, so a symbolic link whose target is gone still counts as occupying its name.
bool exists_no_follow(const stdfs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The first free name for a restored item in `folder` (relative, may be empty).
Result<std::string> free_restore_path(const stdfs::path& space_root, const std::string& folder,
                                      const std::string& name) {
  const auto [stem, extension] = paths::split_file_name_extension(name);
  // For the stem "a" and the extension ".txt" the names tried are "a.txt", "a (restored).txt", "a
  // (restored 2).txt" and so on, the number being one less than `n`.
  for (int n = 1; n <= kRestoreNameAttempts; ++n) {
    std::string candidate = n == 1 ? name
                            : n == 2 ? fmt::format("{} (restored){}", stem, extension)
                                     : fmt::format("{} (restored {}){}", stem, n - 1, extension);
    std::string relative = folder.empty() ? candidate : folder + "/" + candidate;
    if (!exists_no_follow(space_root / relative)) return relative;
  }
  return fail("no free name to restore it under");
}

// The original path when it is free, else the first free caller's candidate.
Result<std::string> free_restore_path(const stdfs::path& space_root, const std::string& original,
                                      const RestoreCandidate& candidate) {
  if (!exists_no_follow(space_root / original)) return original;
  for (int n = 1; n < kRestoreNameAttempts; ++n) {
    std::string relative = candidate(static_cast<std::uint64_t>(n));
    // The candidate comes from the caller, so it passes the path guard before it is looked up. One
    // refused name ends the search instead of moving on to the next.
    if (auto refusal = paths::path_guard::classify(relative))
      return fail("refused: " + std::string(paths::display_text(*refusal)));
    if (!exists_no_follow(space_root / relative)) return relative;
  }
  return fail("no free name to restore it under");
}

}  // namespace

std::string TrashError::text() const {
  // std::visit needs an overload for each alternative of `kind`, so adding an alternative without
  // one here does not compile.
  struct Visitor {
    std::string operator()(const NotThere&) const { return "nothing to move: the file is not there"; }
    std::string operator()(const Refused& r) const { return "refused: " + r.text; }
    std::string operator()(const Io& e) const { return "could not move it to the trash: " + e.os_error; }
    std::string operator()(const Other& o) const { return "could not move it to the trash: " + o.text; }
  };
  return std::visit(Visitor{}, kind);
}

std::uint64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

// The zero padding makes text order equal to time order: 1700000000000 with suffix 10 gives
// "1700000000000-000a". This holds as long as the time fits in 13 digits.
std::string make_entry_id(std::uint64_t millis, std::uint16_t suffix) {
  return fmt::format("{:013}-{:04x}", millis, suffix);
}

std::expected<Entry, TrashError> move_to_trash(const stdfs::path& space_root,
                                               std::string_view relative_path, Cause cause,
                                               std::optional<std::string> content_hash,
                                               std::optional<std::string> file_id,
                                               std::optional<By> by) {
  // Read once, so the id and `deleted_at` carry the same time.
  const std::uint64_t now = clock_now();
  if (auto joined = paths::path_guard::join_checked(space_root, relative_path); !joined)
    return std::unexpected(refused(std::string(paths::display_text(joined.error()))));

  const std::string relative = normalised_relative(relative_path);
  const stdfs::path item = space_root / relative;
  struct stat st {};
  // lstat looks at the item itself, so a symbolic link is moved as a link. ENOTDIR means that a
  // parent in the path is a file, so the item cannot be there either.
  if (::lstat(item.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(TrashError{TrashError::NotThere{}});
    return std::unexpected(io_error(errno));
  }
  const std::string name = last_component(relative);
  if (name.empty()) return std::unexpected(refused("no name"));
  // The item's own folders must lie beneath the root: a link among them would move
  // something from outside the space.
  if (auto beneath = fs::join_beneath(space_root, relative); !beneath)
    return std::unexpected(refused(beneath.error().text()));

  // This size goes into the record, and retention adds up recorded sizes without measuring the
  // trash again.
  const std::uint64_t size = item_size(item);
  auto created = create_entry_folder(space_root, now);
  if (!created) return std::unexpected(created.error());
  const auto& [id, folder] = *created;
  // The item keeps its last path component as its name; restore_entry derives the same name from
  // the record to find it.
  const stdfs::path inside = folder / name;
  if (::rename(item.c_str(), inside.c_str()) != 0) {
    // Saved at once, because the rmdir that follows may overwrite errno.
    const int err = errno;
    ::rmdir(folder.c_str());
    return std::unexpected(io_error(err));
  }

  Entry entry;
  entry.id = id;
  entry.original = std::string(relative_path);
  std::replace(entry.original.begin(), entry.original.end(), '\\', '/');
  // Taken from the lstat result, so a symbolic link is recorded as a File even when it points to a
  // folder.
  entry.kind = S_ISDIR(st.st_mode) ? EntryKind::Folder : EntryKind::File;
  entry.deleted_at = now;
  entry.cause = cause;
  entry.by = std::move(by);
  entry.size = size;
  entry.content_hash = std::move(content_hash);
  entry.file_id = std::move(file_id);
  // If the process ends between the rename and this write, the item stays in a folder without a
  // record, which lists as Unreadable and cannot be restored by restore_entry.
  if (auto written = write_record(space_root, entry); !written) {
    ::rename(inside.c_str(), item.c_str());
    ::rmdir(folder.c_str());
    return std::unexpected(other(written.error()));
  }
  // Comes after the record is written, so the new item's size counts and older entries can make
  // room for it.
  apply_retention(space_root);
  return entry;
}

std::vector<std::string> purge_past_retention(const stdfs::path& space_root, std::uint64_t max_bytes,
                                              std::uint32_t max_age_days) {
  const std::uint64_t now = clock_now();
  std::vector<Entry> entries;
  // Unreadable items are passed over, as they carry neither a size nor a deletion time to judge
  // them by.
  for (auto& item : list_entries(space_root))
    if (auto* entry = std::get_if<Entry>(&item)) entries.push_back(std::move(*entry));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.id < b.id; });

  std::vector<std::string> deleted;
  if (entries.empty()) return deleted;
  std::uint64_t total = 0;
  for (const auto& e : entries) total = saturating_add(total, e.size);
  // The size rule spares this entry, so one item larger than the whole limit survives its own
  // move. The age rule does not spare it.
  const std::string newest = entries.back().id;
  const std::uint64_t max_age = static_cast<std::uint64_t>(max_age_days) * kMillisPerDay;

  // Goes from oldest to newest with a falling total. With a limit of 100 and sizes 60, 50 and 40,
  // the total of 150 drops to 90 after the first deletion, and the others stay unless expired. A
  // failed purge leaves the total unchanged, so the next entries are tried instead.
  for (const auto& e : entries) {
    // A deletion time ahead of the clock, as after the clock was set back, gives age 0 instead of
    // wrapping to a huge age. An entry of exactly the maximum age is still kept.
    const std::uint64_t age = now > e.deleted_at ? now - e.deleted_at : 0;
    const bool expired = age > max_age;
    const bool over_size = total > max_bytes && e.id != newest;
    if (!expired && !over_size) continue;
    if (!purge_entry(space_root, e.id)) continue;
    deleted.push_back(e.id);
    total = total > e.size ? total - e.size : 0;
  }
  return deleted;
}

// The folder goes first and the record last, so when deleting the folder fails the record stays
// for another try.
Status purge_entry(const stdfs::path& space_root, std::string_view id) {
  auto folder = entry_path(space_root, id);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  stdfs::remove_all(*folder, ec);
  if (ec) return fail("could not delete it: " + ec.message());
  if (::unlink(record_path(space_root, id).c_str()) != 0 && errno != ENOENT)
    return fail("could not delete its record: " + os_error(errno));
  return {};
}

Status empty_trash(const stdfs::path& space_root) {
  for (const auto& item : list_entries(space_root))
    if (auto purged = purge_entry(space_root, listed_id(item)); !purged) return purged;
  std::error_code ec;
  stdfs::directory_iterator it(trash_dir(space_root), ec);
  // A trash folder that was never made ends here with success, as there is nothing to empty.
  if (ec) return {};
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) continue;
    // Entries are purged by folder, so records without a folder and temporary files are found only
    // by this sweep. Failures to remove them are ignored.
    if (name.ends_with(".json") || name.ends_with(".json.tmp")) {
      std::error_code remove_ec;
      stdfs::remove(it->path(), remove_ec);
    }
  }
  return {};
}

Result<std::string> restore_entry(const stdfs::path& space_root, std::string_view id) {
  // The null argument becomes an empty function, which selects the built-in "(restored)" names.
  return restore_entry(space_root, id, nullptr);
}

Result<std::string> restore_entry(const stdfs::path& space_root, std::string_view id,
                                  const RestoreCandidate& candidate) {
  auto folder = entry_path(space_root, id);
  if (!folder) return fail(folder.error());
  auto entry = read_entry(space_root, id);
  if (!entry) return fail("its record is missing or damaged, so where it came from is unknown");
  // The record is a file on disk that may have been edited, so its path is checked like one given
  // by a caller.
  if (auto refusal = paths::path_guard::classify(entry->original))
    return fail("refused: " + std::string(paths::display_text(*refusal)));

  const std::string original = normalised_relative(entry->original);
  const std::string name = last_component(original);
  const stdfs::path item = *folder / name;
  if (!exists_no_follow(item)) return fail("the trashed item is missing from its entry");

  // "docs/a.txt" gives the parent "docs"; an item from the top of the space has an empty parent.
  const auto slash = original.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : original.substr(0, slash);
  auto destination = candidate ? free_restore_path(space_root, original, candidate)
                               : free_restore_path(space_root, parent, name);
  if (!destination) return fail(destination.error());
  // The old parent folders may have been removed since, so they are made again before the move.
  auto target = paths::path_guard::join_for_write(space_root, *destination, /*create_parents=*/true);
  if (!target) return fail("could not make its folder: " + target.error().text());
  // Never over something that appeared at the destination since it was found free.
  if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0)
    return fail("could not move it back: " + os_error(errno));

  // The item is already back in place, so errors in this cleanup are ignored and the restore still
  // counts as done.
  std::error_code ec;
  stdfs::remove_all(*folder, ec);
  ::unlink(record_path(space_root, id).c_str());
  return *destination;
}

namespace testing {
void set_id_suffix_source(std::function<std::uint16_t()> source) {
  auto& s = overrides();
  std::lock_guard lock(s.mutex);
  s.id_suffix = std::move(source);
}

// Takes the mutex that clock_now holds during a call, so once this returns the former clock is no
// longer running.
void set_clock(std::function<std::uint64_t()> clock) {
  auto& s = overrides();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}
}  // namespace testing

}  // namespace tarv::trash
