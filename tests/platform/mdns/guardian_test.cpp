// The guardian's supervision: how a child's end is logged, and that own-record changes
// keep reaching a running sender after another child failed, and are never dropped
// without a line.
#include "platform/mdns/guardian.h"

#include <gtest/gtest.h>

namespace tarv::mdns::guardian {
namespace {

using actor::ChildEnded;

std::size_t lines_with_op(const log::Capture& c, std::string_view op) { return c.with_op(op).size(); }

// The stopped case has an empty reason, and its expected text ends without the colon that
// introduces a reason in the other two.
TEST(Guardian, ChildEndTexts) {
  const ChildEnded cases[] = {
      {actor::ActorId{3}, "receiver_v4", ChildEnded::How::Failed, "Could not receive from the socket"},
      {actor::ActorId{4}, "updater", ChildEnded::How::Stopped, ""},
      {actor::ActorId{5}, "sender", ChildEnded::How::Aborted, "panicked: boom"},
  };
  const char* want[] = {"actor ActorId(3) (receiver_v4) failed: Could not receive from the socket",
                        "actor ActorId(4) (updater) stopped", "actor ActorId(5) (sender) aborted: panicked: boom"};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(ended_text(cases[i]), want[i]);
}

TEST(Guardian, ChangesStillReachTheSenderAfterAReceiverFailed) {
  log::Capture capture;
  // No sender actor runs here: the test holds the mailbox itself and takes out with try_recv what
  // the core put in.
  actor::Mailbox<sender::MdnsMsg> sender_box(actor::next_actor_id());
  GuardianCore core(sender_box.ref(actor::Lane::Control), sender_box.id());
  // The fresh id differs from sender_box.id(), so this end must not count as the sender's and
  // later changes still have to be forwarded.
  core.child_ended({actor::next_actor_id(), "receiver_v4", ChildEnded::How::Failed, "Could not receive from the socket"});
  core.own_record(sender::AddAddrs{4433, {asio::ip::make_address("192.0.2.1")}});
  core.own_record(sender::SetTxt{"relay", "https://r.example"});
  auto first = sender_box.try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<sender::AddAddrs>(*first));
  auto second = sender_box.try_recv();
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<sender::SetTxt>(*second));
  const auto warned = capture.with_op("child_ended");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_NE(warned[0].message.find("(receiver_v4) failed: Could not receive from the socket"), std::string::npos);
  EXPECT_EQ(lines_with_op(capture, "own_record_dropped"), 0u);
}

TEST(Guardian, UndeliverableChangesAreLogged) {
  struct Case {
    const char* what;
    bool sender_ended;
    bool lane_full;
  };
  const Case cases[] = {{"sender ended", true, false}, {"sender's control lane full", false, true}};
  for (const auto& c : cases) {
    // Made anew for each case, so the count of one dropped line below cannot include a line from
    // the case before.
    log::Capture capture;
    actor::Mailbox<sender::MdnsMsg> sender_box(actor::next_actor_id());
    GuardianCore core(sender_box.ref(actor::Lane::Control), sender_box.id());
    if (c.lane_full) {
      auto fill = sender_box.ref(actor::Lane::Control);
      // Nothing drains the mailbox, so these sends use up the control lane's whole capacity; each
      // must be accepted, and the core's next send is the first to find no room.
      for (std::size_t i = 0; i < actor::kMailboxCapacity; ++i) ASSERT_TRUE(fill.send(sender::PeerCount{i}));
    }
    // Reported under the mailbox's own id, which is how the core recognises that its sender is the
    // child that ended.
    if (c.sender_ended) core.child_ended({sender_box.id(), "sender", ChildEnded::How::Stopped, ""});
    core.own_record(sender::RemoveAll{});
    EXPECT_EQ(lines_with_op(capture, "own_record_dropped"), 1u) << c.what;
    // A full lane costs the one change but leaves the sender counted as running; only its reported
    // end clears that.
    EXPECT_EQ(core.sender_running(), !c.sender_ended) << c.what;
  }
}

}  // namespace
}  // namespace tarv::mdns::guardian
