// The stored records the sessions change: trusted-peers.json and the membership records in
// workspace.json, each changed under its own file lock and replaced atomically.
#include <gtest/gtest.h>

#include <thread>

#include "sync/manager/device.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/trusted_peers.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;
using helpers::AnnounceDecision;

// With the error_code overload a missing directory gives an empty iteration instead of an
// exception, so the result is false for it as well. Callers therefore ask about a directory that
// has already been written to.
bool has_temp_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with(".tarv.tmp.")) return true;
  return false;
}

TEST(TrustedPeersFile, FormAndReading) {
  test::TempDir t;
  // Neither level of this path exists yet, so the first save has to create both.
  const auto dir = t.path() / "not-yet" / "data";
  helpers::save_trusted_peers(dir, {});
  EXPECT_EQ(test::read_file(dir / "trusted-peers.json"), "{\n  \"schema\": 1,\n  \"peers\": []\n}");
  // The ids are given as bb, aa and must be written in sorted order, so that the same set always
  // gives the same bytes.
  helpers::save_trusted_peers(dir, {"bb", "aa"});
  EXPECT_EQ(test::read_file(dir / "trusted-peers.json"),
            "{\n  \"schema\": 1,\n  \"peers\": [\n    \"aa\",\n    \"bb\"\n  ]\n}");
  EXPECT_EQ(helpers::load_trusted_peers(dir), (std::set<std::string>{"aa", "bb"}));
  EXPECT_FALSE(has_temp_files(dir));

  log::Capture capture;
  // This is valid JSON without the "schema" key, which marks it as the older form: it is set aside
  // under another name and nothing is loaded. The text "{oops" further down does not parse at all
  // and takes a different path, with its own log entry.
  test::write_file(dir / "trusted-peers.json", "{\"peers\": [\"aa\"]}");
  EXPECT_TRUE(helpers::load_trusted_peers(dir).empty()) << "an older form's pairings are dropped";
  EXPECT_TRUE(std::filesystem::exists(dir / "trusted-peers.pre-0.8.json"));
  EXPECT_TRUE(capture.has_op("trusted_peers_wiped_for_migration"));
  test::write_file(dir / "trusted-peers.json", "{oops");
  EXPECT_TRUE(helpers::load_trusted_peers(dir).empty());
  EXPECT_TRUE(capture.has_op("trusted_peers_unparseable"));
}

// Each grant reads the file, adds one id and writes it back. If two grants could interleave, the
// later write would drop the earlier id; since the 16 ids are distinct, any loss shows as a count
// below 16.
TEST(TrustedPeersFile, ConcurrentGrantsAllLandInTheFile) {
  async::Runtime rt{4, 2};
  auto book = std::make_shared<quic::StaticAddressLookup>();
  Device d(rt, book, {.with_space = false});
  std::vector<std::future<void>> grants;
  for (int i = 0; i < 16; ++i)
    grants.push_back(asio::co_spawn(rt.executor(), helpers::grant_trust(d.manager(), "peer-" + std::to_string(i), false),
                                    asio::use_future));
  // Waits for each grant and rethrows an exception from it, so the file is read only when all have
  // ended.
  for (auto& g : grants) g.get();
  EXPECT_EQ(helpers::load_trusted_peers(d.data_dir()).size(), 16u);
}

// Follows one peer through the gate: Refused with no record, Allowed once consent is pending,
// Member once it is recorded. Passing true as the last argument gives Allowed without any record,
// so the later calls pass false to let the records decide.
TEST(MembershipRecords, ConsentBecomesMembershipAndTheGateReadsBoth) {
  test::TempDir t;
  const std::string space = (t.path() / "s").string();
  make_space(space, "id-1", "S");
  log::Capture capture;
  EXPECT_EQ(helpers::may_announce_space(space, "p", false), AnnounceDecision::Refused);
  EXPECT_TRUE(capture.has_op("space_announce_refused"));
  EXPECT_EQ(helpers::may_announce_space(space, "p", true), AnnounceDecision::Allowed);

  // The second call must change nothing: the list below holds "p" once.
  helpers::record_pending_consent(space, "p");
  helpers::record_pending_consent(space, "p");
  auto config = workspace::WorkspaceConfig::load(space);
  ASSERT_TRUE(config && config->sync);
  EXPECT_EQ(config->sync->pending_consent, std::vector<std::string>{"p"});
  EXPECT_TRUE(config->sync->trusted_peers.empty());
  EXPECT_TRUE(config->sync->enabled);
  EXPECT_EQ(helpers::may_announce_space(space, "p", false), AnnounceDecision::Allowed);

  // Recording the member also removes its pending consent, so a peer is in one list or the other,
  // not both.
  helpers::record_space_member(space, "p");
  config = workspace::WorkspaceConfig::load(space);
  EXPECT_EQ(config->sync->trusted_peers, std::vector<std::string>{"p"});
  EXPECT_TRUE(config->sync->pending_consent.empty());
  EXPECT_EQ(helpers::may_announce_space(space, "p", false), AnnounceDecision::Member);
  // The raw file text is compared, which is stricter than comparing the parsed lists: even a
  // change of layout would show.
  const std::string before = test::read_file(workspace::WorkspaceConfig::path_in(space));
  helpers::record_pending_consent(space, "p");
  EXPECT_EQ(test::read_file(workspace::WorkspaceConfig::path_in(space)), before) << "a member needs no consent";

  ASSERT_TRUE(helpers::remove_space_member(space, "p"));
  EXPECT_TRUE(helpers::space_member_ids(space).empty());
  EXPECT_FALSE(has_temp_files(std::filesystem::path(space) / ".tarv"));
}

