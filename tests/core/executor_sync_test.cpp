// The executor's sync and peer requests with two real sync managers on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "core/events.h"
#include "core/executor.h"
#include "sync/manager/service.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls until f returns true or the limit passes, as sync events arrive on other threads at no
// fixed time. f may run many times, so it must be harmless to repeat.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 15s) {
  // The steady clock is not moved by changes to the system time, which could otherwise end the
  // wait early or stretch it.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try, for a condition that came true during the final sleep.
  return f();
}

// One device: its own data folder, state and executor, plus a sink that records events so that
// tests can wait for them. Two nodes in one process share nothing but the network.
struct Node {
  std::shared_ptr<workspace::RecordingEventSink> sink = std::make_shared<workspace::RecordingEventSink>();
  std::shared_ptr<CoreState> state;
  std::unique_ptr<Executor> ex;
  explicit Node(const fs::path& data) {
    fs::create_directories(data);
    CoreHooks hooks;
    // Adjusts the options the sync manager starts with. Port 0 lets the system pick a free port,
    // so both nodes can listen on one address, and the 3 s connect limit lets a hopeless dial fail
    // well within the 15 s that eventually() waits.
    hooks.tune_sync = [](sync::manager::StartOptions& o) {
      o.bind_address = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
      o.settle_window = 50ms;
      o.settings.timings.connect = 3s;
    };
    state = std::make_shared<CoreState>(data, sink, std::move(hooks));
    ex = std::make_unique<Executor>(state);
  }
  std::string run(CommandRequest r) {
    auto got = ex->execute(std::move(r));
    if (!got) return got.error().display();
    if (auto* s = std::get_if<response::Success>(&*got)) return s->message;
    return to_json_text(*got);
  }
  // Needs a sync manager, so call it only once StartSync has succeeded.
  std::string id() const { return state->sync_manager->endpoint_id(); }
  bool saw(const std::string& event) const { return !sink->payloads_of(event).empty(); }
};

