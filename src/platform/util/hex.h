// Lowercase hexadecimal text of bytes, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv {

std::string to_hex(std::span<const std::uint8_t> bytes);
inline std::string to_hex(std::string_view bytes) {
  return to_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// Accepts upper and lower case; none for odd lengths or other characters.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace tarv
