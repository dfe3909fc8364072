// Who an endpoint is: its Ed25519 key pair. The public key is the endpoint id, the name
// under which peers know, trust and dial a device; its text form is 64 lowercase
// hexadecimal digits. The secret key is the 32-byte Ed25519 seed, the form it is stored in.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::quic {

class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  EndpointId() = default;
  explicit EndpointId(const Bytes& bytes) : bytes_(bytes) {}
  static Result<EndpointId> from_bytes(std::span<const std::uint8_t> bytes);
  // Accepts exactly the text form to_string gives (64 lowercase hexadecimal digits).
  static Result<EndpointId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;
  // The first 8 characters of the text form, as peers are shown to people.
  std::string short_name() const { return to_string().substr(0, 8); }

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  Bytes bytes_{};
};

class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  static SecretKey generate();
  static Result<SecretKey> from_bytes(std::span<const std::uint8_t> bytes);
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  const Bytes& bytes() const { return seed_; }
  EndpointId public_key() const { return public_; }

 private:
  explicit SecretKey(const Bytes& seed);
  Bytes seed_{};
  EndpointId public_;
};

}  // namespace tarv::quic

template <>
struct std::hash<tarv::quic::EndpointId> {
  std::size_t operator()(const tarv::quic::EndpointId& id) const noexcept {
    std::size_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | id.bytes()[i];
    return h;
  }
};