TEST(ExecutorSync, StartPairConnectDisconnectStop) {
  test::TempDir tmp;
  Node a(tmp.path() / "a"), b(tmp.path() / "b");
  const auto space = tmp.path() / "space";
  fs::create_directories(space / ".tarv");
  workspace::WorkspaceConfig config;
  config.id = "space-1";
  config.name = "Shared";
  ASSERT_TRUE(config.save(space));

  // A failed start leaves nothing behind: the status stays "not started" and the next start works.
  EXPECT_EQ(b.run(request::StartSync{(tmp.path() / "missing").string(), std::nullopt}),
            "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(b.run(request::GetSyncStatus{}), R"({"SyncStatus":{"status":"not started","peers":0}})");
  // Kept apart from the comparison, because b.id() needs the manager this call creates and the
  // order in which arguments are evaluated is not fixed.
  auto started = b.run(request::StartSync{space.string(), "http://127.0.0.1:9"});
  EXPECT_EQ(started, "Sync started for 'Shared' \u2014 endpoint: " + b.id());
  // The space is kept in resolved form, hence canonical() on the expected side.
  EXPECT_EQ(b.ex->current_space(), fs::canonical(space));
  EXPECT_EQ(b.run(request::StartSync{"", std::nullopt}), "Sync error: Sync already initialized");

  // An empty path starts sync without a space: the name in the message is empty and file requests
  // still fail, but the node can pair with peers.
  const auto a_started = a.run(request::StartSync{"", std::nullopt});
  EXPECT_EQ(a_started, "Sync started for '' \u2014 endpoint: " + a.id());
  EXPECT_EQ(a.ex->current_space(), std::nullopt);
  EXPECT_EQ(a.run(request::ReadFile{"x"}), "Workspace error: No current space. Run 'use <space-path>' first.");
  EXPECT_EQ(a.run(request::GetPerfStats{}),
            R"({"PerfStats":{"crdt_apply_count":0,"crdt_apply_avg_ms":0.0,"crdt_encode_count":0,"crdt_encode_avg_ms":0.0}})");

  const std::string connecting =
      "Connecting\u2026 PIN code will appear shortly. Then type:\n  pin <peer-id> accept\n  pin <peer-id> reject";
  // A dial that cannot succeed answers at once; its failure comes as an event, not as output.
  EXPECT_EQ(a.run(request::ConnectToPeer{"nobody-known"}), connecting);
  ASSERT_TRUE(eventually([&] { return a.saw(events::kConnectFailed); }));
  auto failed = a.sink->payloads_of(events::kConnectFailed).front();
  EXPECT_EQ(failed["peer_id"], "nobody-known");
  // The short name is the first eight characters of the id.
  EXPECT_EQ(failed["short_name"], "nobody-k");
  EXPECT_FALSE(failed["error"].get<std::string>().empty());

  // Hands over b's address directly, so that finding it doesn't depend on discovery working on the
  // test machine.
  a.state->sync_manager->add_peer_address(b.state->sync_manager->endpoint_addr());
  ASSERT_TRUE(eventually([&] { return a.run(request::DiscoverPeers{}).find(b.id()) != std::string::npos; }));
  EXPECT_EQ(a.run(request::ConnectToPeer{b.id()}), connecting);
  // Both sides have to hold a pending PIN request before either answers, as an answer without one
  // is an error, shown by "zz" below.
  ASSERT_TRUE(eventually([&] { return a.saw("sync-pin-verify") && b.saw("sync-pin-verify"); }));
  EXPECT_EQ(a.run(request::RespondToPin{"zz", true}), "Sync error: No pending PIN request for peer zz");
  // The start of a peer's id is enough to name it: six characters here, the full id on the other
  // side.
  EXPECT_EQ(b.run(request::RespondToPin{a.id().substr(0, 6), true}), "PIN accepted.");
  EXPECT_EQ(a.run(request::RespondToPin{b.id(), true}), "PIN accepted.");
  ASSERT_TRUE(eventually([&] { return a.saw("sync-peer-connected"); }));
  EXPECT_EQ(a.run(request::GetConnectedPeers{}),
            R"({"PeersList":{"peers":[{"id":")" + b.id() + R"(","name":")" + b.id().substr(0, 8) +
                R"(","connected":true}]}})");
  const std::string active = "{\"SyncStatus\":{\"status\":\"active \u2014 space: Shared (space-1)\",\"peers\":1}}";
  const auto b_status = [&] { return b.run(request::GetSyncStatus{}); };
  // Polled, since a's connected event doesn't promise that b has counted the connection yet.
  EXPECT_TRUE(eventually([&] { return b_status() == active; })) << b_status();

  EXPECT_EQ(a.run(request::RespondToSpaceOffer{"zz", false, std::nullopt}),
            "Sync error: No pending space offer from peer zz");
  EXPECT_EQ(a.run(request::DisconnectPeer{b.id()}), "Disconnected from " + b.id() + ".");
  ASSERT_TRUE(eventually([&] { return a.saw("sync-peer-disconnected"); }));
  // Disconnecting leaves the pairing in place. Trust is withdrawn separately, and this works for a
  // peer that is no longer connected.
  EXPECT_EQ(a.run(request::RevokeTrustedPeer{b.id()}), "Trust withdrawn from " + b.id() + "; it must pair again.");

  EXPECT_EQ(a.run(request::StopSync{}), "Sync stopped.");
  EXPECT_EQ(a.run(request::StopSync{}), "Sync error: No active sync session");
  EXPECT_EQ(a.run(request::GetConnectedPeers{}), "Sync error: Sync not started. Run 'use <space-path>' first.");
  EXPECT_EQ(b.run(request::StopSync{}), "Sync stopped.");
  // Stopping also drops the current space that StartSync had set on b.
  EXPECT_EQ(b.run(request::ListDirectory{}), "Workspace error: No current space. Run 'use <space-path>' first.");
}

TEST(ExecutorSync, AnOfferTargetThatCannotBeMadeFailsFirst) {
  test::TempDir tmp;
  Node a(tmp.path() / "a");
  ASSERT_EQ(a.run(request::StartSync{"", std::nullopt}).rfind("Sync started", 0), 0u);
  test::write_file(tmp.path() / "file", "x");
  // The folder can't be made because its parent is a plain file. This shows first although there
  // is no offer either, so the target is prepared before the offer is looked up.
  EXPECT_EQ(a.run(request::RespondToSpaceOffer{"p", true, (tmp.path() / "file" / "sub").string()}),
            "Sync error: Failed to create space directory: Not a directory (os error 20)");
  EXPECT_EQ(a.run(request::RespondToSpaceOffer{"p", true, (tmp.path() / "target").string()}),
            "Sync error: No pending space offer from peer p");
  // For the same reason the prepared folder remains after the second request fails for want of an
  // offer.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "target" / ".tarv"));
}

}  // namespace
}  // namespace tarv::core