TEST(MembershipRecords, AnUnreadableConfigurationIsNeverRewritten) {
  test::TempDir t;
  const auto space = t.path() / "s";
  // The closing brace is missing, so the file does not parse. Writing a fresh configuration over
  // it would lose the id it still holds, so both writers must log a failure and leave the bytes
  // alone.
  test::write_file(space / ".tarv" / "workspace.json", "{\"id\": \"x\"");
  log::Capture capture;
  helpers::record_space_member(space.string(), "p");
  helpers::record_pending_consent(space.string(), "p");
  EXPECT_EQ(test::read_file(space / ".tarv" / "workspace.json"), "{\"id\": \"x\"");
  EXPECT_TRUE(capture.has_op("space_member_add_failed"));
  EXPECT_TRUE(capture.has_op("consent_persist_failed"));
  EXPECT_FALSE(helpers::read_space_identity(space.string()));
}

// Eight threads with five distinct ids each make 40 members. Each id is written twice, first as
// consent and then as member, so a lost update shows either as a missing member or as a consent
// left behind.
TEST(MembershipRecords, ConcurrentRecordsLoseNothing) {
  test::TempDir t;
  const std::string space = (t.path() / "s").string();
  make_space(space, "id-1", "S");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        helpers::record_pending_consent(space, "peer-" + std::to_string(i) + "-" + std::to_string(j));
        helpers::record_space_member(space, "peer-" + std::to_string(i) + "-" + std::to_string(j));
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(helpers::space_member_ids(space).size(), 40u);
  EXPECT_TRUE(workspace::WorkspaceConfig::load(space)->sync->pending_consent.empty());
}

// peer-b is there for comparison: it is granted in the same way and must still be trusted after
// peer-a is revoked and after all the refused calls.
TEST(RevokeTrustedPeer, RemovesTrustTheFileEntryAndMembership) {
  async::Runtime rt{2, 2};
  auto book = std::make_shared<quic::StaticAddressLookup>();
  Device d(rt, book);
  rt.block_on(helpers::grant_trust(d.manager(), "peer-a", false));
  rt.block_on(helpers::grant_trust(d.manager(), "peer-b", false));
  helpers::record_space_member(d.space_dir().string(), "peer-a");
  auto reply = rt.block_on(revoke_trusted_peer(d.manager(), "peer-a"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "Trust withdrawn from peer-a; it must pair again.");
  EXPECT_EQ(helpers::load_trusted_peers(d.data_dir()), std::set<std::string>{"peer-b"});
  EXPECT_TRUE(helpers::space_member_ids(d.space_dir().string()).empty());
  EXPECT_FALSE(rt.block_on(revoke_trusted_peer(d.manager(), "")));
  // Only the whole id names a peer; one that is not trusted is said to be so.
  for (const char* named : {"peer-", "peer-a", "peer-c"}) {
    // "peer-" is a prefix of the still trusted peer-b, peer-a has just been revoked, and peer-c
    // was never granted. The first shows that a partial id does not match.
    auto refused = rt.block_on(revoke_trusted_peer(d.manager(), named));
    ASSERT_FALSE(refused) << named;
    // rfind with position 0 tests only the start of the string, so this checks a prefix and leaves
    // the rest of the message open.
    EXPECT_EQ(refused.error().rfind(std::string("No trusted peer ") + named + ";", 0), 0u) << refused.error();
  }
  EXPECT_EQ(helpers::load_trusted_peers(d.data_dir()), std::set<std::string>{"peer-b"});
}

}  // namespace
}  // namespace tarv::sync::manager
