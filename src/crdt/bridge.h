// The bridge between a file in a space and its CRDT document: reading the file's text
// (CR LF read as LF), the sidecar that keeps the document between runs (named by the
// file's identity, holding the raw version-1 full state), opening a file's document
// from its sidecar or seeding it from the text, and writing a document's text back to
// the file with the file's own line endings, never rewriting identical content.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "crdt/document.h"
#include "crdt/load_seen.h"
#include "platform/fs/folder.h"
#include "platform/fs/stamp.h"
#include "platform/util/result.h"
#include "workspace/event_sink.h"

namespace tarv::crdt::bridge {

// The sidecar of a file: ROOT/.tarv/states/ID.crdt. No path for an empty root (the
// document lives in memory only). An empty id, or one that is not a file id at all,
// is refused so that no two files share a sidecar and no id names a path elsewhere.
Result<std::optional<std::filesystem::path>> sidecar_path(const std::filesystem::path& root,
                                                          std::string_view file_id);

// The whole file as UTF-8 with every CR LF turned into LF; bytes that are not UTF-8
// are an error.
Result<std::string> read_disk_text(const std::filesystem::path& path);
// The same rule for bytes already read.
Result<std::string> disk_text_of(std::string_view bytes);

// None when there is no sidecar (or no root); an error when it exists but cannot be
// read or restored.
Result<std::optional<CrdtDocument>> read_sidecar(const std::filesystem::path& root, std::string_view file_id);

// The whole document state kept in a file's sidecar, as one version-1 update: none when
// there is no sidecar (or no root), read_sidecar's error text when it cannot be read.
Result<std::optional<Bytes>> sidecar_state_bytes(const std::filesystem::path& root, std::string_view file_id);

// A new document whose text root holds the text, inserted in one transaction.
CrdtDocument seed_from_text(std::string_view text);

// The document from the sidecar, brought in line with the file's text, or seeded from
// the text (by lines for a board file) when there is no sidecar; `seeded`, when given, is
// told which of the two it was.
Result<CrdtDocument> open_file_document(const std::filesystem::path& file, const std::filesystem::path& root,
                                        std::string_view file_id, bool* seeded = nullptr);

// A new document holding the text: by lines for a board path, else as one text insert.
CrdtDocument seed_document(const std::filesystem::path& file, std::string_view text);

struct OpenedDocument {
  CrdtDocument document;
  bool seeded = false;     // there was no sidecar: made from the file's text
  bool as_stored = false;  // the sidecar's state as it was: saving it again would store nothing new
};

// open_file_document for a file of the space whose folder `root` is held open (its path
// is `root_path`): the file and its sidecar are read beneath it without following links.
// A file that is a link, lies below one, or is no regular file is not read: its document
// is the sidecar's, or an empty one, and a warning says so (op `disk_text_not_regular`).
// `seen`, when given, is told what was read of the file, also when its bytes are no text.
// A large file (8 MiB or more) is first read block by block, and one that is no UTF-8 text is
// refused at the first block that shows it, never held whole; its `seen` is then left empty
// when the file changed while it was looked at.
Result<OpenedDocument> open_space_document(const fs::Folder& root, const std::filesystem::path& root_path,
                                           const std::filesystem::path& file, std::string_view file_id,
                                           std::optional<load_seen::Seen>* seen = nullptr);

// Whether the first bytes of the regular file `relative` beneath `root` (no link followed)
// already hold a sequence that is no UTF-8, so that open_space_document would surely refuse
// the file as no text. False when they do not, or when the file cannot be read so.
bool head_shows_no_text(const fs::Folder& root, std::string_view relative);

// Takes a text edited while nobody watched into a restored document as local edits.
void sync_document_with_disk(CrdtDocument& doc, std::string_view disk_text, std::string_view file_id,
                             bool is_board_path);

// The file's path checked for a write into the space at `root`: every folder between the
// root and the file is a real folder beneath the root (no link), and the file itself is
// missing or a regular file. An empty root (a file in no space) gives the path unchecked.
// A refusal names the relative path and what was found there.
Result<std::filesystem::path> space_write_path(const std::filesystem::path& root,
                                               const std::filesystem::path& file);

// Writes the document's full state to its sidecar atomically; nothing to do without a root.
// `.tarv` and `states` must be real folders beneath the root and the sidecar no link.
Status save_sidecar(const CrdtDocument& doc, const std::filesystem::path& root, std::string_view file_id);
// The same through the space folder held open: the same checks and refusals, with a
// handful of system calls. `states`, when given, is the states folder as
// root.open_beneath(".tarv/states") gave it, held open for many saves. `found_missing`:
// the caller just found no sidecar there (see fs::replace_beneath).
Status save_sidecar(const CrdtDocument& doc, const fs::Folder& root, const std::filesystem::path& root_path,
                    std::string_view file_id, const fs::Folder* states = nullptr, bool found_missing = false);
// The same with the state already encoded: one version-1 update of the whole document.
Status save_sidecar_state(ByteView state, const fs::Folder& root, const std::filesystem::path& root_path,
                          std::string_view file_id, const fs::Folder* states = nullptr);

// The file's bytes when they are UTF-8 (line ends as they are); none when the file is
// missing, unreadable or not text.
std::optional<std::string> read_current_text(const std::filesystem::path& path);

// The bytes to write: the text with CR LF line ends when the current text has one.
std::string keep_line_endings(const std::optional<std::string>& current, std::string_view text);

struct WriteOutcome {
  struct Written {
    std::string hash;  // fast hash of the bytes now on disk
    // For a write over a read: what the replaced file came to hold after the write's last
    // look, when that is no longer what was read. A save that reached it there is in no
    // file now; it is the edit from the bytes read to these.
    std::optional<std::string> late_save;
    // The file the write put in place, as it stood once its bytes were in: a later look tells
    // by its device and inode whether the file there is still that one.
    std::optional<fs::FileStamp> placed;
  };
  struct Unchanged {
    std::string hash;
  };
  struct Failed {
    std::string message;
  };
  // The file no longer held what the write was decided on; nothing was written.
  struct Changed {};
  std::variant<Written, Unchanged, Failed, Changed> value;

