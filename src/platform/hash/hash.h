// Content hashes: SHA-256 (Nettle, which uses SHA-NI where the CPU has it) and BLAKE3
// (the official C implementation with its SIMD back ends). Both stream.
// Threads: the functions are stateless; a streaming hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tarv::hash {

using Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  }
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
Digest blake3(std::span<const std::uint8_t> data);
Digest blake3(std::string_view data);

// Lowercase hex of a digest.
std::string hex(const Digest& d);

}  // namespace tarv::hash
