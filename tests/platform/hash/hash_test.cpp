/*
 * Checks SHA-256 and BLAKE3 against fixed digests, and checks that hashing in pieces gives the
 * same result as hashing at once.
 */
#include "platform/hash/hash.h"

#include <gtest/gtest.h>

namespace tarv::hash {
namespace {

TEST(Hash, KnownVectors) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(blake3("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(blake3("abc")), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Hash, StreamingEqualsOneShot) {
  std::string data(100000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  Sha256 s;
  Blake3 b;
  // 4093 is not a multiple of the 64-byte block of either hash, so pieces end inside blocks. The
  // data makes 24 full pieces and a last one of 1768 bytes, which substr cuts to fit.
  for (std::size_t off = 0; off < data.size(); off += 4093) {
    auto part = std::string_view(data).substr(off, 4093);
    s.update(part);
    b.update(part);
  }
  EXPECT_EQ(s.finish(), sha256(data));
  EXPECT_EQ(b.finish(), blake3(data));
}

}  // namespace
}  // namespace tarv::hash
