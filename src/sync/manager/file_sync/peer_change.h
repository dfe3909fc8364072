// The steps the read loop's handlers share: what screens a peer's path before anything
// is done to it, how an applied change is passed on to the space's other peers, and how a
// change that could not be applied is reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync/manager/file_sync/context.h"

namespace tarv::sync::manager::file_sync::stream {

// A peer's path as it goes into a log line or an event.
std::string text(std::string_view s);

// The name a path ends in (a trailing "/" is not a name).
std::string last_component(std::string_view rel);

// Passes an applied message on to the space's other peers, keyed as a relay of its kind.
void relay(const FileSyncContext& ctx, std::span<const std::uint8_t> body, const std::string& path);

// The ignore rules, then the guard, then no link in the way: the absolute path, or none
// (reported) when the message must be skipped.
std::optional<std::filesystem::path> screen(const FileSyncContext& ctx, std::string_view rel, bool is_dir = false);

// Logs and emits a peer's change that could not be applied to disk.
void failure_report(const FileSyncContext& ctx, std::string_view op, std::string_view rel, std::string_view error);

bool state_vectors_differ(const Result<std::vector<std::uint8_t>>& a, const Result<std::vector<std::uint8_t>>& b);

bool manifest_tracks(const std::filesystem::path& root, const std::string& rel);

// The peer's file id for a file it created here, or none when it is not valid or already
// names another file here (both logged).
std::optional<std::string> usable_peer_id(const FileSyncContext& ctx, const std::optional<std::string>& id,
                                          const std::string& rel);

// True when a rename from `from` to `to` has nothing left to do: the same path, or the
// source gone and the destination there.
bool is_same_file_on_disk(std::string_view from, std::string_view to, const std::filesystem::path& full_from,
                          const std::filesystem::path& full_to);

}  // namespace tarv::sync::manager::file_sync::stream
