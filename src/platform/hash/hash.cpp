/*
 * Wraps Nettle's SHA-256 and the BLAKE3 C library behind one shape: construct, update as often as
 * needed, finish. The library contexts sit in State, defined here, so users of the header need
 * neither library's headers.
 */
#include "platform/hash/hash.h"

#include <nettle/sha2.h>

#include "platform/util/hex.h"

extern "C" {
#include <blake3.h>
}

namespace tarv::hash {

struct Sha256::State {
  sha256_ctx ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { sha256_init(&state_->ctx); }
Sha256::~Sha256() = default;
void Sha256::update(std::span<const std::uint8_t> data) {
  sha256_update(&state_->ctx, data.size(), data.data());
}
// sha256_digest also resets the context, so later updates start a new message.
Digest Sha256::finish() {
  Digest d;
  sha256_digest(&state_->ctx, d.size(), d.data());
  return d;
}

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Blake3::~Blake3() = default;
void Blake3::update(std::span<const std::uint8_t> data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}
// Unlike Sha256::finish, this leaves the state as it was: later updates continue the same message.
Digest Blake3::finish() {
  Digest d;
  blake3_hasher_finalize(&state_->hasher, d.data(), d.size());
  return d;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}
Digest sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}
Digest blake3(std::span<const std::uint8_t> data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}
Digest blake3(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finish();
}

std::string hex(const Digest& d) { return to_hex(d); }

}  // namespace tarv::hash
