// The fast hash: a cheap fingerprint of a file, BLAKE3 over its size (u64 little-endian)
// followed by at most its first 65,536 bytes. One open and one read, whatever the size;
// files that differ only past the head share a fast hash.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::hash {

inline constexpr std::size_t kFastHashHead = 65536;

// `head` is the first min(size, 65,536) bytes of the content.
std::string fast_hash_of_head(std::uint64_t size, std::span<const std::uint8_t> head);
inline std::string fast_hash_of_head(std::uint64_t size, std::string_view head) {
  return fast_hash_of_head(size, {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
}

// Fast hash of the file at `path` (links followed) with the size the caller read from its
// metadata; the operating system's error text when it cannot be opened or read.
Result<std::string> fast_hash(const std::filesystem::path& path, std::uint64_t size);

}  // namespace tarv::hash

namespace tarv::hash {

// 64 hex digits (any case) to 32 bytes; none for anything else.
std::optional<std::array<std::uint8_t, 32>> decode_hex_hash(std::string_view text);

}  // namespace tarv::hash
