// Landing a pulled kept-whole file: compare the announced version with this device's copy
// and with the version last received, assemble it from the chunk store into a temporary
// file beside the target, and put it in place atomically. A local copy that changed since
// it last came from a peer is never overwritten; it stays, and the user is told why.
//
// The version last received is the stored chunk manifest, `.tarv/states/<path>.manifest`:
// the concatenated 32-byte hashes, no header. A zero-byte record is the record of an
// empty file.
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
  std::shared_ptr<anti_loop::AntiLoop> anti_loop;
  std::shared_ptr<EventSink> events;
};

namespace opaque {

// <space root>/.tarv/states/<relative path>.manifest; "rejected peer path <path>: <refusal>"
// when the relative-path guard refuses the path.
Result<std::filesystem::path> chunk_manifest_path(const std::filesystem::path& space_root,
                                                  std::string_view relative_path);
// The stored manifest; fails when absent or unreadable, and with "the manifest of <path> is
// <n> bytes, not a whole number of 32-byte hashes" for a length that is not a multiple of 32.
Result<ChunkManifest> read_chunk_manifest(const std::filesystem::path& space_root, std::string_view relative_path);
// Writes the context's manifest as the stored one; a failure is logged, never returned.
void store_chunk_manifest(const LandingContext& ctx);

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
// sync-file-error {space_id, relative_path, op: "write", error}.
void emit_landing_error(const LandingContext& ctx, const std::string& text);

// Lands the announced version whose chunks are all in the store. KeptOurs and Failed are
// reported when it returns.
asio::awaitable<LandingOutcome> land_opaque_file(LandingContext ctx);

inline constexpr char kChangedAfterReceipt[] =
    "this device's copy was changed after it last came from a peer, so it was kept, not overwritten";
inline constexpr char kNoRecord[] =
    "this device already has a different copy, with no record of which version it is, so it was kept, not "
    "overwritten";
inline constexpr char kChangedWhileArriving[] =
    "this device's copy changed while the peer's version was arriving, so it was kept, not overwritten";

}  // namespace opaque
}  // namespace tarv::sync::tier2
