/*
 * Turns trash entries into JSON and back, and finds them on disk under a space's trash folder. An
 * entry is a folder named by its id, with its record beside it as `<id>.json`; the folder decides
 * whether the entry exists, the record only describes it. Parsing one record is strict, so a
 * missing or unknown value rejects it whole, while listing is lenient and keeps such an entry by
 * its id alone. Functions that take an id from the caller to read or resolve an entry check its
 * form before touching the disk.
 */
#include "trash/entry.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "paths/space_names.h"
#include "paths/unicode_text.h"
#include "platform/fs/read.h"

namespace tarv::trash {
namespace {

namespace stdfs = std::filesystem;

// Both directions of the cause conversion search this table, so a new Cause needs a row here:
// without one it would be written as "local-delete" and read back as LocalDelete.
constexpr std::array<std::pair<Cause, std::string_view>, 6> kCauses = {{
    {Cause::PeerDelete, "peer-delete"},
    {Cause::PeerFolderDelete, "peer-folder-delete"},
    {Cause::LocalDelete, "local-delete"},
    {Cause::LocalFolderDelete, "local-folder-delete"},
    {Cause::CliFolderDelete, "cli-folder-delete"},
    {Cause::ConflictResolved, "conflict-resolved"},
}};

// Either field may be absent, so an empty object gives a By with neither set; a field that is
// present but malformed fails the whole record.
Result<By> by_from_json(const json::Json& value) {
  if (!value.is_object())
    return fail("invalid type: " + json::type_name(value) + ", expected a map for field `by`");
  By by;
  auto peer = json::get_optional_string(value, "peer");
  if (!peer) return fail(peer.error());
  auto label = json::get_optional_string(value, "label");
  if (!label) return fail(label.error());
  by.peer = *peer;
  by.label = *label;
  return by;
}

// The error_code overload does not throw: a path that is missing or cannot be examined counts as
// no folder. A link to a folder counts as one.
bool is_folder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

}  // namespace

std::string_view cause_text(Cause cause) {
  for (const auto& [value, text] : kCauses)
    if (value == cause) return text;
  return "local-delete";
}

std::optional<Cause> cause_from_text(std::string_view text) {
  for (const auto& [value, name] : kCauses)
    if (name == text) return value;
  return std::nullopt;
}

std::string_view kind_text(EntryKind kind) { return kind == EntryKind::Folder ? "folder" : "file"; }

json::Json Entry::serialize() const {
  json::Json out = json::Json::object();
  out["version"] = version;
  out["id"] = id;
  out["original"] = original;
  out["kind"] = kind_text(kind);
  out["deleted_at"] = deleted_at;
  out["cause"] = cause_text(cause);
  // Unset optional values are left out, not written as null; for `by` this matters, because
  // from_json refuses a null there.
  if (by) {
    json::Json who = json::Json::object();
    if (by->peer) who["peer"] = *by->peer;
    if (by->label) who["label"] = *by->label;
    out["by"] = std::move(who);
  }
  out["size"] = size;
  if (content_hash) out["content_hash"] = *content_hash;
  if (file_id) out["file_id"] = *file_id;
  return out;
}

Result<Entry> Entry::from_json(const json::Json& value) {
  if (!value.is_object()) return fail("invalid type: " + json::type_name(value) + ", expected a map");
  Entry entry;
  auto version = json::get_u32(value, "version");
  if (!version) return fail(version.error());
  auto id = json::get_string(value, "id");
  if (!id) return fail(id.error());
  auto original = json::get_string(value, "original");
  if (!original) return fail(original.error());
  auto kind = json::get_string(value, "kind");
  if (!kind) return fail(kind.error());
  auto deleted_at = json::get_u64(value, "deleted_at");
  if (!deleted_at) return fail(deleted_at.error());
  auto cause = json::get_string(value, "cause");
  if (!cause) return fail(cause.error());
  auto size = json::get_u64(value, "size");
  if (!size) return fail(size.error());
  auto content_hash = json::get_optional_string(value, "content_hash");
  if (!content_hash) return fail(content_hash.error());
  auto file_id = json::get_optional_string(value, "file_id");
  if (!file_id) return fail(file_id.error());

  if (*kind == "file") {
    entry.kind = EntryKind::File;
  } else if (*kind == "folder") {
    entry.kind = EntryKind::Folder;
  } else {
    return fail("unknown variant `" + *kind + "`, expected `file` or `folder`");
  }
  // Unlike cause_text, this direction has no fallback: an unknown cause rejects the record instead
  // of passing as a local delete.
  auto parsed_cause = cause_from_text(*cause);
  if (!parsed_cause) return fail("unknown variant `" + *cause + "` for field `cause`");
  // An absent `by` leaves the field empty, but one that is present must be an object.
  if (auto it = value.find("by"); it != value.end()) {
    auto by = by_from_json(*it);
    if (!by) return fail(by.error());
    entry.by = std::move(*by);
  }
  entry.version = *version;
  entry.id = std::move(*id);
  entry.original = std::move(*original);
  entry.deleted_at = *deleted_at;
  entry.cause = *parsed_cause;
  entry.size = *size;
  entry.content_hash = std::move(*content_hash);
  entry.file_id = std::move(*file_id);
  return entry;
}

const std::string& listed_id(const Listed& item) {
  if (const auto* entry = std::get_if<Entry>(&item)) return entry->id;
  return std::get<Unreadable>(item).id;
}

json::Json listed_to_json(const Listed& item) {
  if (const auto* entry = std::get_if<Entry>(&item)) return entry->serialize();
  json::Json out = json::Json::object();
  out["id"] = std::get<Unreadable>(item).id;
  return out;
}

// Tries the full record first and falls back to the bare id, the form listed_to_json gives an
// Unreadable. The entry's own parse error is dropped; only a failure to get the id is returned.
Result<Listed> listed_from_json(const json::Json& value) {
  if (auto entry = Entry::from_json(value)) return Listed{std::move(*entry)};
  auto id = json::get_string(value, "id");
  if (!id) return fail(id.error());
  return Listed{Unreadable{std::move(*id)}};
}

stdfs::path trash_dir(const stdfs::path& space_root) { return space_root / paths::kTarvDirName / "trash"; }

stdfs::path record_path(const stdfs::path& space_root, std::string_view id) {
  return trash_dir(space_root) / (std::string(id) + ".json");
}

// Accepts a single path component: "a/b", "a\b", ".." and the empty string are refused, while
// "a..b" passes. Joined to the trash folder, an accepted id names something directly inside it.
bool is_entry_id(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\") == std::string_view::npos && id != "." &&
         id != "..";
}

Result<stdfs::path> entry_path(const stdfs::path& space_root, std::string_view id) {
  if (!is_entry_id(id)) return fail("not a trash entry");
  stdfs::path path = trash_dir(space_root) / std::string(id);
  if (!is_folder(path)) return fail("no such trash entry");
  return path;
}

// Every failure gives nullopt, whether the record is missing, is not valid JSON or lacks a field,
// so callers cannot tell these apart.
std::optional<Entry> read_entry(const stdfs::path& space_root, std::string_view id) {
  // An id that could name a path outside the trash reads nothing.
  if (!is_entry_id(id)) return std::nullopt;
  auto text = fs::read_whole_file(record_path(space_root, id));
  if (!text) return std::nullopt;
  auto value = json::parse_strict(*text);
  if (!value) return std::nullopt;
  auto entry = Entry::from_json(*value);
  // The id inside the record must match the file name, so a record copied from "a.json" to
  // "b.json" does not describe entry "b".
  if (!entry || entry->id != id) return std::nullopt;
  return std::move(*entry);
}

std::vector<Listed> list_entries(const stdfs::path& space_root) {
  std::vector<Listed> items;
  std::error_code ec;
  stdfs::directory_iterator it(trash_dir(space_root), ec);
  // A trash folder that does not exist or cannot be opened gives an empty list, not an error.
  if (ec) return items;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Skips the `.json` records, which lie beside the entry folders; a record whose folder is gone
    // is therefore not listed. The separate error code keeps one failed check from ending the
    // loop.
    if (!it->is_directory(entry_ec) || entry_ec) continue;
    std::string id = paths::unicode::to_utf8_lossy(it->path().filename().native());
    if (auto entry = read_entry(space_root, id)) {
      items.emplace_back(std::move(*entry));
    } else {
      items.emplace_back(Unreadable{std::move(id)});
    }
  }
  // Directory order is unspecified, so sort by id, descending. The comparison is by character, not
  // by number: "9" comes before "10".
  std::stable_sort(items.begin(), items.end(), [](const Listed& a, const Listed& b) {
    return listed_id(a) > listed_id(b);
  });
  return items;
}

}  // namespace tarv::trash
