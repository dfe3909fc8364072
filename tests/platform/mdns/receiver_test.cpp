// handle_packet on the edge cases of what arrives: which questions count as a query, how
// SRV, TXT and address records of one datagram join into peers, and what is refused.
#include "platform/mdns/receiver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include "test_support/build_paths.h"

namespace tarv::mdns::receiver {
namespace {

namespace stdfs = std::filesystem;
using dns::Record;

// Calling value() without a check makes a mistyped literal fail on the spot instead of testing
// with a wrong name. kService below goes through it at static initialisation, before the first
// test runs.
dns::Name name(std::string_view t) { return dns::Name::parse(t).value(); }
const dns::Name kService = name("_svc123._udp.local.");

// Puts the peer label directly in front of the service name, the owner name under which
// handle_packet looks for a peer. klass is a parameter so that a case can pass 0x8001, which is
// class IN (1) with the top bit set.
dns::Record srv(std::string_view peer, std::uint16_t port, std::string_view host, std::uint16_t klass = dns::kClassIn) {
  return {name(std::string(peer) + "._svc123._udp.local."), klass, 0, dns::Srv{0, 0, port, name(host)}};
}
dns::Record txt(std::string_view peer, std::vector<std::string> strings) {
  return {name(std::string(peer) + "._svc123._udp.local."), dns::kClassIn, 0, dns::Txt{std::move(strings)}};
}
// The same klass parameter as in srv lets an address record be refused for its class while the SRV
// that leads to it is accepted.
dns::Record a(std::string_view host, std::string_view addr, std::uint16_t klass = dns::kClassIn) {
  return {name(host), klass, 0, dns::A{asio::ip::make_address_v4(addr).to_bytes()}};
}
dns::Record aaaa(std::string_view host, std::string_view addr) {
  return {name(host), dns::kClassIn, 0, dns::Aaaa{asio::ip::make_address_v6(addr).to_bytes()}};
}

// Encoding first means handle_packet gets real datagram bytes, so these tests cover decoding as
// well as the joining of records.
std::vector<std::uint8_t> wire(const dns::Message& m) { return dns::encode(m).value(); }

dns::Message response(std::vector<Record> answers, std::vector<Record> additionals) {
  dns::Message m;
  m.header.response = true;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

// The peers of a Response, or a marker for the other outcomes.
struct Outcome {
  // "none" stands for a datagram that handle_packet turned into no message at all, which differs
  // from a "response" that names no peers.
  std::string kind;  // "none", "v4", "v6", "response"
  PeerMap peers;
};
// Flattens the variant from handle_packet into a label and a map. peers is also empty for "none",
// "v4" and "v6", so an empty map alone doesn't tell which outcome occurred. The final std::get
// throws for a message type not handled above it, so a new type has to be given its own branch
// here.
Outcome run(const std::vector<std::uint8_t>& bytes, Family family = Family::V4, const Clock& clock = steady_clock()) {
  auto msg = handle_packet(bytes, kService, family, clock);
  if (!msg) return {"none", {}};
  if (std::holds_alternative<sender::QueryV4>(*msg)) return {"v4", {}};
  if (std::holds_alternative<sender::QueryV6>(*msg)) return {"v6", {}};
  return {"response", std::get<sender::Response>(*msg).peers};
}

// Keeps the order of p.addrs, so comparing the text checks sorting and duplicates too. IPv6 gets
// no brackets: "2001:db8::1:80" is the address 2001:db8::1 with port 80.
std::string addrs_text(const Peer& p) {
  std::string s;
  for (const auto& [addr, port] : p.addrs) s += (s.empty() ? "" : " ") + addr.to_string() + ":" + std::to_string(port);
  return s;
}

TEST(HandlePacket, Questions) {
  struct Case {
    const char* what;
    std::vector<dns::Question> questions;
    std::vector<Record> answers;
    Family family;
    std::string kind;
  };
  // A question counts when its name, its type PTR and its class 1 match together; one match among
  // several is enough. A datagram without a match isn't dropped but is handled as a response,
  // which is why the refused questions expect "response" and not "none".
  const Case cases[] = {
      {"PTR for the service from IPv4", {{kService, dns::kTypePtr, 1}}, {}, Family::V4, "v4"},
      {"PTR for the service from IPv6", {{kService, dns::kTypePtr, 1}}, {}, Family::V6, "v6"},
      {"records beside a matching question are ignored",
       {{kService, dns::kTypePtr, 1}},
       {srv("p", 80, "p-80.local.")},
       Family::V4,
       "v4"},
      {"second question matches", {{name("_other._udp.local."), dns::kTypePtr, 1}, {kService, dns::kTypePtr, 1}}, {},
       Family::V4, "v4"},
      {"upper-case service name", {{name("_SVC123._UDP.LOCAL."), dns::kTypePtr, 1}}, {}, Family::V4, "v4"},
      {"type ANY is the wrong type", {{kService, dns::kTypeAny, 1}}, {}, Family::V4, "response"},
      {"type SRV is the wrong type", {{kService, dns::kTypeSrv, 1}}, {}, Family::V4, "response"},
      {"unicast-response bit is the wrong class", {{kService, dns::kTypePtr, 0x8001}}, {}, Family::V4, "response"},
      {"another service", {{name("_other._udp.local."), dns::kTypePtr, 1}}, {}, Family::V4, "response"},
  };
  for (const auto& c : cases) {
    dns::Message m;
    m.questions = c.questions;
    m.answers = c.answers;
    // Every case carries an address record, so the one with a matching question and an SRV has
    // enough data to form a peer and must still come out as a query.
    m.additionals = {a("p-80.local.", "10.0.0.1")};
    const auto out = run(wire(m), c.family);
    EXPECT_EQ(out.kind, c.kind) << c.what;
  }
}

TEST(HandlePacket, ResponsesJoinSrvTxtAndAddresses) {
  struct Case {
    const char* what;
    std::vector<Record> answers;
    std::vector<Record> additionals;
    // An empty map means that no peer may appear, not even one without addresses.
    std::map<std::string, std::string> addrs;  // peer -> "addr:port ..."
  };
  const Case cases[] = {
      {"no questions and no records", {}, {}, {}},
      {"SRV and TXT without addresses give nothing", {srv("p", 80, "h.local."), txt("p", {"a=1"})}, {}, {}},
      {"addresses sorted", {srv("p", 80, "h.local.")}, {a("h.local.", "10.0.0.2"), a("h.local.", "10.0.0.1")},
       {{"p", "10.0.0.1:80 10.0.0.2:80"}}},
      {"IPv4 before IPv6, a repeated A once",
       {srv("p", 80, "h.local.")},
       {aaaa("h.local.", "2001:db8::1"), a("h.local.", "10.0.0.1"), a("h.local.", "10.0.0.1")},
       {{"p", "10.0.0.1:80 2001:db8::1:80"}}},
      {"two ports to one host", {srv("p", 1, "h.local."), srv("p", 2, "h.local.")}, {a("h.local.", "10.0.0.1")},
       {{"p", "10.0.0.1:1 10.0.0.1:2"}}},
      {"two peers share a host", {srv("p", 1, "h.local."), srv("q", 2, "h.local.")}, {a("h.local.", "10.0.0.1")},
       {{"p", "10.0.0.1:1"}, {"q", "10.0.0.1:2"}}},
      {"additional under two labels is another service",
       {srv("p", 80, "x.h.local.")},
       {a("x.h.local.", "10.0.0.1")},
       {}},
      {"additional under another domain", {srv("p", 80, "h.example.")}, {a("h.example.", "10.0.0.1")}, {}},
      {"host name matched without case", {srv("p", 80, "H.LOCAL.")}, {a("h.local.", "10.0.0.1")}, {{"p", "10.0.0.1:80"}}},
      {"answer two labels in front of the service",
       {{name("x.p._svc123._udp.local."), 1, 0, dns::Srv{0, 0, 80, name("h.local.")}}},
       {a("h.local.", "10.0.0.1")},
       {}},
      {"cache-flush SRV is refused", {srv("p", 80, "h.local.", 0x8001)}, {a("h.local.", "10.0.0.1")}, {}},
      {"cache-flush A is refused", {srv("p", 80, "h.local.")}, {a("h.local.", "10.0.0.1", 0x8001)}, {}},
      {"PTR answer is the wrong data",
       {{kService, 1, 0, dns::Ptr{name("p._svc123._udp.local.")}}, srv("p", 80, "h.local.")},
       {a("h.local.", "10.0.0.1")},
       {{"p", "10.0.0.1:80"}}},
  };
  for (const auto& c : cases) {
    const auto out = run(wire(response(c.answers, c.additionals)));
    // Stops the test at a wrong kind, since the peers compared below mean something only for a
    // response.
    ASSERT_EQ(out.kind, "response") << c.what;
    std::map<std::string, std::string> got;
    // A peer without addresses would enter got with an empty text, so the comparison also catches
    // peers that should be absent.
    for (const auto& [id, p] : out.peers) got[id] = addrs_text(p);
    EXPECT_EQ(got, c.addrs) << c.what;
  }
}

TEST(HandlePacket, TxtAttributesFirstKeyWins) {
  // The first value of a key holds across strings and across TXT records, so a=2 and a=3 both lose
  // to a=1. "b" has no value while "c=" has an empty one. The empty string must be skipped: if it
  // counted as an empty key, it would come before "=v" and win. The byte 0xff is not valid UTF-8,
  // and d is missing from the result.
  const auto out = run(wire(response({srv("p", 80, "h.local."), txt("p", {"a=1", "a=2", "b", "c=", "", "=v"}),
                                      txt("p", {"a=3", std::string("d=\xff", 3)})},
                                     {a("h.local.", "10.0.0.1")})));
  ASSERT_EQ(out.peers.count("p"), 1u);
  const TxtMap expected{{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"", "v"}};
  EXPECT_EQ(out.peers.at("p").txt, expected);
}

TEST(HandlePacket, InvalidPeerLabelSkipsOnlyItsRecord) {
  log::Capture capture;
  // Neither 0xff nor 0xfe can occur in UTF-8. The bad record goes first, so the test shows that
  // the loop carries on to "ok" after it.
  const std::string bad("\xff\xfe", 2);
  const auto out = run(wire(response({srv(bad, 80, "h.local."), srv("ok", 81, "h.local.")}, {a("h.local.", "10.0.0.1")})));
  ASSERT_EQ(out.peers.size(), 1u);
  EXPECT_EQ(addrs_text(out.peers.at("ok")), "10.0.0.1:81");
  bool logged = false;
  for (const auto& r : capture.records())
    logged |= r.message.starts_with("received mDNS response with invalid peer ID ");
  EXPECT_TRUE(logged);
}

TEST(HandlePacket, UndecodableOrCutDatagramIsDroppedWithItsLine) {
  log::Capture capture;
  auto bytes = wire(response({srv("p", 80, "h.local.")}, {a("h.local.", "10.0.0.1")}));
  // Twenty bytes are the 12-byte header and 8 bytes of the first answer, so the cut falls inside
  // the service label of its name. The three bytes on the next line don't even fill a header.
  EXPECT_EQ(run(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 20)).kind, "none");
  EXPECT_EQ(run({1, 2, 3}).kind, "none");
  int lines = 0;
  for (const auto& r : capture.records()) lines += r.message.starts_with("error parsing mDNS packet: ");
  EXPECT_EQ(lines, 2);
}

TEST(HandlePacket, LastSeenIsReadFromTheClock) {
  VirtualClock clock;
  // Moves the clock off its starting value, so a last_seen left at that value would not match by
  // chance.
  clock.advance(std::chrono::seconds(5));
  const auto out = run(wire(response({srv("p", 80, "h.local.")}, {a("h.local.", "10.0.0.1")})), Family::V4, clock);
  EXPECT_EQ(out.peers.at("p").last_seen, clock.now());
}

// Packets written by npm dns-packet: a plain PTR query, the same with the unicast-response
// bit, and a response whose records carry the cache-flush bit.
std::vector<std::uint8_t> from_dns_packet(const std::string& json) {
  const auto script = ::tarv::test::source_dir() / "tests" / "interop" / "mdns_packet.mjs";
  // Single quotes keep the shell away from the double quotes in the JSON, so json itself must not
  // contain a single quote.
  const std::string cmd = "node " + script.string() + " encode '" + json + "' 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (pipe && std::fgets(buf, sizeof buf, pipe)) out += buf;
  if (pipe) ::pclose(pipe);
  std::vector<std::uint8_t> bytes;
  // Reads two hex digits per byte and stops at the first pair that doesn't start with one, such as
  // the closing newline. "0084" gives 0x00 and 0x84. A pipe that could not be opened leaves out
  // empty and gives no bytes.
  for (std::size_t i = 0; i + 1 < out.size() && std::isxdigit(static_cast<unsigned char>(out[i])); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(out.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(HandlePacket, PacketsWrittenByAnIndependentEncoder) {
  if (!stdfs::exists(::tarv::test::source_dir() / "tests/interop/node_modules/dns-packet"))
    GTEST_SKIP() << "npm dns-packet is not installed: run npm ci in tests/interop";
  const std::string q = R"({"type":"query","questions":[{"name":"_svc123._udp.local","type":"PTR"}]})";
  const std::string qu = R"({"type":"query","qu":true,"questions":[{"name":"_svc123._udp.local","type":"PTR"}]})";
  // The flush flag goes on the SRV alone. That is enough to lose the peer, because without the SRV
  // nothing links np to its host and port.
  auto resp = [](bool flush) {
    return std::string(R"({"type":"response","answers":[{"name":"np._svc123._udp.local","type":"SRV","flush":)") +
           (flush ? "true" : "false") +
           R"(,"data":{"port":9,"target":"np-9.local"}},{"name":"np._svc123._udp.local","type":"TXT","data":["k=v"]}],)"
           R"("additionals":[{"name":"np-9.local","type":"A","data":"192.0.2.9"}]})";
  };
  EXPECT_EQ(run(from_dns_packet(q)).kind, "v4");
  // The unicast-response bit changes the class of the question, so it no longer matches and the
  // packet is read as a response.
  EXPECT_EQ(run(from_dns_packet(qu)).kind, "response");
  const auto good = run(from_dns_packet(resp(false)));
  ASSERT_EQ(good.peers.count("np"), 1u);
  EXPECT_EQ(addrs_text(good.peers.at("np")), "192.0.2.9:9");
  EXPECT_EQ(good.peers.at("np").txt, (TxtMap{{"k", "v"}}));
  EXPECT_TRUE(run(from_dns_packet(resp(true))).peers.empty());
}

}  // namespace
}  // namespace tarv::mdns::receiver
