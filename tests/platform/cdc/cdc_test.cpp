// The chunker against published cut points of the 2020 algorithm for one picture, and the
// properties every manifest relies on.
#include "platform/cdc/cdc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/hash/hash.h"
#include "test_support/build_paths.h"
#include "test_support/bytes.h"

namespace tarv::cdc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so the size check in
// the first test is what tells a missing picture from a wrong cut.
Bytes read_picture() {
  std::ifstream in((::tarv::test::source_dir() / "tests/data/fastcdc/SekienAkashita.jpg").string(), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Runs the chunker to its end and collects the cuts in input order. The guard bounds the loop at a
// million cuts, so a chunker that never reports its end fails a comparison instead of hanging the
// test.
std::vector<Cut> cuts_of(std::span<const std::uint8_t> data, const Sizes& sizes) {
  std::vector<Cut> out;
  Chunker chunker(data, sizes);
  Cut cut;
  for (int guard = 0; guard < 1'000'000 && chunker.next(cut); ++guard) out.push_back(cut);
  return out;
}

std::vector<std::size_t> lengths_of(const std::vector<Cut>& cuts) {
  std::vector<std::size_t> out;
  for (const auto& c : cuts) out.push_back(c.length);
  return out;
}

struct VectorCase {
  Sizes sizes;
  std::vector<std::size_t> lengths;
};

TEST(FastCdcVectors, PictureCutsExactlyAsPublished) {
  const Bytes picture = read_picture();
  // The expected lengths hold for these exact bytes, so a different picture stops the test here.
  ASSERT_EQ(picture.size(), 109'466u);
  // The lengths in each row add up to the picture size: 21325 + 17140 + 28084 + 18217 + 24700 =
  // 109466. The third row is a single chunk because no cut is found and the whole picture is
  // shorter than the maximum of 262144.
  const std::vector<VectorCase> cases = {
      {{4096, 16384, 65535, 1}, {21325, 17140, 28084, 18217, 24700}},
      {{8192, 32768, 131072, 1}, {66549, 42917}},
      {{16384, 65536, 262144, 1}, {109466}},
      {{4096, 16384, 65535, 0}, {6634, 59915, 25597, 5237, 12083}},
      {{8192, 16384, 32768, 3}, {17350, 19911, 17426, 17519, 19940, 17320}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sizes.min << "/" << c.sizes.avg << "/" << c.sizes.max << " level "
                                    << c.sizes.level);
    ASSERT_TRUE(validate(c.sizes).has_value());
    EXPECT_EQ(lengths_of(cuts_of(picture, c.sizes)), c.lengths);
  }
}

// Hashing the bytes of each chunk checks offsets as well as lengths: a chunk of the right length
// taken from the wrong place gives another digest.
TEST(FastCdcVectors, ChunkHashesOfTheFirstRow) {
  const Bytes picture = read_picture();
  const auto cuts = cuts_of(picture, {4096, 16384, 65535, 1});
  const std::vector<std::string> expected = {
      "261930e84e14c240210ae8c459acc4bb85dd52f1b91c868f2106dbc1ceb3acca",
      "a01747cf21202f0068b8897d2be92aa4479b7ac7207b3baa5057b8ec75fa1c10",
      "01e5305fb8f54d214ed2946843ea360fb9bb3f5df66ef3e34fb024d32ebcaee1",
      "fc28c67b6ef846a841452a215bf704058f65cba5c1d78160398d3c2e046642f9",
      "f6996300fce24d3da56c81ea52e5f4f461ce6adb4496f65252996e1082471aac",
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(cuts.size(), expected.size());
  for (std::size_t i = 0; i < cuts.size(); ++i)
    EXPECT_EQ(hash::hex(hash::blake3(std::span(picture).subspan(cuts[i].offset, cuts[i].length))), expected[i]) << i;
}

// Cut points of larger seeded inputs, as the chunker gave them when they were recorded: many
// chunks each, cut by the stricter mask before the average and by the looser one after it.
// Any change to the scan shows here as a changed digest of the lengths.
TEST(FastCdcVectors, SeededInputsCutAsRecorded) {
  struct Case {
    std::size_t size;
    std::uint64_t seed;
    Sizes sizes;
    std::size_t chunks;
    const char* lengths_digest;  // BLAKE3 of the lengths as decimal text, one per line
  };
  for (const Case& c : std::vector<Case>{
           {6 * 1024 * 1024 + 3, 41, {16384, 65536, 262144, 1}, 83,
            "fb2e0223500261d847fd5230ea58214745713e2797c352f093accce24eb03e82"},
           {40 * 1024 * 1024 + 1, 42, {524288, 2097152, 8388608, 1}, 19,
            "cf7851164bfd752cb2ce24891287613430c1f336badce55670488a8f97909667"},
       }) {
    SCOPED_TRACE(c.size);
    // The recorded digests depend on these bytes, so a change in what the generator yields for a
    // size and seed breaks them just as a change in the scan does.
    const Bytes data = ::tarv::test::pseudo_random(c.size, c.seed);
    const auto lengths = lengths_of(cuts_of(data, c.sizes));
    std::string text;
    // The line feed keeps neighbouring lengths apart; without it 12 then 3 would read the same as
    // 1 then 23.
    for (const auto n : lengths) text += std::to_string(n) + "\n";
    EXPECT_EQ(lengths.size(), c.chunks);
    EXPECT_EQ(hash::hex(hash::blake3(text)), c.lengths_digest);
    // The last chunk is left out of both counts because it may end where the input ends and not at
    // a mask match. Chunks of exactly the maximum length are left out of the second count for a
    // like reason: the limit may have forced them.
    const auto below = std::count_if(lengths.begin(), lengths.end() - 1, [&](auto n) { return n < c.sizes.avg; });
    const auto above = std::count_if(lengths.begin(), lengths.end() - 1,
                                     [&](auto n) { return n > c.sizes.avg && n < c.sizes.max; });
    EXPECT_GT(below, 0) << "cuts by the stricter mask";
    EXPECT_GT(above, 0) << "cuts by the looser mask";
  }
}

TEST(FastCdc, CutsCoverTheInputWithinTheSizes) {
  std::mt19937_64 rng(7);
  Bytes data(3 * 1024 * 1024 + 17);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const Sizes sizes{16384, 65536, 262144, 1};
  const auto cuts = cuts_of(data, sizes);
  ASSERT_FALSE(cuts.empty());
  std::size_t at = 0;
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    // Each chunk must start where the previous one ended. With the final check that the lengths
    // add up to the input size, this rules out gaps, overlaps and a lost tail.
    EXPECT_EQ(cuts[i].offset, at);
    EXPECT_LE(cuts[i].length, sizes.max);
    // The last chunk takes what is left and may be shorter than the minimum.
    if (i + 1 < cuts.size()) {
      EXPECT_GE(cuts[i].length, sizes.min);
    }
    at += cuts[i].length;
  }
  EXPECT_EQ(at, data.size());
  // About one chunk per average size: far from every chunk at the minimum or maximum.
  EXPECT_GT(cuts.size(), data.size() / sizes.max);
  // For 3145745 bytes the integer divisions give 12 and 192, so 13 to 191 chunks pass.
  EXPECT_LT(cuts.size(), data.size() / sizes.min);
}

TEST(FastCdc, AnEditMovesOnlyTheCutsNearIt) {
  std::mt19937_64 rng(11);
  Bytes data(2 * 1024 * 1024);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const Sizes sizes{16384, 65536, 262144, 1};
  const auto before = cuts_of(data, sizes);
  Bytes edited = data;
  // The five bytes go in before position 1000000, so the content from there on sits five places
  // later in the edited input.
  edited.insert(edited.begin() + 1'000'000, {1, 2, 3, 4, 5});
  const auto after = cuts_of(edited, sizes);
  // Lists where chunks end, moving ends past shift_from back by shift so that both inputs can be
  // compared in the positions of the original. An end at 1050005 in the edited input becomes
  // 1050000.
  auto ends = [](const std::vector<Cut>& cuts, std::size_t shift_from, std::size_t shift) {
    std::vector<std::size_t> out;
    for (const auto& c : cuts) {
      std::size_t end = c.offset + c.length;
      out.push_back(end > shift_from ? end - shift : end);
    }
    return out;
  };
  // No end exceeds SIZE_MAX, so the original ends stay as they are.
  const auto a = ends(before, SIZE_MAX, 0);
  const auto b = ends(after, 1'000'000, 5);
  std::size_t shared = 0;
  for (auto e : a)
    if (std::find(b.begin(), b.end(), e) != b.end()) ++shared;
  // At most three of the original ends may be missing after the edit.
  EXPECT_GE(shared + 3, a.size());
}

// The input fed piece by piece, in pieces of a few fixed sizes and of random sizes, cuts
// exactly as the whole input does: the hash, the position within the chunk and the mask in
// use carry from one piece to the next, whatever the parity of the piece boundaries.
TEST(FastCdc, PiecesCutAsTheWholeInput) {
  std::mt19937_64 rng(5);
  Bytes random(700'001);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  const Bytes picture = read_picture();
  // The spans do not own their bytes; picture and random have to outlive the list.
  struct Input {
    std::span<const std::uint8_t> bytes;
    Sizes sizes;
  };
  const std::vector<Input> inputs = {
      {picture, {4096, 16384, 65535, 1}}, {picture, {4096, 16384, 65535, 0}}, {picture, {8192, 16384, 32768, 3}},
      {random, {16384, 65536, 262144, 1}}, {std::span(random).first(70'001), {16384, 65536, 262144, 1}},
      {std::span(random).first(16'385), {16384, 65536, 262144, 1}}, {std::span(random).first(100), {64, 256, 1024, 1}},
  };
  // 0: pieces of random sizes from 1 to 9000 bytes.
  const std::vector<std::size_t> piece_sizes = {1, 2, 3, 5, 4096, 65'537, 0};
  for (const auto& in : inputs) {
    const auto whole = cuts_of(in.bytes, in.sizes);
    for (const std::size_t piece : piece_sizes) {
      SCOPED_TRACE(testing::Message() << in.bytes.size() << " bytes, " << in.sizes.avg << " avg, level "
                                      << in.sizes.level << ", pieces of " << piece);
      std::vector<Cut> got;
      // The cutter is told the total size up front, before it has seen a byte.
      Cutter cutter(in.bytes.size(), in.sizes);
      std::size_t at = 0, chunk_start = 0;
      // Seeding from the piece size and the input size makes the random pieces the same on each
      // run.
      std::mt19937 sizes_rng(static_cast<unsigned>(piece + in.bytes.size()));
      // The bound leaves room for the longest case, 700001 bytes fed one at a time.
      for (int guard = 0; guard < 2'000'000 && at < in.bytes.size(); ++guard) {
        const std::size_t want = piece != 0 ? piece : 1 + sizes_rng() % 9000;
        auto rest = in.bytes.subspan(at, std::min(want, in.bytes.size() - at));
        // One piece can hold several chunk ends: a piece of 65537 bytes spans several chunks when
        // the maximum is 32768. feed reports one end per call and how many bytes it took, so the
        // remainder of the piece is fed again.
        while (!rest.empty()) {
          bool ended = false;
          const std::size_t taken = cutter.feed(rest, ended);
          at += taken;
          rest = rest.subspan(taken);
          if (ended) {
            // at has already moved past the bytes just taken, so it is the end of this chunk and
            // the start of the next.
            got.push_back({chunk_start, at - chunk_start});
            chunk_start = at;
          }
          // Nothing taken and no chunk ended means another call with the same bytes would make no
          // progress.
          if (!ended && taken == 0) break;
        }
      }
      EXPECT_EQ(cutter.left(), 0u);
      ASSERT_EQ(got.size(), whole.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].offset, whole[i].offset) << i;
        EXPECT_EQ(got[i].length, whole[i].length) << i;
      }
    }
  }
}

// An empty input has no chunk at all, and 1000 bytes, below the minimum of 16384, form a single
// short one.
TEST(FastCdc, SmallAndEmptyInputs) {
  const Sizes sizes{16384, 65536, 262144, 1};
  EXPECT_TRUE(cuts_of({}, sizes).empty());
  Bytes small(1000, 0x5a);
  EXPECT_EQ(lengths_of(cuts_of(small, sizes)), std::vector<std::size_t>{1000});
  // Uniform bytes never match a mask: cut at the maximum, the rest last.
  Bytes uniform(600'000, 0);
  // Two maximum chunks take 524288 of the 600000 bytes, which leaves 75712.
  EXPECT_EQ(lengths_of(cuts_of(uniform, sizes)), (std::vector<std::size_t>{262144, 262144, 75712}));
}

// The refused rows have a zero minimum, a minimum above the average, a maximum below both, level
// 4, and three equal sizes.
TEST(FastCdc, RefusesSizesTheMasksCannotServe) {
  for (const Sizes s : {Sizes{0, 65536, 262144, 1}, Sizes{70000, 65536, 262144, 1}, Sizes{16384, 65536, 1000, 1},
                        Sizes{16384, 65536, 262144, 4}, Sizes{64, 64, 64, 1}}) {
    EXPECT_FALSE(validate(s).has_value()) << s.min << "/" << s.avg << "/" << s.max << "/" << s.level;
  }
  // In the accepted rows the average is four times the minimum and the maximum four times the
  // average.
  for (const Sizes s : {Sizes{16384, 65536, 262144, 1}, Sizes{131072, 524288, 2097152, 1},
                        Sizes{524288, 2097152, 8388608, 1}, Sizes{1048576, 4194304, 16777216, 1}}) {
    EXPECT_TRUE(validate(s).has_value()) << s.avg;
  }
}

}  // namespace
}  // namespace tarv::cdc
