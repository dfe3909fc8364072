// Hand-written byte vectors for the wire-format tests: hex text (spaces ignored), repeated
// bytes and ASCII text, joined with `+`.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/hex.h"

namespace tarv::protocol::test {

using Wire = std::vector<std::uint8_t>;

inline Wire hx(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  auto bytes = from_hex(digits);
  if (!bytes) throw std::invalid_argument("bad hex in test vector: " + std::string(text));
  return *bytes;
}

inline Wire rep(std::uint8_t byte, std::size_t count) { return Wire(count, byte); }

inline Wire ascii(std::string_view text) { return Wire(text.begin(), text.end()); }

inline Wire operator+(Wire a, const Wire& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace tarv::protocol::test
