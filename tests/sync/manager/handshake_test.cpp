// The space handshake between two real endpoints, both trusted already, run as a redial
// (nobody asked to share on this connection): who hosts, and the exact outcome texts.
#include <gtest/gtest.h>

#include "sync/manager/device.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/peer_session/handshake.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;

// Runs the handshake once for each combination of the three enums below and compares both ends
// with a table. A row's hello decides which device gets the space, its membership is written into
// that space's sync section, and its reply sets how the other device answers an offer. After the
// handshake the test checks the result text on each side, then whether file sync was started and
// in which role, and last what the guest's user was asked. Devices are new for each row, so a
// refusal remembered in one row cannot affect the next.
enum class Hello { Space, Guest };
enum class Membership { Member, Pending, Neither };
enum class Reply { Accept, Decline, Suppress, TimeOut };
enum class Host { Dialler, Acceptor, Nobody };

// "" success; "*" an error that is no outcome marker (the stream ended under it).
constexpr const char* kAnyError = "*";

// Rows are filled by position, so the field order here has to match kRows. The two texts are what
// expect_text compares with the status of each end, and `host` names the end whose file sync call
// must carry the Host role.
struct Row {
  Hello hello;
  Membership membership;
  Reply reply;
  const char* dialler;
  const char* acceptor;
  Host host;
};

// The enum values index these arrays, so the names must stay in the order of the enumerators:
// {Space, Pending, TimeOut} gives "SpaceHello x pending x time-out".
std::string describe(const Row& r) {
  const char* h[] = {"SpaceHello", "GuestHello"};
  const char* m[] = {"member", "pending", "neither"};
  const char* a[] = {"accept", "decline", "suppress", "time-out"};
  return std::string(h[int(r.hello)]) + " x " + m[int(r.membership)] + " x " + a[int(r.reply)];
}

// The ASSERT lines return from this helper only, so after a mismatch on one side the test still
// goes on to the other side and to the file sync checks.
void expect_text(const Status& s, const char* want, const char* side) {
  SCOPED_TRACE(side);
  const std::string w = want;
  if (w.empty()) {
    EXPECT_TRUE(s) << s.error();
  } else if (w == kAnyError) {
    // The status must be an error before error() is read in the loop. Any text passes except the
    // four listed.
    ASSERT_FALSE(s);
    for (const char* marker : {"NO_SHARED_SPACE", "OFFER_DECLINED", "OFFER_SUPPRESSED", "Peer rejected space offer"})
      EXPECT_NE(s.error(), marker);
  } else {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), w);
  }
}

constexpr const char* kSync = "";
// This text, kDeclined, kSuppressed and kPeerRejected are spelled out again in expect_text's list.
// A changed text has to be changed there too, or "*" would start to accept it.
constexpr const char* kNoShared = "NO_SHARED_SPACE";
constexpr const char* kDeclined = "OFFER_DECLINED";
constexpr const char* kSuppressed = "OFFER_SUPPRESSED";
constexpr const char* kTimedOut = "Space offer timed out";
constexpr const char* kPeerRejected = "Peer rejected space offer";
// The hosting end words a refusal by its position: a hosting dialler reports kPeerRejected, a
// hosting acceptor this one. The acceptor also reports it for a suppressed offer, while a hosting
// dialler then gets some other error.
constexpr const char* kGuestRejected = "Guest rejected space offer";

// The hosting side holds the space; the other side holds none and is offered it.
const Row kRows[] = {
    // The dialler holds a space and announces it; the acceptor's user is asked.
    {Hello::Space, Membership::Member, Reply::Accept, kSync, kSync, Host::Dialler},
    {Hello::Space, Membership::Member, Reply::Decline, kPeerRejected, kDeclined, Host::Nobody},
    {Hello::Space, Membership::Member, Reply::Suppress, kAnyError, kSuppressed, Host::Nobody},
    {Hello::Space, Membership::Member, Reply::TimeOut, kAnyError, kTimedOut, Host::Nobody},
    {Hello::Space, Membership::Pending, Reply::Accept, kSync, kSync, Host::Dialler},
    {Hello::Space, Membership::Pending, Reply::Decline, kPeerRejected, kDeclined, Host::Nobody},
    {Hello::Space, Membership::Pending, Reply::Suppress, kAnyError, kSuppressed, Host::Nobody},
    {Hello::Space, Membership::Pending, Reply::TimeOut, kAnyError, kTimedOut, Host::Nobody},
    {Hello::Space, Membership::Neither, Reply::Accept, kNoShared, kAnyError, Host::Nobody},
    {Hello::Space, Membership::Neither, Reply::Decline, kNoShared, kAnyError, Host::Nobody},
    {Hello::Space, Membership::Neither, Reply::Suppress, kNoShared, kAnyError, Host::Nobody},
    {Hello::Space, Membership::Neither, Reply::TimeOut, kNoShared, kAnyError, Host::Nobody},
    // The dialler holds none and says so; the acceptor hosts, the dialler's user is asked.
    {Hello::Guest, Membership::Member, Reply::Accept, kSync, kSync, Host::Acceptor},
    {Hello::Guest, Membership::Member, Reply::Decline, kDeclined, kGuestRejected, Host::Nobody},
    {Hello::Guest, Membership::Member, Reply::Suppress, kSuppressed, kGuestRejected, Host::Nobody},
    {Hello::Guest, Membership::Member, Reply::TimeOut, kTimedOut, kAnyError, Host::Nobody},
    {Hello::Guest, Membership::Pending, Reply::Accept, kSync, kSync, Host::Acceptor},
    {Hello::Guest, Membership::Pending, Reply::Decline, kDeclined, kGuestRejected, Host::Nobody},
    {Hello::Guest, Membership::Pending, Reply::Suppress, kSuppressed, kGuestRejected, Host::Nobody},
    {Hello::Guest, Membership::Pending, Reply::TimeOut, kTimedOut, kAnyError, Host::Nobody},
    {Hello::Guest, Membership::Neither, Reply::Accept, kAnyError, kNoShared, Host::Nobody},
    {Hello::Guest, Membership::Neither, Reply::Decline, kAnyError, kNoShared, Host::Nobody},
    {Hello::Guest, Membership::Neither, Reply::Suppress, kAnyError, kNoShared, Host::Nobody},
    {Hello::Guest, Membership::Neither, Reply::TimeOut, kAnyError, kNoShared, Host::Nobody},
};

