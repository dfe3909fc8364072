// The CRDT actor: one per loaded file, owning the file's one CRDT document and serving
// requests about it strictly one at a time, in the order they were sent. An actor is a
// serial task (a coroutine on a strand) of one process-wide pool whose size follows the
// core count, not a thread of its own, so a space of 100,000 files loads. Requests come
// over an unbounded channel (sending never blocks) and carry a one-shot reply sender;
// every request is answered, also when no document is loaded. Waits for the manifest's
// lock go to the blocking pool and are grouped (see persist.h). Dropping the handle
// sends Shutdown; `stop()` also waits until the actor has served the requests queued
// before it and ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/adopt_rules.h"
#include "crdt/board_format.h"
#include "crdt/document.h"
#include "platform/async/channel.h"
#include "platform/fs/stamp.h"
#include "platform/util/result.h"

namespace tarv::crdt::actor {

using crdt::Bytes;
using crdt::board::ItemConflict;

inline constexpr std::string_view kNoDocument = "No document loaded";
inline constexpr std::string_view kActorGone = "CRDT actor thread has shut down";

struct ApplyRemoteReply {
  std::string text;  // the rendered file text after the update
  Bytes follow_up;   // what the apply wrote itself, unless it went out on the own-writes broadcast
  bool changed = false;
};

struct AdoptOutcome {
  std::string text;  // what the file holds now
  AdoptChoice choice;
};

enum class ConflictChoice : std::uint8_t { KeepKept = 0, RestoreLost = 1, KeepBoth = 2 };
// Any byte other than 0 and 1 keeps both.
ConflictChoice conflict_choice_from_byte(std::uint8_t value);

struct CrdtPerfCounters {
  std::uint64_t apply_count = 0;
  std::uint64_t apply_total_ms = 0;
  std::uint64_t encode_count = 0;
  std::uint64_t encode_total_ms = 0;
  bool operator==(const CrdtPerfCounters&) const = default;
};

template <class T>
using Reply = async::OneShotSender<T>;

// A document its requester already decoded for a file it just wrote: the file's bytes as
// written, and the document, saved as the sidecar of `file_id`, whose text is those bytes
// read as text (CR LF as LF), made under the client id the actor authors with.
struct PreparedDocument {
  crdt::CrdtDocument document;
  std::string bytes;
  std::string file_id;
};

struct CrdtRequest {
  struct LoadFile {
    std::string path;
    std::optional<std::string> given_id;
    bool from_peer = false;
    Reply<Result<Bytes>> reply;  // the loaded document's state vector
    // Taken instead of reading the sidecar when the file's place has that id, the file
    // beneath the space holds exactly those bytes and the document was authored under
    // the actor's client id; otherwise the file and its sidecar are read as always.
    std::optional<PreparedDocument> prepared = std::nullopt;
    // The file's space root as its requester just found it (space_root_of, asked once for
    // a folder of files loaded together); none: the load looks for it itself.
    std::optional<std::filesystem::path> space_root = std::nullopt;
  };
  struct LocalChange {
    std::string text;
    Reply<Result<Bytes>> reply;  // the update; empty when nothing changed
  };
  struct ApplyRemote {
    Bytes update;
    bool peer_update = false;
    Reply<Result<ApplyRemoteReply>> reply;
  };
  struct StateVector {
    Reply<Bytes> reply;
  };
  struct EncodeUpdate {
    Bytes state_vector;
    Reply<Result<Bytes>> reply;
  };
  struct FullState {
    Reply<Bytes> reply;
  };
  struct DocumentText {
    Reply<std::string> reply;
  };
  struct ListBoardConflicts {
    Reply<std::vector<ItemConflict>> reply;
  };
  struct ResolveBoardConflict {
    std::string key;
    ConflictChoice choice;
    Reply<Status> reply;
  };
  struct PersistAndWrite {
    std::string path;
    Reply<Status> reply;
  };
  struct AdoptEntry {
    Bytes update;
    Reply<Result<AdoptOutcome>> reply;
  };
  struct PerfStats {
    Reply<CrdtPerfCounters> reply;
  };
  struct PathMoved {
    std::string new_path;
  };
  struct FileId {
    Reply<std::string> reply;
  };
  // The document's text was written into the file at `path` by another writer (file
  // synchronisation's), over a file read as `taken` (its bytes, none when it was not text)
  // with the stamp `taken_file`: `placed` is what that write put in place, and `placed_file`
  // the file that holds it. The file is then known to hold `placed`, and a save an editor
  // made from the replaced text is taken in as the edit of that text, as after a write-back
  // of the actor's own. No reply.
  struct FileReplaced {
    std::string path;
    std::optional<std::string> taken;
    fs::FileStamp taken_file;
    std::string placed;
    std::optional<fs::FileStamp> placed_file;
  };
  struct Shutdown {};

