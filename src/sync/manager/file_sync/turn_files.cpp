/*
 * Turns a peer's path into an absolute one below the space folder in two stages, first by its text
 * alone, then against the folders on disk. A refusal comes back as error text, in the form the
 * skip report takes; that report logs, emits one event and returns, so a single bad file need not
 * stop the handshake. The remaining helpers ask for and record whole versions. Nothing is kept
 * between calls.
 */
#include "sync/manager/file_sync/turn_files.h"

#include "paths/path_guard.h"
#include "paths/unicode_text.h"
#include "platform/fs/beneath.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync/io.h"
#include "workspace/chunk_manifest.h"

namespace tarv::sync::manager::file_sync::handshake {

namespace stdfs = std::filesystem;

// Lossy: the result can differ from the real path, so it must not be used to open a file.
std::string text(std::string_view s) { return paths::unicode::to_utf8_lossy(s); }

void skipped(const FileSyncContext& ctx, std::string_view rel, std::string_view stage, std::string_view error) {
  log::error("[SYNC] skipping one file during the handshake: " + std::string(error),
             {{"op", "handshake_file_skipped"}, {"peer", ctx.peer_id}, {"path", text(rel)}, {"stage", stage}});
  io::emit_sync_file_error(*ctx.event_sink, ctx.space_id, rel, stage, error);
}

Result<stdfs::path> guarded(const FileSyncContext& ctx, std::string_view rel) {
  auto joined = joined_text(ctx, rel);
  if (!joined) return joined;
  // Only the error is used; the path returned is the textual join. With "a/b.md", a missing "a"
  // passes, while "a" being a link is refused.
  auto beneath = fs::join_beneath(ctx.space_root, rel);
  if (!beneath) {
    // Missing folders are fine here (they are made when written); links and non-folders are not.
    if (beneath.error().blocked_on_disk()) return fail(beneath.error().text());
  }
  return joined;
}

Result<stdfs::path> joined_text(const FileSyncContext& ctx, std::string_view rel) {
  auto joined = paths::path_guard::join_checked(ctx.space_root, rel);
  if (!joined) return fail(std::string(paths::display_text(joined.error())));
  return *joined;
}

bool recorded_whole(const FileSyncContext& ctx, const std::string& rel) {
  // A manifest that cannot be read counts as none.
  return workspace::chunk_manifest::read(ctx.space_root, rel).has_value();
}

void record_whole_version(const FileSyncContext& ctx, const std::string& rel, std::span<const std::uint8_t> bytes) {
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Empty content is valid UTF-8, so it is not recorded.
  if (!ctx.tier2 || paths::unicode::is_valid_utf8(content)) return;
  // A failure is only logged; the caller is not told.
  if (Status recorded = ctx.tier2->record_sent_whole(ctx.space_root, rel, bytes); !recorded)
    log::warn("[SYNC] could not record the version of " + text(rel) + " sent whole: " + recorded.error(),
              {{"op", "whole_version_record_failed"}, {"peer", ctx.peer_id}, {"path", text(rel)}});
}

}  // namespace tarv::sync::manager::file_sync::handshake