TEST(SpaceHandshake, OutcomeMatrix) {
  async::Runtime rt{2, 2};
  auto book = std::make_shared<quic::StaticAddressLookup>();
  for (const Row& row : kRows) {
    SCOPED_TRACE(describe(row));
    const bool dialler_hosts = row.hello == Hello::Space;
    Device a(rt, book, {.with_space = dialler_hosts, .space_id = "space-A", .space_name = "Team/Notes", .serve = false});
    Device b(rt, book, {.with_space = !dialler_hosts, .space_id = "space-B", .space_name = "Team/Notes", .serve = false});
    a.trust(b);
    b.trust(a);
    Device& host = dialler_hosts ? a : b;
    Device& guest = dialler_hosts ? b : a;
    workspace::SyncConfig sync = helpers::default_sync_section();
    // With Neither, no line adds the guest, and the section stays as default_sync_section made it.
    if (row.membership == Membership::Member) sync.trusted_peers = {guest.id()};
    if (row.membership == Membership::Pending) sync.pending_consent = {guest.id()};
    make_space(host.space_dir(), dialler_hosts ? "space-A" : "space-B", "Team/Notes", sync);
    switch (row.reply) {
      case Reply::Accept: guest.sink().answer_offers(Answer::Yes); break;
      case Reply::Decline: guest.sink().answer_offers(Answer::No); break;
      case Reply::TimeOut: guest.sink().answer_offers(Answer::Ignore); break;
      case Reply::Suppress:
        // The user would say yes, so a handshake that ignored the remembered refusal would succeed
        // and fail the row.
        guest.sink().answer_offers(Answer::Yes);
        // The manager and the id are passed as parameters, which puts them in the coroutine's
        // frame; the inner lambda's reference to `peer` stays valid across the co_await.
        rt.block_on([](SharedManager m, std::string peer) -> asio::awaitable<void> {
          auto op = m->declined_offers.with([&](auto& s) { s.insert(peer); });
          co_await std::move(op);
        }(guest.manager(), host.id()));
        break;
    }

    const Outcome out = run_handshake(rt, a, b);
    expect_text(out.dialler, row.dialler, "dialler");
    expect_text(out.acceptor, row.acceptor, "acceptor");

    const auto a_calls = a.file_sync().calls();
    const auto b_calls = b.file_sync().calls();
    if (row.host == Host::Nobody) {
      EXPECT_TRUE(a_calls.empty());
      EXPECT_TRUE(b_calls.empty());
    } else {
      // Exactly one call on each side is needed before [0] is read below; a failure here ends the
      // whole test, with the remaining rows not run.
      ASSERT_EQ(a_calls.size(), 1u);
      ASSERT_EQ(b_calls.size(), 1u);
      // In the rows that sync, row.host names the same device as `host`, so the folder and id
      // checks below compare like with like.
      const auto& host_call = row.host == Host::Dialler ? a_calls[0] : b_calls[0];
      const auto& guest_call = row.host == Host::Dialler ? b_calls[0] : a_calls[0];
      EXPECT_EQ(host_call.role, SpaceRole::Host);
      EXPECT_EQ(guest_call.role, SpaceRole::Guest);
      EXPECT_EQ(host_call.space_id, guest_call.space_id);
      EXPECT_EQ(host_call.folder, host.space_dir().string());
      // The guest had no space: it lands in the default folder, with the host as member.
      EXPECT_EQ(guest_call.folder, (guest.root() / "Documents" / "Tarv" / "Notes").string());
      auto guest_config = workspace::WorkspaceConfig::load(guest_call.folder);
      ASSERT_TRUE(guest_config) << guest_config.error();
      EXPECT_EQ(guest_config->id, host_call.space_id);
      EXPECT_EQ(guest_config->sync->trusted_peers, std::vector<std::string>{host.id()});
      EXPECT_EQ(guest.sink().count("sync-space-acquired"), 1u);
      // Whoever was pending is a member now.
      EXPECT_EQ(helpers::space_member_ids(host.space_dir().string()), std::set<std::string>{guest.id()});
      EXPECT_FALSE(helpers::has_pending_consent(host.space_dir().string(), guest.id()));
    }
    // An offer left to time out still counts as asked. Without membership no offer reaches the
    // user, and a suppressed one is turned down without asking.
    const bool asked = row.membership != Membership::Neither && row.reply != Reply::Suppress;
    EXPECT_EQ(guest.sink().count("sync-space-offer"), asked ? 1u : 0u);
    if (row.reply == Reply::Decline && row.membership != Membership::Neither) {
      // A refusal by the user must leave the host's id in the same set that the Suppress case
      // fills by hand.
      EXPECT_TRUE(rt.block_on([](SharedManager m, std::string peer) -> asio::awaitable<bool> {
        auto op = m->declined_offers.with([&](auto& s) { return s.contains(peer); });
        co_return co_await std::move(op);
      }(guest.manager(), host.id())));
    }
  }
}

}  // namespace
}  // namespace tarv::sync::manager