  std::variant<LoadFile, LocalChange, ApplyRemote, StateVector, EncodeUpdate, FullState, DocumentText,
               ListBoardConflicts, ResolveBoardConflict, PersistAndWrite, AdoptEntry, PerfStats, PathMoved,
               FileId, FileReplaced, Shutdown>
      kind;
};

struct CrdtRequestEnvelope {
  std::optional<std::string> trace_id;
  CrdtRequest request;
};

using RequestSender = async::UnboundedSender<CrdtRequestEnvelope>;

class CrdtActorHandle {
 public:
  // Starts the actor on the actor pool with an empty state. `client_id`, when given,
  // authors the actor's documents instead of the device id (one process standing in for
  // two devices); it is a field of the actor.
  static CrdtActorHandle spawn(std::optional<std::uint64_t> client_id = std::nullopt);
  // The same, with the actor's task not started yet: requests sent meanwhile wait in its
  // mailbox, and `start()` starts the task with them queued. A caller that sends a new
  // actor its first requests at once so wakes a thread of the pool once, not once per
  // request. Dropping or stopping the handle starts the task first, so every request sent
  // is still answered.
  static CrdtActorHandle spawn_paused(std::optional<std::uint64_t> client_id = std::nullopt);
  // Starts a paused actor's task; nothing for one already started.
  void start();

  CrdtActorHandle(CrdtActorHandle&& other) noexcept;
  CrdtActorHandle& operator=(CrdtActorHandle&& other) noexcept;
  CrdtActorHandle(const CrdtActorHandle&) = delete;
  CrdtActorHandle& operator=(const CrdtActorHandle&) = delete;
  // Sends Shutdown; never waits. The actor ends after the requests queued before it.
  ~CrdtActorHandle();

  // A further sender to the same actor; it does not keep the actor alive.
  RequestSender sender() const { return *sender_; }

  // Sends Shutdown and waits (as a task) until the actor has ended; later sends fail.
  // The handle is empty afterwards.
  asio::awaitable<void> stop();
  // The same for a thread that is neither the runtime's nor the actor pool's (a test,
  // main): blocks that thread.
  void stop_blocking();

  // Fails only with "CRDT actor thread has shut down".
  static Status send_request(RequestSender sender, CrdtRequest request,
                             std::optional<std::string> trace_id = std::nullopt);

 private:
  // What a paused actor's task starts with.
  struct Paused {
    async::UnboundedReceiver<CrdtRequestEnvelope> requests;
    std::optional<std::uint64_t> client_id;
    async::OneShotSender<bool> ended;
  };
  CrdtActorHandle(RequestSender sender, async::OneShotReceiver<bool> ended, std::optional<Paused> paused);
  void send_shutdown();

  std::optional<RequestSender> sender_;
  std::optional<async::OneShotReceiver<bool>> ended_;  // closed when the actor's task has ended
  std::optional<Paused> paused_;                       // the task, until it starts
};

// The number of threads of the actor pool: the core count, at least 2.
std::size_t actor_pool_threads();

// Everything the document holds beyond a peer's encoded state vector.
Result<Bytes> encode_update_for_peer(const crdt::CrdtDocument& doc, crdt::ByteView state_vector);

// Settles one recorded board conflict in one transaction; the update of what it wrote.
Result<Bytes> resolve_board_conflict(crdt::CrdtDocument& doc, const std::string& key, ConflictChoice choice,
                                     const crdt::board::Rev& rev);


namespace testing {
// Runs, when set, before each write of a file's text back to the file, after the read it is
// decided on: a test's stand-in for a save made at the worst moment. Set and cleared only
// while no actor writes.
void set_between_read_and_write(std::function<void(const std::filesystem::path&)> hook);
// Runs, when set, right before a write-back replaces the file, once its last look found the
// file as read. The same rules.
void set_before_replace(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace tarv::crdt::actor
