// Where an accepted space lands, and the handshake faults that could cost a device its
// files: a failed walk on the guest, a folder that holds another space, a configuration
// that cannot be written, a stale space id.
#include <gtest/gtest.h>

#include "sync/manager/device.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/peer_session/offers.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;

// Two devices run the space-offer handshake inside one process, and the tests then read what each
// side did. Most tests build a host and a guest on the fixture's runtime and address book, call
// pair, run one handshake, and check the two halves of the Outcome, the recorded file_sync calls
// and the events in the guest's sink. A scripted answer is set on that sink before the handshake
// starts, because the offer arrives in the middle of it. One test skips the handshake and fills
// the pending-answer map by hand, and the last checks the folder-name function alone.
class Offers : public ::testing::Test {
 protected:
  // The devices are locals of each test body, so they are destroyed before this runtime they were
  // built on.
  async::Runtime rt{2, 2};
  std::shared_ptr<quic::StaticAddressLookup> book = std::make_shared<quic::StaticAddressLookup>();

  // A host with a space and a guest without, trusted both ways, the guest a member.
  void pair(Device& host, Device& guest) {
    host.trust(guest);
    guest.trust(host);
    workspace::SyncConfig sync = helpers::default_sync_section();
    // The space's own member list is separate from the device-level trust set above, so both have
    // to be filled.
    sync.trusted_peers = {guest.id()};
    // Later checks rely on these values: "space-H" is the id the guest must see, and "Team/Notes"
    // has a slash, so a folder name derived from it has to differ from the space name.
    make_space(host.space_dir(), "space-H", "Team/Notes", sync);
  }
  std::optional<std::pair<std::string, std::string>> active(const Device& d) {
    // The manager is a parameter, not a capture: a coroutine copies its parameters into its own
    // frame, while captures stay in the lambda object.
    return rt.block_on([](SharedManager m) -> asio::awaitable<std::optional<std::pair<std::string, std::string>>> {
      // Returns a copy, so nothing refers to the guarded value once `with` has finished.
      auto op = m->active_space.with([](auto& a) { return a; });
      co_return co_await std::move(op);
    }(d.manager()));
  }
};

// The same fault is tried in both directions, since the guest's file list travels in a different
// message depending on who dials.
TEST_F(Offers, AFailedWalkOnTheGuestEndsTheHandshakeOnBothSides) {
  for (const bool guest_dials : {true, false}) {
    SCOPED_TRACE(guest_dials ? "guest dials with GuestHello" : "host dials with SpaceHello");
    Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false});
    Device guest(rt, book, {.with_space = false, .serve = false});
    pair(host, guest);
    guest.file_sync().set_walk_error("cannot list /x: permission denied");
    const Outcome out = guest_dials ? run_handshake(rt, guest, host) : run_handshake(rt, host, guest);
    // Outcome is split by who dialled, not by role: when the guest dials, its status is the
    // dialler half and the host's is the acceptor half.
    const Status& g = guest_dials ? out.dialler : out.acceptor;
    const Status& h = guest_dials ? out.acceptor : out.dialler;
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), "cannot list /x: permission denied");
    // An empty manifest cannot be told from a guest that really has no files, so the guest's
    // failure has to reach the host as a failure.
    EXPECT_FALSE(h) << "the host must not go on with an empty guest manifest";
    EXPECT_TRUE(host.file_sync().calls().empty());
    EXPECT_TRUE(guest.file_sync().calls().empty());
  }
}

// The user says yes in each case, so the refusal must come from the state of the target folder and
// not from the answer.
TEST_F(Offers, AnOfferedSpaceNeverLandsInAFolderOfAnotherSpace) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    const char* error_part;
  };
  const Case cases[] = {
      {"another space's folder", [](const auto& f) { make_space(f, "other-space", "Mine"); },
       "already holds another space ('Mine', other-space)"},
      {"an unreadable configuration",
       [](const auto& f) { test::write_file(f / ".tarv" / "workspace.json", "{not json"); },
       "space configuration cannot be read"},
      {"a folder that cannot be made",
       [](const auto& f) { test::write_file(f.parent_path(), "x"); },
       "Could not set up the accepted space 'Team/Notes'"},
  };
  // Fresh devices for each case keep the event and call counts below starting from zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false});
    Device guest(rt, book, {.with_space = false, .serve = false});
    pair(host, guest);
    std::filesystem::path target = guest.root() / "target";
    // The third case's prepare writes a plain file at the target's parent, "plain-file", so no
    // directory "inside" can be created below it.
    if (std::string(c.name) == "a folder that cannot be made") target = guest.root() / "plain-file" / "inside";
    c.prepare(target);
    // Taken after prepare and before the handshake, so the later comparison covers what the
    // handshake itself did to the file.
    const std::string before = test::read_file(target / ".tarv" / "workspace.json");
    guest.sink().answer_offers(Answer::Yes, target.string());
    const Outcome out = run_handshake(rt, guest, host);
    ASSERT_FALSE(out.dialler);
    EXPECT_NE(out.dialler.error().find(c.error_part), std::string::npos) << out.dialler.error();
    ASSERT_FALSE(out.acceptor);
    // The host is told of a plain rejection; the reason, which names the guest's local folder
    // state, stays in the guest's own error.
    EXPECT_EQ(out.acceptor.error(), "Guest rejected space offer");
    EXPECT_EQ(test::read_file(target / ".tarv" / "workspace.json"), before) << "left as it was";
    EXPECT_EQ(guest.sink().count("sync-space-acquired"), 0u);
    EXPECT_FALSE(active(guest));
    EXPECT_TRUE(host.file_sync().calls().empty());
  }
}

