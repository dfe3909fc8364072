// The rounds of the receive turn: the files the peer sent whole, gathered and then settled
// together (written, given ids, actors and events), with the histories that arrived for
// them meanwhile; and the merge of a history the peer sent for a file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "crdt/document.h"
#include "sync/manager/file_sync/context.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::handshake {

// Files the peer sent whole in the receive turn, still to be written, given ids, actors
// and events, with the histories that arrived for them meanwhile. Settling them together
// costs one manifest cycle for all their ids, and their actors load side by side. Before
// the first of them is written, the round is noted durably (receipts.h) and each text
// file's history, when the round holds it, is put in place under the peer's id: a crash
// before the ids are recorded leaves files that the next start gives the peer's id and
// history, not ids and histories of their own.
struct ReceiveBatch {
  struct File {
    std::string rel;
    std::filesystem::path full;
    std::filesystem::path target;   // where it is written: `full`, its folders checked when written
    std::optional<std::string> id;  // the peer's id, when no other path here holds it
    bool text = false;              // text gets an actor; other content has no history
    std::string content;            // for "sync-file-updated"
  };
  // A round settles when a file arrives beyond its limits (so that the last file's
  // history, which follows it, settles with it), at the end marker, and when the stream
  // fails. The first round is small and each next one twice as large up to these: the
  // writing starts while the turn is young instead of waiting for a whole round.
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr std::size_t kMaxBytes = 8u << 20;
  static constexpr std::size_t kFirstShare = 8;  // the first round's limits: 1/8 of these

  std::vector<File> files;
  std::unordered_set<std::string> paths;
  std::vector<protocol::SyncMessage::FileUpdate> histories;  // for paths in `files`, in arrival order
  std::size_t bytes = 0;
  // Which of the peer's two notes the round uses (receipts.h): two rounds may be in flight.
  int note_slot = 0;

  // `share` of kFirstShare: how much of the full limits this round takes.
  bool full(std::size_t share) const {
    return files.size() * kFirstShare >= kMaxFiles * share || bytes * kFirstShare >= kMaxBytes * share;
  }
};

// A round's histories as put in place: per file, the document its sidecar now holds
// (which the file's actor takes instead of reading the sidecar back), or none.
struct PreparedRound {
  std::vector<std::optional<crdt::CrdtDocument>> documents;
  bool in_place(std::size_t i) const { return documents[i].has_value(); }
};

// A round whose files are on disk (or were reported), with what the rest of its
// settling needs: the histories put in place and which files were written.
struct WrittenRound {
  ReceiveBatch batch;
  PreparedRound prepared;
  std::vector<bool> history_in_place;
  std::vector<bool> on_disk;
  std::vector<std::optional<std::filesystem::path>> space_root;  // per file, when found with its folder
};

// The peer's history of one file: merged into its actor (one is loaded for a regular file
// that has none), and the merged text written when it changed.
asio::awaitable<void> take_history(const FileSyncContext& ctx, protocol::SyncMessage::FileUpdate m);

// The first part of settling a round: its note and histories put in place, then its
// files written. Takes the batch over into `out`.
asio::awaitable<void> write_round(const FileSyncContext& ctx, ReceiveBatch& batch, WrittenRound& out);
// The rest of settling a written round: one manifest cycle for its ids, its actors
// loaded side by side, its events, its note removed, then the histories that still
// need a merge. Adds the paths it wrote to `written`.
asio::awaitable<void> finish_round(const FileSyncContext& ctx, WrittenRound& round, std::vector<std::string>& written);
// Both parts, one after the other; nothing for an empty batch.
asio::awaitable<void> settle_batch(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written);

}  // namespace tarv::sync::manager::file_sync::handshake
