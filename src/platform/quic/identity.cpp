/*
 * Converts endpoint ids between raw bytes and hexadecimal text, and derives the Ed25519 public key
 * from a 32-byte seed with libsodium. Both ways to make a secret key end in the same private
 * constructor, which computes the id from the seed, so the two stay matched. Malformed input comes
 * back as a failed Result, while a libsodium that does not start throws.
 */
#include "platform/quic/identity.h"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

namespace tarv::quic {
namespace {

void ensure_sodium() {
  // The static runs sodium_init once, even when several threads arrive together. It gives 1 when
  // the library was already initialised, hence >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Capital letters end here too, so each id has a single accepted spelling.
  return -1;
}

}  // namespace

Result<EndpointId> EndpointId::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize)
    return fail("an endpoint id is 32 bytes, not " + std::to_string(bytes.size()));
  Bytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  return EndpointId(b);
}

Result<EndpointId> EndpointId::parse(std::string_view text) {
  if (text.size() != 2 * kSize)
    return fail("an endpoint id is 64 lowercase hexadecimal digits, got " + std::to_string(text.size()) +
                " characters");
  Bytes b;
  for (std::size_t i = 0; i < kSize; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("an endpoint id is 64 lowercase hexadecimal digits");
    // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return EndpointId(b);
}

std::string EndpointId::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kSize, '0');
  for (std::size_t i = 0; i < kSize; ++i) {
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 15];
  }
  return out;
}

SecretKey::SecretKey(const Bytes& seed) : seed_(seed) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  // The expanded key contains the seed again, and only the seed and public half are kept.
  sodium_memzero(sk.data(), sk.size());
  public_ = EndpointId(pk);
}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

SecretKey SecretKey::generate() {
  ensure_sodium();
  Bytes seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key(seed);
  // The key holds its own copy by now; a plain array would leave the seed on the stack.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<SecretKey> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize)
    return fail("an Ed25519 secret key is 32 bytes, not " + std::to_string(bytes.size()));
  Bytes seed;
  std::copy(bytes.begin(), bytes.end(), seed.begin());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

}  // namespace tarv::quic
