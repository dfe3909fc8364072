// The sender's arithmetic and state machine, driven on a virtual clock, and its
// announcement: golden bytes, checked once more by npm dns-packet, and trimmed to one
// datagram when a device has many addresses.
#include "platform/mdns/sender.h"

#include "platform/mdns/names.h"
#include "platform/mdns/receiver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include "test_support/build_paths.h"

namespace tarv::mdns::sender {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const dns::Name kService = dns::Name::parse("_svc123._udp.local.").value();

TEST(SenderTiming, ResponseTarget) {
  struct Case {
    Duration cadence;
    float rate;
    std::uint32_t target;
  };
  // The target is cadence in seconds times rate, rounded up: 0.7 × 2.5 = 1.75 gives 2. Zero and
  // negative products give 0, and 5e9 is held at the largest 32-bit value. The last case pins the
  // precision: 0.4f is slightly above 0.4, so 2.5 × 0.4f in double is just over 1 and would round
  // up to 2, while in float it is exactly 1.
  const Case cases[] = {
      {700ms, 2.5f, 2},  {1s, 1.0f, 1},        {1s, 1.01f, 2},           {0ms, 2.5f, 0},
      {700ms, -1.0f, 0}, {1s, 5e9f, 4294967295u}, {2500ms, 0.4f, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(response_target(c.cadence, c.rate), c.target) << c.cadence.count() << " " << c.rate;
}

TEST(SenderTiming, QueryAndResponseDelays) {
  struct Case {
    const char* what;
    Duration got;
    Duration want;
  };
  // g counts millionths of a random window that is added to a fixed part. For a query the window
  // is cadence × peers / 10. For a response it is 100 ms × peers / target: one peer and target 2
  // give 50 ms, or 50 ns per step, and ten peers give 500 ms.
  const Case cases[] = {
      {"first query, g = 0", query_delay(700ms, 1, 0), 700ms},
      // (700 ms × 1) / 10 = 70 ms; / 1e6 = 70 ns per step of g.
      {"first query, g max", query_delay(700ms, 1, 999'999), 700ms + Duration(70 * 999'999)},
      {"ten peers, g max", query_delay(700ms, 10, 999'999), 700ms + Duration(700 * 999'999)},
      {"response, no backoff, one peer, g max", response_delay(Duration(0), 1, 2, 999'999), Duration(50 * 999'999)},
      {"response after answering, 10 peers", response_delay(500ms, 10, 2, 999'999), 500ms + Duration(500 * 999'999)},
      {"response, g = 0", response_delay(300ms, 7, 2, 0), 300ms},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.count(), c.want.count()) << c.what;
  // g ends at 999,999 and not at a million, so the upper end of the window is never reached: 700
  // ms + 70 ns × 999,999 is 70 ns short of 770 ms.
  EXPECT_LT(query_delay(700ms, 1, 999'999), 770ms);
  EXPECT_LT(query_delay(700ms, 10, 999'999), 1400ms);
}

TEST(SenderTiming, Backoff) {
  struct Case {
    bool answered;
    Duration previous;
    std::uint64_t peers;
    std::uint32_t target;
    Duration want;
  };
  // After an answered cycle the previous backoff plays no part: the result is 100 ms × (peers /
  // target) in whole numbers, at most 1 s. After a silent cycle it is the previous backoff less
  // 100 ms, not below zero. The last case pins that the peer count is cut to 32 bits before
  // dividing: (1 << 32) + 4 becomes 4, and 4 / 2 gives 200 ms where the full count would give 1 s.
  const Case cases[] = {
      {true, Duration(0), 7, 2, 300ms},   {true, 900ms, 1, 2, 0ms},     {true, 0ms, 20, 2, 1s},
      {true, 0ms, 1000, 2, 1s},           {false, 300ms, 7, 2, 200ms},  {false, 50ms, 7, 2, 0ms},
      {false, 0ms, 7, 2, 0ms},            {true, 0ms, (1ull << 32) + 4, 2, 200ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_backoff(c.answered, c.previous, c.peers, c.target), c.want)
        << c.answered << " " << c.previous.count() << " " << c.peers;
}

// ---- the state machine on a virtual clock ----

struct Sent {
  // Virtual time since the harness was started, not a point on the clock.
  Duration at;
  std::string what;  // "query" or "response"
  IpClass target;
};

// Runs a SenderCore: timers are due times on a virtual clock; messages can be injected at
// any virtual moment.
class Harness {
 public:
  // The draw function captures this and reads g_ on each call, so a harness must stay where it was
  // constructed.
  explicit Harness(SenderSettings s, std::uint32_t g = 0)
      : core_(std::move(s), kService, [this] { return g_; }, clock_), g_(g) {
    // start_ has to be set before the first actions are applied, because now() measures from it
    // and stamps each message sent.
    start_ = clock_.now();
    apply(core_.start());
  }

  void set_draw(std::uint32_t g) { g_ = g; }
  Duration now() const { return clock_.now() - start_; }
  SenderCore& core() { return core_; }
  std::vector<Sent>& sent() { return sent_; }
  std::vector<PeerMap>& forwarded() { return forwarded_; }
  bool query_timer() const { return query_.has_value(); }
  bool response_timer() const { return response_.has_value(); }

  // Fires due timers up to `until` (virtual time since start), at most `limit` of them.
  void run_until(Duration until, int limit = 100) {
    // The limit ends the loop even if the core keeps arming timers with no delay.
    for (int i = 0; i < limit; ++i) {
      auto next = next_due();
      // A timer due exactly at until still fires.
      if (!next || next->first > start_ + until) break;
      // Time jumps to the due moment before the core runs, so timers it arms in reply count from
      // there and not from until.
      clock_.set(next->first);
      // The slot is emptied before handle() runs. The core may arm the same timer again in its
      // reply, and a reset afterwards would wipe out the new one.
      const std::uint64_t cycle = next->second;
      (query_ && query_->first == next->first && query_->second == cycle ? query_ : response_).reset();
      apply(core_.handle(Timer{cycle}));
    }
    clock_.set(start_ + until);
  }
  // Handles the message at the current virtual time without firing timers that are due. A test can
  // therefore slip messages in ahead of an answer whose delay is zero.
  void deliver(MdnsMsg msg) { apply(core_.handle(std::move(msg))); }

 private:
  // Returns the earlier of the two timers. The comparison is strict and the query timer is looked
  // at first, so it wins a tie.
  std::optional<std::pair<TimePoint, std::uint64_t>> next_due() const {
    std::optional<std::pair<TimePoint, std::uint64_t>> best;
    for (const auto* t : {&query_, &response_})
      if (*t && (!best || (*t)->first < best->first)) best = *t;
    return best;
  }
  // Carries out the actions in the order the core returned them, which matters when a cancel and a
  // start concern the same timer. Starting a timer that is already running replaces it, since each
  // kind has one slot.
  void apply(std::vector<Action> actions) {
    for (auto& a : actions) {
      // The action is recorded as going to both families; for a response the target is taken from
      // the action itself.
      if (std::holds_alternative<SendQuery>(a)) sent_.push_back({now(), "query", IpClass::V4AndV6});
      if (auto* r = std::get_if<SendResponse>(&a)) sent_.push_back({now(), "response", r->target});
      if (auto* q = std::get_if<StartQueryTimer>(&a)) query_ = {{clock_.now() + q->delay, q->cycle}};
      if (auto* r = std::get_if<StartResponseTimer>(&a)) response_ = {{clock_.now() + r->delay, r->cycle}};
      if (std::holds_alternative<CancelQueryTimer>(a)) query_.reset();
      if (std::holds_alternative<CancelResponseTimer>(a)) response_.reset();
      if (auto* f = std::get_if<ForwardPeers>(&a)) forwarded_.push_back(std::move(f->peers));
    }
  }

  // Declared before core_, which is handed the clock in its constructor and so needs it to exist
  // by then.
  VirtualClock clock_;
  SenderCore core_;
  std::uint32_t g_;
  TimePoint start_;
  // Due time and cycle number of each timer; empty means not running. The cycle goes back to the
  // core in Timer, which lets it recognise a timer of an earlier cycle.
  std::optional<std::pair<TimePoint, std::uint64_t>> query_, response_;
  std::vector<Sent> sent_;
  std::vector<PeerMap> forwarded_;
};

// Gives the core one address under its own id, so that it has something to announce. Cadence and
// rate keep their defaults, on which the 700 ms and the target of two peers in the tests below
// rest.
SenderSettings announced(std::string id = "me") {
  SenderSettings s;
  s.peer_id = id;
  s.record[id].addrs = {{asio::ip::make_address("192.0.2.1"), 4433}};
  return s;
}

// The peers share one address and differ in their ids.
PeerMap peers(std::initializer_list<const char*> ids) {
  PeerMap m;
  for (const char* id : ids) m[id].addrs = {{asio::ip::make_address("192.0.2.9"), 1}};
  return m;
}

TEST(SenderCore, FirstQueryThenOwnAnswerWindow) {
  // The two ends of the draw range, for the shortest and the longest delay.
  for (const std::uint32_t g : {0u, 999'999u}) {
    Harness h(announced(), g);
    h.run_until(699ms);
    EXPECT_TRUE(h.sent().empty());
    h.run_until(770ms);
    // At least one and not exactly one: with g = 0 the answer follows the query without delay, so
    // both have been sent by 770 ms.
    ASSERT_GE(h.sent().size(), 1u) << g;
    EXPECT_EQ(h.sent()[0].what, "query");
    EXPECT_EQ(h.sent()[0].target, IpClass::V4AndV6);
    EXPECT_GE(h.sent()[0].at, 700ms);
    EXPECT_LT(h.sent()[0].at, 770ms);
    // The answer to its own query follows 0 to 50 ms later, to both families.
    h.run_until(h.sent()[0].at + 50ms);
    ASSERT_EQ(h.sent().size(), 2u);
    EXPECT_EQ(h.sent()[1].what, "response");
    EXPECT_EQ(h.sent()[1].target, IpClass::V4AndV6);
    EXPECT_LE(h.sent()[1].at - h.sent()[0].at, 50ms);
    EXPECT_TRUE(h.core().answered());
    EXPECT_FALSE(h.core().waiting_to_respond());
  }
}

TEST(SenderCore, StaleTimersAndQueriesDuringTheAnswerWait) {
  Harness h(announced());
  // A query from outside starts cycle 1 and cancels the device's own pending query, since the
  // network has just been asked.
  h.deliver(QueryV6{});
  const auto cycle = h.core().cycle();
  EXPECT_EQ(cycle, 1u);
  EXPECT_FALSE(h.query_timer());
  // Two timers of an old cycle, then a query of the other family: nothing changes.
  h.deliver(Timer{0});
  h.deliver(Timer{0});
  h.deliver(QueryV4{});
  EXPECT_EQ(h.core().cycle(), cycle);
  // The answer goes to the family of the query that opened the cycle; the later IPv4 query doesn't
  // widen it.
  EXPECT_EQ(h.core().answer_family(), IpClass::V6Only);
  EXPECT_TRUE(h.sent().empty());
  h.run_until(100ms);
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_EQ(h.sent()[0].what, "response");
  EXPECT_EQ(h.sent()[0].target, IpClass::V6Only);
}

TEST(SenderCore, HeardPeersSuppressTheAnswer) {
  struct Case {
    const char* what;
    std::vector<PeerMap> responses;
    bool suppressed;
  };
  // The count runs over all responses heard during the wait, so two with one peer each reach the
  // target of 2 just as one with two peers does.
  const Case cases[] = {
      {"one response with two peers", {peers({"a", "b"})}, true},
      {"two responses of one peer each", {peers({"a"}), peers({"b"})}, true},
      {"one peer", {peers({"a"})}, false},
      {"empty responses count nothing", {PeerMap{}, PeerMap{}, PeerMap{}}, false},
  };
  for (const auto& c : cases) {
    Harness h(announced());
    h.deliver(QueryV4{});
    // With g = 0 the answer is already due, but deliver() fires no timers, so the responses still
    // arrive within the wait.
    for (const auto& r : c.responses) h.deliver(Response{r});
    // Peers are passed on whether or not they suppress the answer, and an empty response is passed
    // on as well.
    EXPECT_EQ(h.forwarded().size(), c.responses.size()) << c.what;
    EXPECT_EQ(!h.core().waiting_to_respond(), c.suppressed) << c.what;
    // Ends well before the device's own query at 700 ms, so a message sent by now can only be the
    // answer.
    h.run_until(200ms);
    const bool answered = !h.sent().empty() && h.sent()[0].what == "response";
    EXPECT_EQ(answered, !c.suppressed) << c.what;
  }
}

TEST(SenderCore, BackoffFollowsTheLastCycle) {
  Harness h(announced());
  h.deliver(PeerCount{7});
  h.deliver(QueryV4{});
  // With g = 0 it answers at once; its own query follows at 0.7 s.
  h.run_until(999ms);
  ASSERT_EQ(h.sent().size(), 2u);
  EXPECT_EQ(h.sent()[0].what, "response");
  EXPECT_EQ(h.sent()[1].what, "query");
  EXPECT_EQ(h.sent()[1].at, 700ms);
  // That cycle follows one in which it answered: backoff 100 ms × (7 / 2) = 300 ms.
  EXPECT_EQ(h.core().backoff(), 300ms);
  // Two peers heard before 1 s: it stays silent, and the next backoff is 100 ms less.
  h.deliver(Response{peers({"a", "b"})});
  EXPECT_FALSE(h.core().waiting_to_respond());
  h.deliver(QueryV4{});
  EXPECT_EQ(h.core().backoff(), 200ms);
  // The answer is due at 999 ms + 200 ms = 1199 ms, and 1.5 s is too early for another query of
  // its own.
  h.run_until(1500ms);
  EXPECT_EQ(h.sent().size(), 3u);
  EXPECT_EQ(h.sent()[2].what, "response");
}

TEST(SenderCore, RemoveAllLeavesQueriesUnanswered) {
  log::Capture capture;
  Harness h(announced());
  h.deliver(RemoveAll{});
  // Without addresses the core holds no response to send, though it still runs through its cycles.
  EXPECT_FALSE(h.core().prepared_response());
  h.deliver(QueryV4{});
  h.run_until(100ms);
  EXPECT_TRUE(h.sent().empty());
  // A cycle that ended without sending anything counts as silent, so it can't raise the next
  // backoff.
  EXPECT_FALSE(h.core().answered());
  bool logged = false;
  for (const auto& r : capture.records()) logged |= r.message == "no addresses for peer, not announcing";
  EXPECT_TRUE(logged);
  // The device's own query still goes out on schedule.
  h.run_until(900ms);
  // Still one message: the device's own query opens a cycle too, and that one also goes
  // unanswered.
  ASSERT_EQ(h.sent().size(), 1u);
  EXPECT_EQ(h.sent()[0].what, "query");
}

// ---- the announcement ----

PeerMap example_record() {
  // The example of the wire form: k7q with 192.0.2.7 and 2001:db8::7 on 4433, 192.0.2.7 on
  // 80, and one attribute x without a value.
  PeerMap record;
  auto& p = record["k7q"];
  // Listed out of port order on purpose of the check: normalize_addrs has to bring port 80 in
  // front of 4433 for the golden bytes to match.
  p.addrs = {{asio::ip::make_address("192.0.2.7"), 4433},
             {asio::ip::make_address("2001:db8::7"), 4433},
             {asio::ip::make_address("192.0.2.7"), 80}};
  normalize_addrs(p.addrs);
  p.txt["x"] = std::nullopt;
  return record;
}

std::string hex(const dns::Bytes& b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Golden: header (response, authoritative), 3 answers, 3 additionals; the instance name
// written once and then pointed to; SRV targets in full; class IN without the flush bit;
// TTL 0.
constexpr const char* kGolden =
    "000084000000000300000003"                                                // header
    "036b3771075f737663313233045f756470056c6f63616c00002100010000000000140000"  // SRV 80
    "000000500"
    "66b37712d3830056c6f63616c00"                                              // target in full
    "c00c00210001000000000016000000001151086b37712d34343333056c6f63616c00"     // SRV 4433
    "c00c001000010000000000020178"                                             // TXT "x"
    "c03400010001000000000004c0000207"                                         // A k7q-80
    "c05400010001000000000004c0000207"                                         // A k7q-4433
    "c054001c000100000000001020010db8000000000000000000000007";                // AAAA k7q-4433

TEST(BuildAnnouncement, GoldenBytes) {
  auto m = build_announcement(example_record(), "k7q", kService);
  ASSERT_TRUE(m);
  // The typed checks come first, so a wrong order of answers shows up as such and not just as a
  // difference in a long hex string.
  ASSERT_EQ(m->answers.size(), 3u);
  EXPECT_EQ(std::get<dns::Srv>(m->answers[0].data).port, 80);
  EXPECT_EQ(std::get<dns::Srv>(m->answers[1].data).port, 4433);
  EXPECT_TRUE(std::holds_alternative<dns::Txt>(m->answers[2].data));
  EXPECT_EQ(hex(dns::encode(*m).value()), kGolden);
}

TEST(BuildAnnouncement, AnIndependentDecoderReadsIt) {
  if (!stdfs::exists(::tarv::test::source_dir() / "tests/interop/node_modules/dns-packet"))
    GTEST_SKIP() << "npm dns-packet is not installed: run npm ci in tests/interop";
  const auto bytes = dns::encode(*build_announcement(example_record(), "k7q", kService)).value();
  const auto script = ::tarv::test::source_dir() / "tests" / "interop" / "mdns_packet.mjs";
  // Error output is not merged into the pipe, because the text read from it is parsed as JSON. The
  // hex string needs no quoting.
  const std::string cmd = "node " + script.string() + " decode " + hex(bytes);
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, pipe)) out += buf;
  // Checks the exit status before parsing, so a failed script is reported with what it printed and
  // not as a JSON error.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j["type"], "response");
  EXPECT_EQ(j["flag_aa"], true);
  EXPECT_TRUE(j["questions"].empty());
  ASSERT_EQ(j["answers"].size(), 3u);
  EXPECT_EQ(j["answers"][0]["name"], "k7q._svc123._udp.local");
  EXPECT_EQ(j["answers"][0]["type"], "SRV");
  EXPECT_EQ(j["answers"][0]["data"]["port"], 80);
  EXPECT_EQ(j["answers"][0]["data"]["target"], "k7q-80.local");
  EXPECT_EQ(j["answers"][1]["data"]["port"], 4433);
  EXPECT_EQ(j["answers"][1]["data"]["target"], "k7q-4433.local");
  EXPECT_EQ(j["answers"][2]["type"], "TXT");
  EXPECT_EQ(j["answers"][2]["data"][0]["buffer"], "x");
  ASSERT_EQ(j["additionals"].size(), 3u);
  // Each port has a host name of its own. With one shared name a receiver would pair every address
  // with every port, and 2001:db8::7 would seem to listen on 80 as well.
  const char* names[] = {"k7q-80.local", "k7q-4433.local", "k7q-4433.local"};
  const char* types[] = {"A", "A", "AAAA"};
  const char* data[] = {"192.0.2.7", "192.0.2.7", "2001:db8::7"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(j["additionals"][i]["name"], names[i]);
    EXPECT_EQ(j["additionals"][i]["type"], types[i]);
    EXPECT_EQ(j["additionals"][i]["data"], data[i]);
  }
  for (const auto* section : {"answers", "additionals"})
    for (const auto& r : j[section]) {
      EXPECT_EQ(r["class"], "IN");
      // A set flush bit would make the project's own receiver refuse the record.
      EXPECT_EQ(r["flush"], false);
      EXPECT_EQ(r["ttl"], 0);
    }
}

TEST(BuildAnnouncement, UpdatesKeepTheRecordSortedAndUnique) {
  PeerMap record;
  VirtualClock clock;
  const auto a = asio::ip::make_address("192.0.2.7");
  // The record starts out empty, so the first update also has to create the entry for k7q.
  apply_announcement_update(record, "k7q", kService, AddAddrs{4433, {a, a}}, clock);
  apply_announcement_update(record, "k7q", kService, AddAddrs{80, {asio::ip::make_address("2001:db8::1"), a}}, clock);
  auto m = apply_announcement_update(record, "k7q", kService, SetTxt{"relay", "https://r.example"}, clock);
  ASSERT_TRUE(m);
  ASSERT_EQ(record["k7q"].addrs.size(), 3u);
  EXPECT_EQ(record["k7q"].last_seen, clock.now());
  // Port 80 first, its addresses IPv4 before IPv6; the doubled address of 4433 once.
  ASSERT_EQ(m->additionals.size(), 3u);
  EXPECT_EQ(m->additionals[0].name.to_string(), "k7q-80.local.");
  EXPECT_TRUE(std::holds_alternative<dns::A>(m->additionals[0].data));
  EXPECT_TRUE(std::holds_alternative<dns::Aaaa>(m->additionals[1].data));
  EXPECT_EQ(m->additionals[2].name.to_string(), "k7q-4433.local.");
  // The TXT record comes after the SRV records, hence back(). Key and value are joined by "=" in
  // one string.
  EXPECT_EQ(std::get<dns::Txt>(m->answers.back().data).strings, std::vector<std::string>{"relay=https://r.example"});
  // An empty record still gives a response, with no records.
  PeerMap empty;
  // Indexing creates the peer with no addresses. That differs from a map without the peer, for
  // which encode_announcement returns nothing at the end of the next test.
  empty["k7q"];
  auto bare = build_announcement(empty, "k7q", kService);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->answers.empty() && bare->additionals.empty());
}

TEST(BuildAnnouncement, ManyAddressesAreTrimmedToOneReadableDatagram) {
  // 120 IPv6 addresses on two ports and a long attribute: far over 1472 bytes whole.
  PeerMap record;
  auto& p = record["k7q"];
  for (int i = 1; i <= 60; ++i) {
    const auto v6 = asio::ip::make_address("2001:db8::" + fmt::format("{:x}", i));
    p.addrs.emplace_back(v6, 4433);
    p.addrs.emplace_back(v6, 4434);
  }
  // The one IPv4 address sits on the higher port, behind the 60 IPv6 records of port 4433. Those
  // alone take 60 × 28 = 1680 bytes with compressed names, so cutting the list off at its end
  // would lose it. The check on the first address heard shows that it is kept.
  p.addrs.emplace_back(asio::ip::make_address("192.0.2.7"), 4434);
  normalize_addrs(p.addrs);
  // With "relay=" in front this makes 206 bytes, within the 255 that one TXT string can hold.
  p.txt["relay"] = std::string(200, 'r');
  auto m = build_announcement(record, "k7q", kService).value();
  // Makes sure the record really is too large; otherwise the test would pass without trimming
  // anything.
  ASSERT_GT(dns::encode(m).value().size(), kMaxDatagram);

  log::Capture capture;
  auto trimmed = encode_announcement(record, "k7q", kService);
  ASSERT_TRUE(trimmed);
  EXPECT_LE(trimmed->size(), kMaxDatagram);
  // Read back as a receiver does: the peer is still heard, with the addresses that fit,
  // each with its port, and with its attribute.
  auto heard = receiver::handle_packet(*trimmed, kService, receiver::Family::V4);
  ASSERT_TRUE(heard);
  const auto& got = std::get<Response>(*heard).peers;
  ASSERT_EQ(got.count("k7q"), 1u);
  // A loose lower bound: it rules out trimming far more than needed without fixing the exact
  // number of addresses that fit.
  EXPECT_GT(got.at("k7q").addrs.size(), 10u);
  EXPECT_EQ(got.at("k7q").addrs.front().first.to_string(), "192.0.2.7");
  EXPECT_EQ(got.at("k7q").txt.count("relay"), 1u);
  bool warned = false;
  for (const auto& r : capture.records()) warned |= r.field("op") == "announcement_trimmed";
  EXPECT_TRUE(warned);
  // Small announcements go out untouched.
  const auto small = dns::encode(*build_announcement(example_record(), "k7q", kService)).value();
  EXPECT_EQ(encode_announcement(example_record(), "k7q", kService), small);
  EXPECT_FALSE(encode_announcement(PeerMap{}, "k7q", kService));
}

}  // namespace
}  // namespace tarv::mdns::sender
