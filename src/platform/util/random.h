// Secure randomness (libsodium) and version-4 UUIDs drawn from it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tarv {

void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// Hyphenated lowercase form, e.g. "3f2b8c1e-9d4a-4e2f-b1c3-0a9e8d7c6b5a".
std::string uuid_v4();
// True for the hyphenated lowercase 8-4-4-4-12 form of any UUID version.
bool is_hyphenated_lowercase_uuid(std::string_view text);

}  // namespace tarv
