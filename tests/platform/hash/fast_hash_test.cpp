/*
 * Pins down the fast file hash as covering a stated size and only the head of the content, and
 * checks which strings are accepted as hex hashes.
 */
#include "platform/hash/fast_hash.h"
#include "platform/hash/hash.h"

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace tarv::hash {
namespace {

TEST(FastHash, SizeIsPartOfTheMessageAndOnlyTheHeadIsRead) {
  std::string a(65536, 'a');
  EXPECT_NE(fast_hash_of_head(65536, a), fast_hash_of_head(65537, a));

  test::TempDir dir;
  std::string x(100000, 'x'), y = x;
  // Byte 70000 lies past the head, so x and y, equal in size and head, must get the same hash.
  y[70000] = 'y';
  test::write_file(dir.path() / "x", x);
  test::write_file(dir.path() / "y", y);
  EXPECT_EQ(*fast_hash(dir.path() / "x", x.size()), *fast_hash(dir.path() / "y", y.size()));
  // The same file with a size one greater: the size hashed is the one the caller passes.
  EXPECT_NE(*fast_hash(dir.path() / "x", x.size()), *fast_hash(dir.path() / "x", x.size() + 1));
  EXPECT_EQ(*fast_hash(dir.path() / "x", x.size()),
            fast_hash_of_head(x.size(), std::string_view(x).substr(0, kFastHashHead)));
  EXPECT_FALSE(fast_hash(dir.path() / "missing", 0));
}

TEST(FastHash, EmptyFileHashesTheEightSizeBytes) {
  test::TempDir dir;
  test::write_file(dir.path() / "e", "");
  EXPECT_EQ(*fast_hash(dir.path() / "e", 0), fast_hash_of_head(0, std::string_view{}));
  // BLAKE3 of eight zero bytes.
  EXPECT_EQ(fast_hash_of_head(0, std::string_view{}), hash::hex(hash::blake3(std::string(8, '\0'))));
}

TEST(DecodeHexHash, AcceptsAnyCaseAndRefusesOtherLengthsAndDigits) {
  std::string lower(64, 'a'), upper(64, 'A');
  ASSERT_TRUE(decode_hex_hash(lower));
  EXPECT_EQ(*decode_hex_hash(lower), *decode_hex_hash(upper));
  // The string ending in "g" has the right length of 64, so only its last digit can get it
  // refused.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", std::string()})
    EXPECT_FALSE(decode_hex_hash(bad)) << bad;
}

}  // namespace
}  // namespace tarv::hash
