/*
 * Fingerprints a file by hashing its size and the start of its content with BLAKE3. fast_hash
 * reads the head in one call and hands it to fast_hash_of_head, so a caller holding the same head
 * in memory gets the same text. decode_hex_hash turns such text back into bytes.
 */
#include "platform/hash/fast_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/hash/hash.h"
#include "platform/util/hex.h"

namespace tarv::hash {

std::string fast_hash_of_head(std::uint64_t size, std::span<const std::uint8_t> head) {
  std::uint8_t le[8];
  // Least significant byte first on any machine: size 258 gives 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  hash::Blake3 h;
  h.update(std::span<const std::uint8_t>(le, 8));
  h.update(head);
  return hash::hex(h.finish());
}

Result<std::string> fast_hash(const std::filesystem::path& path, std::uint64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::vector<std::uint8_t> buf(kFastHashHead);
  // One read request only: the head is whatever it returns.
  ssize_t n = ::read(fd, buf.data(), buf.size());
  // Saved because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (n < 0) return fail(std::strerror(err));
  return fast_hash_of_head(size, std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
}

}  // namespace tarv::hash

namespace tarv::hash {

std::optional<std::array<std::uint8_t, 32>> decode_hex_hash(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  std::array<std::uint8_t, 32> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace tarv::hash
