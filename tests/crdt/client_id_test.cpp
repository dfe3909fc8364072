/*
 * Checks that a process settles on one client id and keeps it: derived from the endpoint key
 * stored under the directory given to init, or random if the id is asked for first. The two cases
 * that depend on which call comes first run in a child process, where a failed check becomes exit
 * code 1 and so fails the parent case. A ThreadOverride changes current() only while it is in
 * scope.
 */
#include "crdt/client_id.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "test_support/temp_dir.h"
#include "workspace/endpoint_key.h"

namespace tarv::crdt::client_id {
namespace {

// The cells are set once per process, so each case runs its body in a child process.
#define IN_FRESH_PROCESS(body)                                                  \
  do {                                                                          \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                             \
    EXPECT_EXIT(                                                                \
        {                                                                       \
          body;                                                                 \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);                     \
        },                                                                      \
        ::testing::ExitedWithCode(0), "");                                      \
  } while (0)

void derived_from_the_stored_key() {
  test::TempDir dir;
  // Has to stand before the id is settled, or the client_id_derived entry would be missed.
  log::Capture capture;
  init(dir.path());
  test::TempDir other;
  init(other.path());  // a second init changes nothing
  const std::uint64_t id = device_client_id();
  EXPECT_TRUE(capture.has_op("client_id_derived"));
  EXPECT_LT(id, 1ull << 32);

  // What another process on the same data directory derives: the same key, the same id.
  const auto key = workspace::helpers::load_or_create_endpoint_key(dir.path());
  const hash::Digest digest = hash::blake3(std::span<const std::uint8_t>(key.bytes().data(), 32));
  // The digest's first four bytes are read low byte first, so 01 02 03 04 gives 0x04030201. The
  // last byte is widened before its shift, because 0x80 shifted by 24 as an int would turn
  // negative and fill the upper 32 bits with ones.
  const std::uint64_t expected = digest[0] | (digest[1] << 8) | (digest[2] << 16) |
                                 (static_cast<std::uint64_t>(digest[3]) << 24);
  EXPECT_EQ(id, expected);
  EXPECT_EQ(device_client_id(), id);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "endpoint-key.json"));
}

void random_before_init_and_stays_so() {
  log::Capture capture;
  const std::uint64_t id = device_client_id();
  EXPECT_TRUE(capture.has_op("client_id_uninitialised"));
  test::TempDir dir;
  init(dir.path());
  // The id handed out before init must stand, or one process would author under two ids.
  EXPECT_EQ(device_client_id(), id);
}

TEST(ClientId, DerivedFromTheStoredEndpointKeyAndFixedForTheProcess) {
  IN_FRESH_PROCESS(derived_from_the_stored_key());
}

TEST(ClientId, BeforeInitTheIdIsRandomAndStaysSo) { IN_FRESH_PROCESS(random_before_init_and_stays_so()); }

TEST(ClientId, AThreadOverrideAuthorsThatThreadsDocumentsOnly) {
  const std::uint64_t device = device_client_id();
  {
    ThreadOverride override_id(77);
    EXPECT_EQ(current(), 77u);
  }
  EXPECT_EQ(current(), device);
}

}  // namespace
}  // namespace tarv::crdt::client_id
