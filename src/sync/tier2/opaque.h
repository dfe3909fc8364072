// Landing a pulled kept-whole file: compare the announced version with this device's copy
// and with the version last received, assemble it from the chunk store into a temporary
// file beside the target, and put it in place atomically. A local copy that changed since
// it last came from a peer is never overwritten; it stays, and the user is told why.
//
// The version last received is the stored chunk manifest (workspace/chunk_manifest.h). A
// version this device offers is recorded there only once a peer has it: a peer that puts a
// version in place announces it back, and that announcement, reaching the device that
// offered it, is what records it. So a landing that failed leaves the record at the version
// both last held, and the next meeting offers the change again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "sync/tier2/storage.h"
#include "watcher/anti_loop.h"
#include "workspace/event_sink.h"

namespace tarv::sync::tier2 {

enum class LandingOutcome { Created, Replaced, AlreadyHere, KeptOurs, Failed };
std::string_view outcome_name(LandingOutcome outcome);

struct LandingContext {
  std::filesystem::path space_root;
  std::string space_id;
  std::string relative_path;
  ChunkManifest manifest;  // the announced version
  ChunkStore store;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  std::shared_ptr<workspace::EventSink> events;
};

namespace opaque {

// chunk_manifest::read of the context's path.
Result<ChunkManifest> read_chunk_manifest(const std::filesystem::path& space_root, std::string_view relative_path);
// Writes the context's manifest as the stored one; a failure is logged, never returned.
void store_chunk_manifest(const LandingContext& ctx);

// The versions of a file this device offered its peers that no peer has yet announced back,
// oldest first, kept in memory (a restart forgets them; the next handshake offers again).
void note_offered(const std::filesystem::path& space_root, std::string_view relative_path, const ChunkManifest& version);
// Whether `version` is one of them, leaving it noted.
bool is_offered(const std::filesystem::path& space_root, std::string_view relative_path, const ChunkManifest& version);
// Whether `version` is one of them; when it is, it is forgotten with every offer of the path
// made before it.
bool take_offered(const std::filesystem::path& space_root, std::string_view relative_path, const ChunkManifest& version);

struct FileStamp {
  std::uint64_t length = 0;
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};
// None when the metadata cannot be read (an absent file included).
std::optional<FileStamp> modified_time(const std::filesystem::path& path);

// "[Tier 2] a peer's file could not be put in place: <message>" (error, tier2_landing_failed)
// and the sync-file-error event.
void report_landing_failed(const LandingContext& ctx, const std::string& message);
// "[Tier 2] <reason>" (warning, tier2_kept_ours) and the sync-file-error event.
void report_kept_ours(const LandingContext& ctx, const std::string& reason);
// "[Tier 2] <sentence>" (warning, tier2_conflict_copy) and the sync-file-error event: both
// versions of a file were kept.
void report_both_kept(const LandingContext& ctx, const std::string& sentence);
// sync-file-error {space_id, relative_path, op: "write", error}.
void emit_landing_error(const LandingContext& ctx, const std::string& text);

// Lands the announced version whose chunks are all in the store. KeptOurs and Failed are
// reported when it returns.
asio::awaitable<LandingOutcome> land_opaque_file(LandingContext ctx);

// The landing in its parts, so that a pull can write the file while its pieces arrive.
//
// First the checks, which neither write nor report anything: the target through the
// relative-path guard, the stored manifest, `before` (this device's copy's metadata) and
// the comparison of this device's copy with the announced and the stored version.
struct LandingCheck {
  std::optional<LandingOutcome> ends;  // AlreadyHere, KeptOurs or Failed: nothing is written
  std::string text;                    // the reason of KeptOurs, the failure of Failed
  std::filesystem::path target;
  std::optional<FileStamp> before;
  // This device's copy and the announced version both changed since the version last
  // received, and the announced one keeps the name: ours is first kept beside it.
  bool set_aside_ours = false;
  // The peer announced back a version this device offered: it is recorded as the one both
  // hold (this device's copy has changed since, and stays).
  bool offer_confirmed = false;
};
asio::awaitable<LandingCheck> check_landing(LandingContext ctx);
// A landing that ends at its checks: reports KeptOurs and Failed, records the manifest for
// AlreadyHere, and gives the outcome.
LandingOutcome end_at_check(const LandingContext& ctx, const LandingCheck& check);

// Then the temporary file beside the target, written in manifest order as the pieces
// become available: a fetched piece from its bytes, verified as they arrived, any other
// from the store, verified as it is read. The disk is started on each piece as it is
// written, and the writer keeps it at most a few pieces behind, so the flush at the end
// waits for little. Until it is put in place, dropping the assembly removes the temporary
// file and the folders that its start made.
class Assembly {
 public:
  // Creates the target's missing folders and the temporary file, and starts the writer on
  // the caller's executor. A failure here is given by written().
  // The bytes of written pieces go back to `buffers` when one is given.
  static asio::awaitable<std::shared_ptr<Assembly>> start(LandingContext ctx, std::filesystem::path target,
                                                          std::shared_ptr<BufferPool> buffers = nullptr);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  // Whether a fetched piece of `size` bytes may be handed over with its bytes; false once
  // the pieces waiting for their turn hold kHeldLimit, and the writer reads that one from
  // the store instead. Thread-safe.
  bool take_allowance(std::size_t size);
  // Piece `index` (0-based) is in the store; `verified` holds its checked bytes when
  // take_allowance agreed. Once per index; thread-safe, never waits.
  void available(std::size_t index, std::optional<Bytes> verified);
  // No more pieces will come. A piece that never became available leaves the file unwritten.
  void no_more();
  // Whether the writer has failed already, before no_more(): a piece refused by its bound,
  // a write that failed. No piece fetched from then on would be written. Thread-safe.
  bool stopped() const;
  // After no_more(): waits for the writer; success when every piece is written, the file
  // flushed to stable storage and closed; else the failed step's text.
  asio::awaitable<Status> written();
  // Steps after a complete write: the check that this device's copy did not change since
  // `check.before`, the replacement under an anti-loop credit, the record of the version.
  // Reports KeptOurs and Failed.
  asio::awaitable<LandingOutcome> put_in_place(const LandingCheck& check);

  static constexpr std::size_t kHeldLimit = 64u << 20;
  struct State;

 private:
  explicit Assembly(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

inline constexpr char kChangedAfterReceipt[] =
    "this device's copy was changed after it last came from a peer, so it was kept, not overwritten";
inline constexpr char kNoRecord[] =
    "this device already has a different copy, with no record of which version it is, so it was kept, not "
    "overwritten";
// Of two versions made apart from each other, the one with the greater chunk manifest keeps
// the file's name on every device, and the other is kept beside it as a conflict copy.
inline constexpr char kBothChangedOursKept[] =
    "this device's copy and the peer's were both changed since they last matched; this device's version keeps "
    "the name, and the peer's is kept beside it as a conflict copy";
inline constexpr char kChangedWhileArriving[] =
    "this device's copy changed while the peer's version was arriving, so it was kept, not overwritten";

}  // namespace opaque
}  // namespace tarv::sync::tier2
