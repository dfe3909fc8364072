// Reading a whole small file (stored JSON, keys, records) in one call, with the
// operating system's error kept as an error code so callers can tell "not found" apart.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarv::fs {

// The file's bytes; a folder in its place is EISDIR. Links are followed.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace tarv::fs
