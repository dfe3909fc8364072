// The device's long-lived Ed25519 secret key, `endpoint-key.json` in the main data
// directory: its public key is the endpoint id under which peers know, trust and dial
// this device. The file holds the 32-byte seed as one compact JSON array of numbers.
//
// A stored key that exists but cannot be read is never replaced (that would give the
// device an identity its peers do not trust): the session runs on a temporary key. A key
// that reads but is not a valid key is replaced. The file is a secret: it is created
// 0600 through a temporary file and a rename, flushed with its folder before it counts as
// stored; a looser mode found on reading is tightened with a warning, and the key itself
// is never logged. A data directory that is missing is created 0700.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>

namespace tarv::workspace {

inline constexpr char kEndpointKeyFileName[] = "endpoint-key.json";

// The 32-byte Ed25519 seed; the QUIC endpoint builds its key pair from it. Wiped when
// destroyed.
class EndpointSecret {
 public:
  using Bytes = std::array<std::uint8_t, 32>;
  explicit EndpointSecret(const Bytes& bytes) : bytes_(bytes) {}
  EndpointSecret(const EndpointSecret&) = default;
  EndpointSecret& operator=(const EndpointSecret&) = default;
  ~EndpointSecret();
  const Bytes& bytes() const { return bytes_; }
  bool operator==(const EndpointSecret&) const = default;

 private:
  Bytes bytes_;
};

namespace helpers {

// Never fails: every failure ends in a usable key and an error-level event.
EndpointSecret load_or_create_endpoint_key(const std::filesystem::path& data_dir);

}  // namespace helpers
}  // namespace tarv::workspace