  bool ok() const { return !std::holds_alternative<Failed>(value); }
  const std::string& message() const { return std::get<Failed>(value).message; }
};

// What one read of a file found, for a write decided on it: the bytes, and what tells a
// later look whether the file still holds them.
struct FileRead {
  std::optional<std::string> text;      // the bytes when they are UTF-8 (read_current_text's answer)
  std::optional<std::string> not_text;  // the bytes when they are not
  bool absent = false;                  // nothing stood at the path
  std::optional<fs::FileStamp> stamp;   // of what stood there, read or not
  std::int64_t read_from_ns = 0;
};

// The file at the path read once, a link not followed (nothing is read through one).
FileRead read_for_write(const std::filesystem::path& path);

// The permission bits of a regular file at the path (a link is not followed); none for
// anything else or nothing.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path);

// Writes a document text (LF line ends) to the file, keeping the file's CR LF style,
// skipping identical content, replacing atomically. The temporary file has the target's
// permission bits before its first byte is written.
WriteOutcome write_document(const std::filesystem::path& path, std::string_view text);

// write_document decided on `read` rather than on a read of its own, for a file that must
// not be written over once someone else changed it: the file is replaced only while it
// still holds what was read (the same stamp; and, while the stamp is too new to show a
// write of the same size, the same bytes), else the outcome is Changed and the file stays
// as it is. `before_replace` runs once that check has passed, right before the rename.
// What still reaches the file between that check and the rename is not lost: the file
// replaced is read once its writers are done (fs::atomic_replace_reading_old) and, when it
// no longer holds what was read, given back as the outcome's `late_save`.
WriteOutcome write_document_over(const std::filesystem::path& path, std::string_view text, const FileRead& read,
                                 const std::function<void()>& before_replace = {});

// The bytes as they are (no line ends changed) written over what `read` found, as
// write_document_over writes.
WriteOutcome write_bytes_over(const std::filesystem::path& path, const std::string& bytes, const FileRead& read);

}  // namespace tarv::crdt::bridge

namespace tarv::crdt {

// The payload of "sync-crdt-update": members written in ascending order of their names.
// The one builder of this event, for the file sync, the sync manager and the local
// watcher alike; texts that are not UTF-8 show replacement characters, and a payload that
// cannot be built is not emitted.
struct CrdtUpdateEvent {
  std::string space_id;
  std::string relative_path;
  Bytes update;
  std::optional<std::string> replaced_with;  // null when the caller has none
};

void emit_sync_crdt_update(workspace::EventSink& sink, CrdtUpdateEvent event);

}  // namespace tarv::crdt
