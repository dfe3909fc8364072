// The files of one receive round, noted before any of them is written: which text file
// takes which of the peer's ids, and the SHA-256 of the bytes written for it. The note
// ("ROOT/.tarv/receiving-<16 hex digits naming the peer>.json", one per peer, so that
// sessions with different peers never replace each other's) is flushed to stable storage
// before the first write and removed once the round's files have their ids. A session
// writes one round while the round before it is still taking its ids: that one keeps its
// note in the peer's second slot ("receiving-<16 hex digits>-1.json").
//
// A process that dies in between leaves files on disk that the manifest does not list.
// Left alone, the next start would give each one a new id of its own and seed a history
// unrelated to the peer's, and a later edit from the peer would then meet it as a
// stranger. recover() runs before anything else gives ids at the next start: a noted
// file that still holds exactly the bytes written for it, which the manifest lists
// without an id or not at all, takes the peer's id it was written for (unless another
// path holds that id by then). Its history was put in place under that id before the
// file was written, when the round had it, so the file's actor loads the peer's history.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::sync::manager::file_sync::receipts {

struct Receipt {
  std::string relative_path;
  std::string file_id;
  std::string sha256_hex;  // of the bytes written, lowercase
};

// The note of rounds received from `peer` in one of its two slots (0 or 1).
std::filesystem::path note_path(const std::filesystem::path& space_root, std::string_view peer, int slot = 0);

// Replaces the peer's earlier note in `slot` with this round's, durably. `.tarv` must be
// a real folder.
Status note_round(const std::filesystem::path& space_root, std::string_view peer, const std::vector<Receipt>& round,
                  int slot = 0);

// Removes the peer's note in `slot` (nothing when there is none).
void clear_round(const std::filesystem::path& space_root, std::string_view peer, int slot = 0);

// Settles the rounds a crash left unsettled (see above), every peer's, and removes their
// notes. Gives the paths that took their noted id; nothing when there was no note. An
// unreadable note is logged and removed: the files it named then count as new files.
Result<std::vector<std::string>> recover(const std::filesystem::path& space_root);

}  // namespace tarv::sync::manager::file_sync::receipts
