// The identity probe against a real answering device, from a raw prober whose exact bytes
// the test chooses and reads.
#include <gtest/gtest.h>

#include "crdt/board_format.h"
#include "sync/manager/device.h"
#include "sync/manager/helpers/probe.h"

namespace tarv::sync::manager {
namespace {

using namespace testing;
using helpers::parse_probe_payload;
using helpers::ProbeIdentity;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Sends `payload` on "/tarv-probe/1" and gives what the device answered.
std::string probe_raw(async::Runtime& rt, quic::Endpoint& raw, const Device& target, std::string payload) {
  // The coroutine lambda captures nothing and takes the endpoint, key and payload as parameters,
  // because parameters live in the coroutine's own frame while captures would live in the closure
  // object.
  return rt.block_on([](quic::Endpoint ep, quic::EndpointId key, std::string payload) -> asio::awaitable<std::string> {
    auto dial = ep.connect(key, kProbeAlpn);
    auto connection = co_await std::move(dial);
    if (!connection) throw std::runtime_error(connection.error());
    auto open = connection->open_uni();
    auto send = co_await std::move(open);
    auto write = send->write_all(bytes_of(payload));
    (void)co_await std::move(write);
    // Finishing the stream marks the end of the payload, so a receiver that reads to the end knows
    // it has everything. The answer does not come back on this stream but on a second one-way
    // stream that the device opens.
    auto finish = send->finish();
    (void)co_await std::move(finish);
    auto accept = connection->accept_uni();
    auto recv = co_await std::move(accept);
    if (!recv) throw std::runtime_error(recv.error());
    auto read = recv->read_to_end(4096);
    auto answer = co_await std::move(read);
    // The connection is closed before the answer is looked at, so a failed read closes it too and
    // only then throws.
    connection->close(0, "done");
    if (!answer) throw std::runtime_error(answer.error());
    co_return text_of(*answer);
  }(raw, target.key(), std::move(payload)));
}

// Runs f on the device's manager and blocks until its awaitable has finished, so a change made
// here is in place before the next probe is sent. The frame owns both m and f for the whole await,
// which keeps alive anything f's awaitable refers to inside the manager.
template <class F>
void with_state(async::Runtime& rt, const Device& d, F f) {
  rt.block_on([](SharedManager m, F f) -> asio::awaitable<void> { co_await f(m); }(d.manager(), std::move(f)));
}

// The label is taken by value because an awaitable may start after the caller's string is gone.
// The inner lambda can refer to it, since this frame stays in place until the operation has been
// awaited.
asio::awaitable<void> set_label(SharedManager m, std::string label) {
  auto op = m->local_user_label.with([&](auto& l) { l = label; });
  co_await std::move(op);
}
// The set is taken by reference, so its owner must outlive the await. Under with_state the
// coroutine's own m does that: the m of the calling lambda is gone as soon as that lambda returns.
asio::awaitable<void> add_to(Guarded<std::set<std::string>>& set, std::string id) {
  auto op = set.with([&](auto& s) { s.insert(id); });
  co_await std::move(op);
}
asio::awaitable<void> discover_id(SharedManager m, quic::EndpointId id) {
  auto op = m->discovered.with([&](auto& d) { d[id.to_string()] = id; });
  co_await std::move(op);
}

// Devices and endpoints are locals of the tests, so they are destroyed before the runtime and the
// book they were built with. Both ends get the same book, and the dials name only a key, with no
// address.
class Probe : public ::testing::Test {
 protected:
  async::Runtime rt{2, 2};
  std::shared_ptr<quic::StaticAddressLookup> book = std::make_shared<quic::StaticAddressLookup>();
};

// The same payload is sent three times and only the device's state changes in between. Trust from
// the second step is still there in the third, which shows that an explicit disconnect outweighs
// trust.
TEST_F(Probe, NamesGoToTrustedPeersAndExactlyTheWithheldFormToOthers) {
  Device b(rt, book);
  quic::Endpoint raw = bind_endpoint(rt, book);
  const std::string raw_id = raw.id().to_string();
  with_state(rt, b, [](SharedManager m) { return set_label(m, "Alice"); });
  // The label is already "Alice" at this point, so the nulls show that it is withheld and not
  // merely unset. Comparing the whole string also fixes the key order and that unknown values are
  // written as null instead of left out.
  const std::string withheld = "{\"device_name\":\"" + b.id().substr(0, 8) +
                               "\",\"user_label\":null,\"user_handle\":null,\"user_name\":null}";

  EXPECT_EQ(probe_raw(rt, raw, b, "{\"device_name\":\"x\"}"), withheld) << "untrusted";

  with_state(rt, b, [raw_id](SharedManager m) { return add_to(m->trusted, raw_id); });
  EXPECT_EQ(probe_raw(rt, raw, b, "{\"device_name\":\"x\"}"),
            "{\"device_name\":\"" + crdt::board::device_display_name() +
                "\",\"user_label\":\"Alice\",\"user_handle\":null,\"user_name\":\"Alice\"}")
      << "trusted";

  with_state(rt, b, [raw_id](SharedManager m) { return add_to(m->explicitly_disconnected, raw_id); });
  EXPECT_EQ(probe_raw(rt, raw, b, "{\"device_name\":\"x\"}"), withheld) << "trusted but disconnected";
  raw.close();
}

// The event count runs through the whole test: 1 after the untrusted claim, 2 after the trusted
// one, and still 2 after the oversized payload.
TEST_F(Probe, AClaimByAnUntrustedPeerIsKeptUnverifiedBesideItsShortId) {
  Device b(rt, book);
  quic::Endpoint raw = bind_endpoint(rt, book);
  const quic::EndpointId raw_key = raw.id();
  const std::string raw_id = raw_key.to_string();
  with_state(rt, b, [raw_key](SharedManager m) { return discover_id(m, raw_key); });
  (void)probe_raw(rt, raw, b, "{\"device_name\":\"Bank laptop\",\"user_label\":\"Alice\"}");
  // The event may be recorded after the answer has reached the prober, so the count is polled. It
  // is an ASSERT because the next line indexes the first payload.
  ASSERT_TRUE(eventually([&] { return b.sink().count("sync-peer-updated") == 1; }));
  const auto e = b.sink().payloads_of("sync-peer-updated")[0];
  EXPECT_EQ(e["peer_id"], raw_id);
  EXPECT_EQ(e["short_name"], raw_id.substr(0, 8));
  EXPECT_EQ(e["device_name"], helpers::unverified_name(raw_id, "Bank laptop"));
  EXPECT_EQ(e["user_label"], helpers::unverified_name(raw_id, "Alice"));
  // The expected texts above come from unverified_name itself, so they would still match if that
  // helper returned the bare claim. These two checks require the short id and the word
  // "unverified" to be in the text.
  EXPECT_NE(e["user_label"].get<std::string>().find(raw_id.substr(0, 8)), std::string::npos);
  EXPECT_NE(e["user_label"].get<std::string>().find("unverified"), std::string::npos);

  // Once trusted, the same claim is taken as it is.
  with_state(rt, b, [raw_id](SharedManager m) { return add_to(m->trusted, raw_id); });
  (void)probe_raw(rt, raw, b, "{\"device_name\":\"Bank laptop\",\"user_label\":\"Alice\"}");
  ASSERT_TRUE(eventually([&] { return b.sink().count("sync-peer-updated") == 2; }));
  EXPECT_EQ(b.sink().payloads_of("sync-peer-updated")[1]["user_label"], "Alice");

  // A payload over 512 bytes is no payload: answered, nothing recorded.
  (void)probe_raw(rt, raw, b, "{\"device_name\":\"" + std::string(600, 'n') + "\",\"user_label\":\"Z\"}");
  // An event that must not come cannot be waited for, so a fixed pause gives a late one time to
  // show up. The payload is 16 + 600 + 19 = 635 bytes, over the limit of 512.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.sink().count("sync-peer-updated"), 2u);
  raw.close();
}

// A prober that connects and sends nothing is closed once the probe's time is up, rather
// than held for as long as it likes.
TEST_F(Probe, ASilentProberIsClosedWhenItsTimeIsUp) {
  DeviceOptions o;
  o.timings.probe_payload = 300ms;
  Device b(rt, book, o);
  quic::Endpoint raw = bind_endpoint(rt, book);
  log::Capture capture;
  const bool closed = rt.block_on([](quic::Endpoint ep, quic::EndpointId key) -> asio::awaitable<bool> {
    auto dial = ep.connect(key, kProbeAlpn);
    auto connection = co_await std::move(dial);
    if (!connection) throw std::runtime_error(connection.error());
    // The 5s here is far above the device's 300ms, so a wait that ends in time was ended by the
    // device. The result has two layers: an empty outer one means the 5s ran out, and a filled
    // inner one means the device opened a stream. Only a filled outer with an empty inner counts
    // as closed.
    auto wait = async::with_timeout(connection->accept_uni(), 5s);
    auto answer = co_await std::move(wait);
    co_return answer.has_value() && !answer->has_value();  // the device ended the connection
  }(raw, b.key()));
  EXPECT_TRUE(closed);
  EXPECT_TRUE(capture.has_op("probe_payload_timed_out"));
  raw.close();
}

// Trust and discovery are set up in both directions, because each side judges the other by its own
// state.
TEST_F(Probe, TwoPairedDevicesLearnEachOthersNames) {
  Device a(rt, book);
  Device b(rt, book);
  a.trust(b);
  b.trust(a);
  a.discover(b);
  b.discover(a);
  with_state(rt, b, [](SharedManager m) { return set_label(m, "Bob"); });
  with_state(rt, a, [](SharedManager m) { return set_label(m, "Ann"); });
  // One probe from a is enough for both: its payload carries "Ann" to b, and b's answer carries
  // "Bob" back to a.
  rt.block_on(helpers::probe_peer(a.manager(), b.id(), b.key()));
  ASSERT_TRUE(eventually([&] { return a.sink().count("sync-peer-updated") == 1 && b.sink().count("sync-peer-updated") == 1; }));
  EXPECT_EQ(a.sink().payloads_of("sync-peer-updated")[0]["user_label"], "Bob");
  EXPECT_EQ(b.sink().payloads_of("sync-peer-updated")[0]["user_label"], "Ann");
  EXPECT_EQ(a.sink().payloads_of("sync-peer-updated")[0]["device_name"], crdt::board::device_display_name());
}

TEST(ProbePayload, ParsingTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<ProbeIdentity> want;
  };
  // The last field of the expected identity is true when the payload gives a label, even an empty
  // one, or is a plain name; with a null or absent label it is false and the label falls back to
  // the device name. So {"device_name":"pc","x":1} gives label "pc" and false, while an empty
  // label stays empty and gives true. Input taken as plain text is trimmed and used whole as
  // device name, label and user name.
  const std::vector<Case> cases = {
      {"empty", "", std::nullopt},
      {"white space only", " \n\t ", std::nullopt},
      {"disclosed object", R"({"device_name":"pc","user_label":"Al","user_handle":null,"user_name":"Al"})",
       ProbeIdentity{"pc", "Al", std::nullopt, "Al", true}},
      {"withheld object", R"({"device_name":"abcd1234","user_label":null,"user_handle":null,"user_name":null})",
       ProbeIdentity{"abcd1234", "abcd1234", std::nullopt, std::nullopt, false}},
      {"empty label still disclosed", R"({"device_name":"pc","user_label":""})",
       ProbeIdentity{"pc", "", std::nullopt, std::nullopt, true}},
      {"unknown keys ignored", R"({"device_name":"pc","x":1})",
       ProbeIdentity{"pc", "pc", std::nullopt, std::nullopt, false}},
      {"array form", R"(["pc","Al",null,"Al"])", ProbeIdentity{"pc", "Al", std::nullopt, "Al", true}},
      {"plain name, trimmed", "  Kitchen PC \n", ProbeIdentity{"Kitchen PC", "Kitchen PC", std::nullopt, "Kitchen PC", true}},
      {"object without device_name is a plain name", R"({"user_label":"x"})",
       ProbeIdentity{R"({"user_label":"x"})", R"({"user_label":"x"})", std::nullopt, R"({"user_label":"x"})", true}},
      {"repeated key falls back to plain text", R"({"device_name":"a","device_name":"b"})",
       ProbeIdentity{R"({"device_name":"a","device_name":"b"})", R"({"device_name":"a","device_name":"b"})",
                     std::nullopt, R"({"device_name":"a","device_name":"b"})", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_probe_payload(bytes_of(c.bytes)), c.want);
  }
}

}  // namespace
}  // namespace tarv::sync::manager

namespace tarv::sync::manager {
namespace {

// A name not known is null in the event, never an empty name that a front end would show.
TEST(PeerInfoEvent, UnknownNamesAreNull) {
  struct Case {
    helpers::DiscoveredPeerEvent event;
    const char* payload;
  };
  // The event marks an unknown device name or label with an empty string, but an unknown handle or
  // user name with nullopt. The first case has both kinds, and all four must come out as null.
  const std::vector<Case> cases = {
      {{"abcdef123", "abcdef12", "", "", std::nullopt, std::nullopt},
       R"({"peer_id":"abcdef123","short_name":"abcdef12","device_name":null,"user_label":null,"user_handle":null,"user_name":null})"},
      {{"abcdef123", "abcdef12", "pc", "Al", "al", "Al"},
       R"({"peer_id":"abcdef123","short_name":"abcdef12","device_name":"pc","user_label":"Al","user_handle":"al","user_name":"Al"})"},
  };
  for (const Case& c : cases) {
    workspace::RecordingEventSink sink;
    helpers::emit_peer_info_event(sink, "sync-peer-discovered", c.event);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(json::to_compact(sink.events()[0].payload), c.payload);
  }
}

}  // namespace
}  // namespace tarv::sync::manager