// Here the target already has the offered id, "space-H", so it is taken up instead of refused as
// in the test above.
TEST_F(Offers, AFolderThatHoldsTheOfferedSpaceIsKeptAsItIs) {
  Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false});
  Device guest(rt, book, {.with_space = false, .serve = false});
  pair(host, guest);
  const auto target = guest.root() / "kept";
  workspace::SyncConfig sync = helpers::default_sync_section();
  // A member that neither device knows, there to show that the existing list is extended and not
  // replaced.
  sync.trusted_peers = {"someone-else"};
  make_space(target, "space-H", "Old name", sync);
  guest.sink().answer_offers(Answer::Yes, target.string());
  const Outcome out = run_handshake(rt, guest, host);
  ASSERT_TRUE(out.dialler) << out.dialler.error();
  auto config = workspace::WorkspaceConfig::load(target);
  ASSERT_TRUE(config);
  // The host calls the space "Team/Notes"; the local name wins for a folder that already exists.
  EXPECT_EQ(config->name, "Old name");
  // The host is appended after the entry that was there, so the order is checked as well.
  EXPECT_EQ(config->sync->trusted_peers, (std::vector<std::string>{"someone-else", host.id()}));
  EXPECT_EQ(guest.sink().count("sync-space-acquired"), 1u);
  EXPECT_EQ(active(guest), std::make_optional(std::pair<std::string, std::string>{"space-H", target.string()}));
}

TEST_F(Offers, AnAcceptorWithItsOwnSpaceTakesTheOfferBesideItNotIntoIt) {
  Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false});
  Device guest(rt, book, {.with_space = true, .space_id = "space-G", .space_name = "Mine", .serve = false});
  pair(host, guest);
  const std::string own_before = test::read_file(guest.space_dir() / ".tarv" / "workspace.json");
  // The host dials this time, so the guest is the acceptor and meets the offer while its own
  // space-G is set up.
  const Outcome out = run_handshake(rt, host, guest);
  ASSERT_TRUE(out.dialler) << out.dialler.error();
  ASSERT_TRUE(out.acceptor) << out.acceptor.error();
  EXPECT_EQ(test::read_file(guest.space_dir() / ".tarv" / "workspace.json"), own_before);
  const auto calls = guest.file_sync().calls();
  ASSERT_EQ(calls.size(), 1u);
  // The test names no target, so the folder comes from the space name: "Team/Notes" gives "Notes",
  // placed under Documents/Tarv in the guest's root.
  EXPECT_EQ(calls[0].folder, (guest.root() / "Documents" / "Tarv" / "Notes").string());
  EXPECT_EQ(calls[0].space_id, "space-H");
}

// The host is built with a cached id, "stale-id", that differs from the "space-H" in its folder;
// the guest dials, so the host answers as the incoming side.
TEST_F(Offers, TheIncomingHostAnnouncesItsFoldersOwnSpaceId) {
  Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false, .cached_space_id = "stale-id"});
  Device guest(rt, book, {.with_space = false, .serve = false});
  pair(host, guest);
  const Outcome out = run_handshake(rt, guest, host);
  ASSERT_TRUE(out.dialler) << out.dialler.error();
  ASSERT_TRUE(out.acceptor) << out.acceptor.error();
  const auto offers = guest.sink().payloads_of("sync-space-offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["space_id"], "space-H");
  EXPECT_EQ(offers[0]["space_name"], "Team/Notes");
  // The id must agree past the offer too: file sync has to run under the folder's id, not the
  // cached one.
  EXPECT_EQ(guest.file_sync().calls().at(0).space_id, "space-H");
}

