// How a loaded file's actor finds the file's identity and stores what it holds: the
// identity recorded in the space manifest (read without a lock when it is already there,
// through the identity-checked manifest cache; else claimed in a group commit), the document opened from its sidecar or seeded from the text, and the
// document written back to the file and to its sidecar.
// Threads: called on the file's actor; the manifest parse cache shared by every actor is
// behind its own mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "crdt/bridge.h"
#include "crdt/document.h"
#include "platform/fs/folder.h"
#include "platform/util/result.h"

namespace tarv::crdt::actor {

struct ManifestPlace {
  std::optional<std::filesystem::path> root;  // none: the file is in no space
  std::string file_id;                        // empty: none could be found or given
  // The record holds the id alone (this look-up's claim made it, or an earlier one): no
  // reconcile pass has seen the file's content yet.
  bool id_only = false;
};

// Never fails: failures are logged and give an empty id.
ManifestPlace record_in_manifest(const std::string& file_path, const std::optional<std::string>& given_id);

// record_in_manifest for an actor's task. An unchanged manifest answers from the cache
// with one stat; rereading a changed one, and the writers' cycle with its wait for the
// lock, run on the blocking pool, the cycle shared with every claim of the space waiting
// at the same moment (file_id_commit). The task resumes on its own executor. `space_root`,
// when given, is the file's space root as space_root_of just gave it, not looked for again.
asio::awaitable<ManifestPlace> find_in_manifest(std::string file_path, std::optional<std::string> given_id,
                                                std::optional<std::filesystem::path> space_root = std::nullopt);

struct LoadedDocument {
  crdt::CrdtDocument document;
  bool seeded = false;     // made from the file's text: there was no sidecar
  bool as_stored = false;  // the sidecar's state, which the file's text did not change
  std::optional<fs::Folder> root;  // the space folder the file was read beneath, still open
};
// In a space, the file and its sidecar are read beneath the space folder without
// following links (bridge::open_space_document). With `note_read` (the file's record holds
// its id alone), what was read of the file is noted for the space's next reconcile pass
// (load_seen), also when the load then fails.
Result<LoadedDocument> load_document(const std::string& file_path, const std::string& space_root,
                                     const std::string& file_id, bool note_read = false);

// The load an actor makes once it knows the file's place: load_document at `place`.
Result<LoadedDocument> load_at_place(const std::string& file_path, const ManifestPlace& place);

// The place find_in_manifest gives a file that needs no claim (its record holds an id, or
// there is nothing to look up), found on the calling thread; none when its load would
// claim an id.
std::optional<ManifestPlace> place_without_claim(const std::string& file_path);

// The sidecar save that follows a load: nothing when the sidecar already holds the
// document (as_stored), else saved through the folder the load held open. Failures are
// logged as persist_state logs them. `seeded`: the load found no sidecar.
void persist_loaded(const crdt::CrdtDocument& doc, bool as_stored, const fs::Folder* root, const std::string& path,
                    const ManifestPlace& place, bool seeded = false);

// Renders the document into the file, then saves its sidecar (also when the file
// already held the text). With a space root, the file must lie beneath it through real
// folders and be no link (bridge::space_write_path); a refusal writes nothing. With
// `over`, the file is replaced only while it still holds what that read found: else the
// outcome is Changed, and neither the file nor the sidecar is written (`before_replace`
// runs as bridge::write_document_over runs it).
crdt::bridge::WriteOutcome write_and_save(const crdt::CrdtDocument& doc, const std::string& path,
                                          const std::string& space_root, const std::string& file_id,
                                          const crdt::bridge::FileRead* over = nullptr,
                                          const std::function<void()>& before_replace = {});

// The sidecar alone, or the file and the sidecar. A failure is logged and returned as
// "could not persist CRDT state: " and the cause; a request that reports its outcome
// answers with it. A file outside every space is never persisted (success).
Status persist_state(const crdt::CrdtDocument& doc, const std::optional<std::string>& path, bool sidecar_only);
// persist_state once the file's place is known (what record_in_manifest just gave).
Status persist_state_at(const crdt::CrdtDocument& doc, const std::string& path, const ManifestPlace& place,
                        bool sidecar_only);
// What persist_over did: nothing (the file no longer held what was read), or it wrote, and
// then `late_save` is a save that reached the file it replaced after its last look and
// `placed` the file it put in place, when it replaced one (bridge::WriteOutcome::Written).
struct WrittenOver {
  bool written = false;
  std::optional<std::string> late_save;
  std::optional<fs::FileStamp> placed;
};

// The file and the sidecar written as persist_state_at writes them, the file only over what
// `over` found; persist_state_at's error when that failed.
Result<WrittenOver> persist_over(const crdt::CrdtDocument& doc, const std::string& path, const ManifestPlace& place,
                                 const crdt::bridge::FileRead& over, const std::function<void()>& before_replace = {});

// The folder above the file that holds `.tarv`, nearest first; none for a file in no space.
std::optional<std::filesystem::path> space_root_of(const std::filesystem::path& file);

// Writes our text beside the file under the first free conflict-copy name (our text in
// the file's line-ending style unless told to keep the bytes as they are). In a space the
// copy's folder must lie beneath the root through real folders, as every write does.
Result<std::filesystem::path> set_aside_copy(const std::string& path, std::string_view our_text,
                                             const std::string& label, bool keep_file_line_endings = true);

}  // namespace tarv::crdt::actor
