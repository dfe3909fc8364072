// The trash of a space: `.tarv/trash` holds, per removed item, a folder named by the
// entry id with the item inside under its old file name, and beside it the record
// "<id>.json". Ids are the removal time in milliseconds (13 digits), "-" and 4 random hex
// digits, so they sort by time as text. A folder whose record is missing, damaged or
// names another id still lists, as Unreadable, so that it can be purged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/util/result.h"

namespace tarv::trash {

enum class EntryKind { File, Folder };

enum class Cause {
  PeerDelete,
  PeerFolderDelete,
  LocalDelete,
  LocalFolderDelete,
  CliFolderDelete,
  ConflictResolved,
};

std::string_view cause_text(Cause cause);
std::optional<Cause> cause_from_text(std::string_view text);
std::string_view kind_text(EntryKind kind);

// Who caused a removal, as the caller identifies and shows them.
struct By {
  std::optional<std::string> peer;
  std::optional<std::string> label;
  bool operator==(const By&) const = default;
};

struct Entry {
  std::uint32_t version = 1;
  std::string id;
  std::string original;  // relative path in the space, "/"-separated
  EntryKind kind = EntryKind::File;
  std::uint64_t deleted_at = 0;  // milliseconds since the Unix epoch
  Cause cause = Cause::LocalDelete;
  std::optional<By> by;
  std::uint64_t size = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> file_id;

  // The record object, keys in their stored order, absent optionals left out.
  json::Json serialize() const;
  // Reads a record object; unknown keys are ignored, anything else amiss is an error.
  static Result<Entry> from_json(const json::Json& value);

  bool operator==(const Entry&) const = default;
};

// A trash folder entry whose record could not be used.
struct Unreadable {
  std::string id;
  bool operator==(const Unreadable&) const = default;
};

using Listed = std::variant<Entry, Unreadable>;

const std::string& listed_id(const Listed& item);
// An Entry item is its record object; an Unreadable item is {"id": ...}.
json::Json listed_to_json(const Listed& item);
// Tries the Entry form first.
Result<Listed> listed_from_json(const json::Json& value);

std::filesystem::path trash_dir(const std::filesystem::path& space_root);
std::filesystem::path record_path(const std::filesystem::path& space_root, std::string_view id);

// True when `id` can name an entry: not empty, no "/" or "\", not "." or "..".
bool is_entry_id(std::string_view id);

// The entry's folder: "not a trash entry" for an id that cannot name one, "no such trash
// entry" when its folder is not there.
Result<std::filesystem::path> entry_path(const std::filesystem::path& space_root,
                                         std::string_view id);

// The record of `id`, or nothing when it is missing, invalid or names another id.
std::optional<Entry> read_entry(const std::filesystem::path& space_root, std::string_view id);

// Every entry folder of the trash, newest first.
std::vector<Listed> list_entries(const std::filesystem::path& space_root);

}  // namespace tarv::trash