TEST_F(Offers, AnswersToOffersNameOnePeer) {
  Device d(rt, book, {.with_space = false});
  auto m = d.manager();
  auto empty = rt.block_on(respond_to_space_offer(m, "", true, std::nullopt));
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().find("No peer ID given"), std::string::npos);
  auto none = rt.block_on(respond_to_space_offer(m, "abc", true, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No pending space offer from peer abc");
  // Plants a pending offer as a waiting handshake would: the map keeps the sending end, and the
  // caller gets the receiving end to see which answer arrived.
  auto add = [&](std::string id) {
    return rt.block_on(
        [](SharedManager m, std::string id) -> asio::awaitable<std::optional<async::OneShotReceiver<SpaceOfferAnswer>>> {
          auto [tx, rx] = async::oneshot<SpaceOfferAnswer>();
          // The inner lambda borrows `id` and `tx` from the coroutine's frame, which stays alive
          // until the awaited operation is done.
          auto op = m->pending_offer_answers.with(
              [&](auto& p) { p.insert_or_assign(id, PendingOffer{m->next_token(), std::move(tx)}); });
          co_await std::move(op);
          co_return std::optional<async::OneShotReceiver<SpaceOfferAnswer>>(std::move(rx));
        }(m, std::move(id)));
  };
  auto r1 = add("abc111");
  auto r2 = add("abc222");
  // "abc" begins both planted ids, so the call must fail and leave both entries in place; the two
  // answers below still need them.
  auto ambiguous = rt.block_on(respond_to_space_offer(m, "abc", true, std::nullopt));
  ASSERT_FALSE(ambiguous);
  EXPECT_EQ(ambiguous.error(), "Ambiguous peer ID 'abc' matches 2 offers. Use full endpoint ID.");
  // "abc1" fits abc111 alone, so a prefix is enough when it is unique.
  auto took = rt.block_on(respond_to_space_offer(m, "abc1", true, std::string("/x")));
  ASSERT_TRUE(took);
  EXPECT_EQ(*took, "Space offer accepted. Downloading space\u2026");
  auto answer = r1->recv_blocking();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->accepted);
  EXPECT_EQ(answer->target_path, std::optional<std::string>("/x"));
  // A refusal is also a successful call: the result says the answer was delivered, and the
  // `accepted` flag carries the no.
  auto declined = rt.block_on(respond_to_space_offer(m, "abc2", false, std::nullopt));
  ASSERT_TRUE(declined);
  EXPECT_EQ(*declined, "Space offer rejected.");
  auto refusal = r2->recv_blocking();
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->accepted);
}

TEST_F(Offers, AnAnswerAfterTheWaitEndedIsRefused) {
  Device host(rt, book, {.with_space = true, .space_id = "space-H", .serve = false});
  Device guest(rt, book, {.with_space = false, .serve = false});
  pair(host, guest);
  // Ignore leaves the offer unanswered, so the guest's wait runs into its time-out.
  guest.sink().answer_offers(Answer::Ignore);
  const Outcome out = run_handshake(rt, guest, host);
  ASSERT_FALSE(out.dialler);
  EXPECT_EQ(out.dialler.error(), "Space offer timed out");
  // The entry must be gone once the wait has ended; otherwise this yes would report success to a
  // user although no handshake is left to act on it.
  auto late = rt.block_on(respond_to_space_offer(guest.manager(), host.id(), true, std::nullopt));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "No pending space offer from peer " + host.id());
  EXPECT_EQ(guest.sink().count("sync-space-acquired"), 0u);
}

// The table expects the last path part with either slash, "_" for characters such as ":" and "?",
// and no trailing dots or spaces. "../.." therefore has nothing left and falls back to "Shared
// Space". Windows device names get a leading "_" in any letter case and even with an extension,
// while "COM10" is not reserved and stays.
TEST(DefaultSpaceFolder, NamesTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Team/Notes", "Notes"},  {"Notes/", "Notes"},         {"a\\b", "b"},
      {"Report: Q1?", "Report_ Q1_"}, {"Notes. . ", "Notes"}, {"...", "Shared Space"},
      {"../..", "Shared Space"}, {"", "Shared Space"},        {"con.txt", "_con.txt"},
      {"Lpt9", "_Lpt9"},         {"COM10", "COM10"},          {".hidden", ".hidden"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(peer_session::default_space_folder_name(in), want) << in;
}

}  // namespace
}  // namespace tarv::sync::manager
