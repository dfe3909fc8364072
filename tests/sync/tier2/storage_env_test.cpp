// operator_from_env: which store the environment selects, and where its chunks lie.
#include "sync/tier2/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "test_support/s3_peer.h"
#include "test_support/temp_dir.h"

namespace tarv::sync::tier2 {
namespace {

// Sets the variables for one case and restores the variables it touched afterwards.
class Env {
 public:
  // Saves the variables that are set, then clears all of them, so a case starts from an empty
  // configuration whatever the developer's shell holds. The value is copied into a string before
  // unsetenv, which may invalidate the pointer getenv returned.
  Env() {
    for (const char* n : kNames) {
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  // Clears everything first, because a variable the case set may have been unset before and then
  // has no saved value to overwrite it.
  ~Env() {
    for (const char* n : kNames) unsetenv(n);
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  // Use it only for names listed in kNames; any other would stay set after the case.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  static constexpr const char* kNames[] = {"STORAGE_MODE", "LOCAL_BLOB_PATH", "S3_ENDPOINT",
                                           "S3_BUCKET",    "S3_ACCESS_KEY",   "S3_SECRET_KEY"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(OperatorFromEnv, SelectsTheStoreAndItsFolder) {
  test::TempDir dir;
  // The folder is not created here, so the store's write has to create the missing directories
  // itself.
  const auto root = dir.path() / "space";
  // An empty optional leaves the variable unset, which is not the same as setting it to an empty
  // string.
  struct Case {
    const char* name;
    std::optional<std::string> mode, blob_path;
    std::filesystem::path expected_folder;
  };
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, root / ".tarv" / "blobs"},
      {"fs names the folder store", "fs", std::nullopt, root / ".tarv" / "blobs"},
      {"upper-case S3 is not s3", "S3", std::nullopt, root / ".tarv" / "blobs"},
      {"a relative folder joins the root", std::nullopt, "chunks/here", root / "chunks" / "here"},
      {"an absolute folder is used as it is", "fs", (dir.path() / "elsewhere").string(), dir.path() / "elsewhere"},
  };
  async::Runtime rt{1, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so its destructor removes this case's variables before the next
    // one starts.
    Env env;
    if (c.mode) env.set("STORAGE_MODE", *c.mode);
    if (c.blob_path) env.set("LOCAL_BLOB_PATH", *c.blob_path);
    auto store = storage::operator_from_env(root);
    ASSERT_TRUE(store.has_value()) << store.error();
    const Bytes chunk = {1, 2, 3};
    const Hash h = hash::blake3(chunk);
    ASSERT_TRUE(rt.block_on(store->write(h, chunk)).has_value());
    // Read straight from disk, not through the store, to pin the layout: the file is named by the
    // hash in hex and holds the raw bytes.
    EXPECT_EQ(test::read_file(c.expected_folder / hash::hex(h)), std::string("\x01\x02\x03"));
    EXPECT_EQ(rt.block_on(store->exists(h)), Result<bool>(true));
  }
}

TEST(OperatorFromEnv, S3SettingsAndAMissingBucket) {
  {
    Env env;
    env.set("STORAGE_MODE", "s3");
    // The trailing slashes must be gone from the description below. The test sends no request, so
    // nothing has to listen on this port.
    env.set("S3_ENDPOINT", "http://127.0.0.1:9///");
    env.set("S3_BUCKET", "chunks");
    // S3 mode needs no space root, and no access keys either, to build a store.
    auto store = storage::operator_from_env(std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->describe(), "S3 bucket chunks at http://127.0.0.1:9");
  }
  {
    Env env;
    env.set("STORAGE_MODE", "s3");
    auto store = storage::operator_from_env(std::nullopt);
    ASSERT_FALSE(store.has_value());
    EXPECT_NE(store.error().find("S3_BUCKET"), std::string::npos) << store.error();
  }
}

TEST(OperatorFromEnv, AnEmptyAccessKeyCountsAsUnset) {
  test::TempDir dir;
  test::S3Peer s3("b", "ak", "sk", dir.path() / "s3");
  async::Runtime rt{1, 2};
  // Declared outside the block so that the store outlives Env: the request below runs after the
  // variables are restored, and so depends on settings read when the store was built.
  std::optional<ChunkStore> store;
  {
    Env env;
    env.set("STORAGE_MODE", "s3");
    env.set("S3_ENDPOINT", s3.endpoint());
    env.set("S3_BUCKET", "b");
    env.set("S3_ACCESS_KEY", "");
    env.set("S3_SECRET_KEY", "sk");
    store = *storage::operator_from_env(std::nullopt);
  }
  auto r = rt.block_on(store->exists(hash::blake3(std::string_view("x"))));
  ASSERT_FALSE(r.has_value());
  // The 403 alone would also fit a badly signed request; the count of unsigned requests below
  // settles that no signature was sent.
  EXPECT_NE(r.error().find("HTTP 403"), std::string::npos) << r.error();
  const auto stats = s3.finish();
  EXPECT_EQ(stats.unsigned_requests, 1) << "sent without a signature";
}

// The buffers a pull reuses: what is kept stays within the bound, however many large
// buffers come back, and the larger ones win the room.
TEST(BufferPool, KeepsAtMostItsBoundAndPrefersLargerBuffers) {
  BufferPool pool;
  EXPECT_EQ(pool.take().capacity(), 0u) << "an empty pool gives a fresh buffer";
  // The one byte makes the buffer non-empty, so the later check that it comes back empty means
  // something. It fits the reserved room and does not change the capacity.
  auto sized = [](std::size_t n) {
    Bytes b;
    b.reserve(n);
    b.push_back(1);
    return b;
  };
  constexpr std::size_t kMiB = 1u << 20;
  // 64 MiB of small buffers go in before 160 MiB of large ones, so the large ones have to push
  // small ones out to win the room.
  for (int i = 0; i < 64; ++i) pool.give(sized(kMiB));
  for (int i = 0; i < 10; ++i) pool.give(sized(16 * kMiB));
  std::size_t kept = 0, large = 0;
  // 200 is more than the 74 buffers given, so the loop ends on the zero capacity that marks an
  // empty pool. Buffers taken are dropped, not given back.
  for (int i = 0; i < 200; ++i) {
    Bytes b = pool.take();
    if (b.capacity() == 0) break;
    EXPECT_TRUE(b.empty()) << "a buffer comes back without its old content";
    kept += b.capacity();
    if (b.capacity() >= 16 * kMiB) ++large;
  }
  EXPECT_LE(kept, BufferPool::kKeptBytes);
  // As many 16 MiB buffers as fit whole within the bound. With ten given, this can hold only for a
  // bound below 176 MiB.
  EXPECT_EQ(large, BufferPool::kKeptBytes / (16 * kMiB));
}

// A fetch asks for a buffer that holds its chunk: the smallest kept one that fits, so the
// larger stay for larger chunks; when none fits, the largest, which grows the least.
TEST(BufferPool, TakeGivesTheSmallestBufferThatFitsElseTheLargest) {
  constexpr std::size_t kMiB = 1u << 20;
  auto sized = [](std::size_t n) {
    Bytes b;
    b.reserve(n);
    return b;
  };
  struct Case {
    std::size_t at_least;
    std::size_t expected;  // the capacity taken, in MiB
  };
  // With 2 MiB taken out, a request for 1 MiB + 1 gets 4 and one for 5 MiB gets 8; 9 MiB fits
  // nowhere and gets the largest, 8. A request for exactly 1 MiB still fits the 1 MiB buffer.
  const Case cases[] = {{0, 1}, {kMiB, 1}, {kMiB + 1, 4}, {3 * kMiB, 4}, {5 * kMiB, 8}, {9 * kMiB, 8}};
  for (const auto& c : cases) {
    BufferPool pool;
    // Given out of size order, so the expected buffer cannot come from taking the first or last
    // one given.
    for (std::size_t n : {4u, 1u, 8u, 2u}) pool.give(sized(n * kMiB));
    // {1, 2, 4, 8} MiB kept; the larger requests find the 2 MiB buffer taken already.
    if (c.at_least > kMiB) (void)pool.take(2 * kMiB);
    EXPECT_EQ(pool.take(c.at_least).capacity(), c.expected * kMiB) << "at least " << c.at_least;
  }
}

}  // namespace
}  // namespace tarv::sync::tier2
