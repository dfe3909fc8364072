// What both turns of the file handshake do with one file: the report of a file skipped,
// the guards of a peer's path, and the record of a version that went whole.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/util/result.h"
#include "sync/manager/file_sync/context.h"

namespace tarv::sync::manager::file_sync::handshake {

// The path as valid UTF-8, for logs and events.
std::string text(std::string_view s);

// Logs `handshake_file_skipped` and emits "sync-file-error" for the file at `stage`.
void skipped(const FileSyncContext& ctx, std::string_view rel, std::string_view stage, std::string_view error);

// The textual guard and no link among the folders: the absolute path, or the refusal.
// Missing folders pass (they are made when written).
Result<std::filesystem::path> guarded(const FileSyncContext& ctx, std::string_view rel);
// The textual guard alone: the absolute path, or the refusal's text.
Result<std::filesystem::path> joined_text(const FileSyncContext& ctx, std::string_view rel);

// A file that went as chunks before (it has a stored chunk manifest) goes so again. Blocking.
bool recorded_whole(const FileSyncContext& ctx, const std::string& rel);

// A file that is not text and goes whole in one message, sent or received, is recorded as
// the version both devices share, as one that went as chunks is: a change on both sides
// while they are apart then keeps both versions. Blocking.
void record_whole_version(const FileSyncContext& ctx, const std::string& rel, std::span<const std::uint8_t> bytes);

}  // namespace tarv::sync::manager::file_sync::handshake
