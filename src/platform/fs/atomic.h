// Atomic replacement of a file that others may be reading: the new bytes go to a
// temporary file ".tarv.tmp.<uuid v4>" in the target's own folder, which is then renamed
// over the target. A reader sees the old content or the new, never a mix, and a failure
// leaves the target as it was. The rename is tried up to 20 times, 5 ms apart, whatever
// the error; after the last failure the temporary file is removed.
//
// The replaced file keeps the permission bits of the target it replaces (a new target
// gets 0666 less the umask), unless the caller asks for exact bits. Only
// atomic_write_durable flushes to stable storage. No lock is taken: of two concurrent
// writers of one target the last rename wins; read-modify-write cycles hold their own lock
// around the whole cycle. Errors are plain texts. Stateless: any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::fs {

// Entries of a folder whose names begin with this are temporary files of atomic writes.
inline constexpr std::string_view kAtomicTempPrefix = ".tarv.tmp.";
inline constexpr int kAtomicRenameAttempts = 20;

// The target's parent joined with a fresh ".tarv.tmp.<uuid>" name; a new name on every
// call. "File has no parent directory" for the empty path and for "/". A bare file name
// gives a bare temporary name (relative to the working folder, like the target).
Result<std::filesystem::path> atomic_temp_path(const std::filesystem::path& target);

// Writes `bytes` to a temporary file beside `target` and renames it over `target`.
// With `exact_mode`, the new file gets exactly those permission bits from its creation
// on (never looser in between), whatever the umask and the old target's mode.
// Failures: "Failed to write temp bytes: <os error>" (the temporary file is removed), or
// the text of atomic_replace.
Status atomic_write(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                    std::optional<mode_t> exact_mode = std::nullopt);
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    std::optional<mode_t> exact_mode = std::nullopt);

// As atomic_write, and flushed to stable storage: the temporary file's bytes before the
// rename, the folder's entry after it. Once it succeeds the target survives a crash, and
// a crash before that leaves the old target or the new, never an empty or partial one.
// For secrets and identities that must not be lost. Failures as atomic_write's, or
// "Failed to flush temp bytes: <os error>", or sync_file_and_folder's text for the folder.
Status atomic_write_durable(const std::filesystem::path& target, std::string_view bytes,
                            std::optional<mode_t> exact_mode = std::nullopt);

// Renames the caller's finished temporary file over `target`. When `target` is an
// existing regular file, the temporary file first takes its permission bits. After 20
// failed renames: "atomic replace of <target> failed after 20 attempts: <last error>",
// with the temporary file removed.
Status atomic_replace(const std::filesystem::path& temp, const std::filesystem::path& target);

// How long atomic_replace_reading_old waits for a writer of the replaced file to close it.
inline constexpr auto kReplacedWriterWait = std::chrono::milliseconds(200);

// atomic_replace, for a caller that must not lose what reached the old file up to the
// moment it was replaced (a write by a program that opened it before the rename lands in
// the old file, which no name reaches afterwards). The two files are swapped, so the old
// one stays whole under the temporary name; once no one holds it open for writing (a read
// lease is granted, or kReplacedWriterWait has passed, or leases are not to be had), it is
// read unless `unchanged` says from its stat that it holds what the caller last saw, and
// removed. Gives the old file's bytes when they were read; none when `unchanged` held, when
// there was no file to replace, when the file system cannot swap (a plain rename then),
// or when it could not be read. A folder that stands at `target` by then is put back and
// the temporary file removed: "<target> is not a file". Blocking.
Result<std::optional<std::string>> atomic_replace_reading_old(
    const std::filesystem::path& temp, const std::filesystem::path& target,
    const std::function<bool(const struct stat&)>& unchanged);

}  // namespace tarv::fs
