// Moving a space's files and folders to its trash, putting them back, and deleting
// entries for good, by hand or by the retention rules.
//
// A move renames the item into a fresh entry folder (created exclusively: an id already
// taken is never reused, so nothing trashed is ever replaced) and then writes its record
// through "<id>.json.tmp"; a failure before the record is in place moves the item back.
// Paths that come from a record or a caller pass the relative-path guard, and every
// operation that touches the space resolves its folders beneath the space root without
// following symbolic links. Each move ends by applying the current retention.
// Threads: any thread; the test clock is process-wide behind a mutex, and operations on
// one space are not serialised against each other here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/util/result.h"
#include "trash/entry.h"
#include "trash/retention.h"

namespace tarv::trash {

// Why a move failed; `text()` is what callers show or log.
struct TrashError {
  struct NotThere {};
  struct Refused {
    std::string text;
  };
  struct Io {
    std::string os_error;
  };
  struct Other {
    std::string text;
  };
  std::variant<NotThere, Refused, Io, Other> kind;

  std::string text() const;
};

// Moves the item at `relative_path` into a new trash entry and gives its record. The
// content hash, file id and `by` are recorded as given.
std::expected<Entry, TrashError> move_to_trash(const std::filesystem::path& space_root,
                                               std::string_view relative_path, Cause cause,
                                               std::optional<std::string> content_hash = {},
                                               std::optional<std::string> file_id = {},
                                               std::optional<By> by = {});

// Deletes, oldest first, every entry older than `max_age_days` and, while the trash
// holds more than `max_bytes`, every entry but the newest. Unreadable entries are left
// alone. Gives the ids deleted, in order; entries it cannot delete stay.
std::vector<std::string> purge_past_retention(const std::filesystem::path& space_root,
                                              std::uint64_t max_bytes, std::uint32_t max_age_days);

// Deletes one entry (folder and record) for good. A missing record is no error.
Status purge_entry(const std::filesystem::path& space_root, std::string_view id);

// Purges every listed entry, stopping at the first failure, then removes leftover
// "*.json" and "*.json.tmp" files of the trash folder.
Status empty_trash(const std::filesystem::path& space_root);

// Puts an entry's item back beside where it came from: its old path when that is free,
// else "<stem> (restored)<ext>", "<stem> (restored 2)<ext>", ... Gives the relative path
// it now has; the entry is gone afterwards.
Result<std::string> restore_entry(const std::filesystem::path& space_root, std::string_view id);
// The same with the caller's names for a taken place: `candidate(n)` is the relative path
// tried after the original for n = 1, 2, ...
using RestoreCandidate = std::function<std::string(std::uint64_t counter)>;
Result<std::string> restore_entry(const std::filesystem::path& space_root, std::string_view id,
                                  const RestoreCandidate& candidate);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_millis();

// "<13-digit zero-padded millis>-<4 lowercase hex digits>"
std::string make_entry_id(std::uint64_t millis, std::uint16_t suffix);

namespace testing {
// Replace the random part of new entry ids and the clock that moves and retention read
// (tests force id collisions and exact ages with them); an empty function puts the real
// source back.
void set_id_suffix_source(std::function<std::uint16_t()> source);
void set_clock(std::function<std::uint64_t()> clock);
}  // namespace testing

}  // namespace tarv::trash
