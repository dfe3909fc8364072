// The DNS codec: names and their limits, the wire form with compression, and what the
// decoder refuses.
#include "platform/dns/message.h"

#include <gtest/gtest.h>

#include <string>

namespace tarv::dns {
namespace {

Name name(std::string_view text) { return Name::parse(text).value(); }

TEST(DnsName, ParseLimitsAndText) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t labels;
    bool fqdn;
  };
  const std::string l63(63, 'a'), l64(64, 'a');
  // 4 labels of 63 plus their length bytes and the root: 257 octets; 3 of 63 + one of 61: 255.
  const std::string at255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".";
  const std::string at257 = l63 + "." + l63 + "." + l63 + "." + l63 + ".";
  const Case cases[] = {
      {"_svc._udp.local.", true, 3, true},
      {"peer", true, 1, false},
      {".", true, 0, true},
      {"", false, 0, false},
      {"a..b", false, 0, false},
      {".a", false, 0, false},
      {l63, true, 1, false},
      {l64, false, 0, false},
      {at255, true, 4, true},
      {at257, false, 0, false},
  };
  for (const auto& c : cases) {
    auto n = Name::parse(c.text);
    ASSERT_EQ(n.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(n->labels().size(), c.labels) << c.text;
    EXPECT_EQ(n->is_fqdn(), c.fqdn) << c.text;
    EXPECT_EQ(n->to_string(), c.text) << c.text;
  }
  EXPECT_EQ(name(at255).wire_length(), 255u);
}

TEST(DnsName, EqualityIgnoresAsciiCaseButNotQualification) {
  EXPECT_EQ(name("_Svc._UDP.Local."), name("_svc._udp.local."));
  EXPECT_FALSE(name("_svc._udp.local") == name("_svc._udp.local."));
  EXPECT_FALSE(name("a.local.") == name("b.local."));
  EXPECT_FALSE(name("x.a.local.") == name("a.local."));
  EXPECT_EQ(name("x.a.local.").base(), name("a.local."));
  // Bytes outside ASCII letters compare exactly.
  EXPECT_FALSE(Name({"\xc3\x84"}, true) == Name({"\xc3\xa4"}, true));
}

TEST(DnsName, AppendKeepsTheLimit) {
  auto service = name("_svc._udp.local.");
  auto joined = name("peer").append(service);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->to_string(), "peer._svc._udp.local.");
  const std::string long_id =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(50, 'd');
  EXPECT_TRUE(Name::parse(long_id));
  EXPECT_FALSE(name(long_id).append(service));
}

Message sample() {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  const Name inst = name("p._svc._udp.local.");
  const Name host = name("p-80.local.");
  m.answers.push_back({inst, kClassIn, 0, Srv{0, 0, 80, host}});
  m.answers.push_back({inst, kClassIn, 120, Txt{{"a=1", "b"}}});
  m.answers.push_back({name("_svc._udp.local."), 0x8001, 5, Ptr{inst}});
  m.additionals.push_back({host, kClassIn, 0, A{{10, 0, 0, 1}}});
  m.additionals.push_back({host, kClassIn, 0, Aaaa{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}});
  m.additionals.push_back({host, kClassIn, 0, Unknown{99, {1, 2, 3}}});
  m.questions.push_back({name("_svc._udp.local."), kTypePtr, 0x8001});
  return m;
}

TEST(DnsMessage, RoundTripKeepsEveryFieldAndTheRawClass) {
  const Message m = sample();
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->header.response);
  EXPECT_TRUE(back->header.authoritative);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_EQ(back->questions[0].klass, 0x8001);
  ASSERT_EQ(back->answers.size(), 3u);
  ASSERT_EQ(back->additionals.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back->answers[i].name, m.answers[i].name);
    EXPECT_EQ(back->answers[i].klass, m.answers[i].klass);
    EXPECT_EQ(back->answers[i].ttl, m.answers[i].ttl);
    EXPECT_EQ(back->answers[i].data, m.answers[i].data) << to_string(back->answers[i].data);
    EXPECT_EQ(back->additionals[i].data, m.additionals[i].data) << to_string(back->additionals[i].data);
  }
}

TEST(DnsMessage, RepeatedNamesArePointersButSrvTargetsAreWrittenInFull) {
  Message m;
  const Name host = name("p-80.local.");
  m.additionals.push_back({host, kClassIn, 0, A{{10, 0, 0, 1}}});
  m.answers.push_back({name("p._svc._udp.local."), kClassIn, 0, Srv{0, 0, 80, host}});
  auto bytes = encode(m).value();
  const std::string wire(bytes.begin(), bytes.end());
  // The answer comes first on the wire; its SRV target holds the host name in full even
  // though the additional record repeats it, and the additional's name is a pointer to it.
  const std::string host_wire = std::string("\x04p-80\x05local\x00", 12);
  const auto first = wire.find(host_wire);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(wire.find(host_wire, first + 1), std::string::npos);
  const std::size_t additional_name = bytes.size() - 4 - 2 - 2 - 4 - 2 - 2;
  EXPECT_EQ(bytes[additional_name] & 0xC0, 0xC0);
  EXPECT_EQ(decode(bytes).value().additionals[0].name, host);
}

TEST(DnsMessage, DecoderRefusesMalformedInput) {
  const auto good = encode(sample()).value();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"header cut", {0, 0, 0x84}});
  cases.push_back({"cut in a record", std::vector<std::uint8_t>(good.begin(), good.end() - 3)});
  // One question whose name is a pointer to itself.
  cases.push_back({"pointer loop", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0, 1}});
  // A pointer forward, past the name.
  cases.push_back({"forward pointer", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 18, 0, 12, 0, 1, 1, 'a', 0}});
  cases.push_back({"bad label kind", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 0, 12, 0, 1}});
  cases.push_back({"A of 3 octets",
                   {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3}});
  cases.push_back({"TXT string past its record",
                   {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'a', 0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'x', 0, 0, 0}});
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
  // A name over 255 octets built from chained pointers is refused too.
  std::vector<std::uint8_t> chain = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 5; ++i) {
    chain.push_back(63);
    chain.insert(chain.end(), 63, 'x');
  }
  chain.push_back(0);
  chain.insert(chain.end(), {0, 12, 0, 1});
  EXPECT_FALSE(decode(chain));
}

// A response whose first answer carries, as raw data, a chain of `depth` pointers each to
// the one before (the first to a root label), followed by `names` answers whose names
// point at the chain's far end: each of those names follows depth + 1 pointers.
std::vector<std::uint8_t> pointer_chain(std::size_t depth, std::size_t names) {
  const std::size_t count = 1 + names;
  std::vector<std::uint8_t> p = {0, 0, 0x84, 0, 0, 0, static_cast<std::uint8_t>(count >> 8),
                                 static_cast<std::uint8_t>(count), 0, 0, 0, 0};
  const std::size_t rdlength = 1 + 2 * depth;
  p.insert(p.end(), {0, 0, 99, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(rdlength >> 8),
                     static_cast<std::uint8_t>(rdlength)});
  std::size_t previous = p.size();
  p.push_back(0);
  for (std::size_t i = 0; i < depth; ++i) {
    const std::size_t here = p.size();
    p.insert(p.end(), {static_cast<std::uint8_t>(0xC0 | (previous >> 8)), static_cast<std::uint8_t>(previous)});
    previous = here;
  }
  for (std::size_t i = 0; i < names; ++i)
    p.insert(p.end(), {static_cast<std::uint8_t>(0xC0 | (previous >> 8)), static_cast<std::uint8_t>(previous), 0,
                       99, 0, 1, 0, 0, 0, 0, 0, 0});
  return p;
}

// Each name follows at most kMaxNamePointers pointers, so a datagram whose names all enter a
// long chain at its far end is refused at its first such name instead of costing every
// name the whole chain.
TEST(DnsMessage, ANameFollowsABoundedNumberOfPointers) {
  struct Case {
    const char* what;
    std::size_t depth, names;
    bool decodes;
  };
  const Case cases[] = {
      {"a name at the bound", kMaxNamePointers - 1, 3, true},
      {"one pointer more", kMaxNamePointers, 3, false},
      {"a datagram-sized chain entered by many names", 3000, 240, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto packet = pointer_chain(c.depth, c.names);
    auto decoded = decode(packet);
    ASSERT_EQ(decoded.has_value(), c.decodes) << (decoded ? "" : decoded.error());
    if (c.decodes) {
      ASSERT_EQ(decoded->answers.size(), 1 + c.names);
      EXPECT_TRUE(decoded->answers.back().name.labels().empty());
    } else {
      EXPECT_NE(decoded.error().find("follows more than 128 pointers"), std::string::npos) << decoded.error();
    }
  }
}

TEST(DnsMessage, EncoderRefusesWhatTheWireCannotHold) {
  Message m;
  m.answers.push_back({name("a.local."), kClassIn, 0, Txt{{std::string(256, 'x')}}});
  EXPECT_FALSE(encode(m));
  Message n;
  n.questions.push_back({Name({std::string(64, 'a')}, true), kTypePtr, kClassIn});
  EXPECT_FALSE(encode(n));
}

}  // namespace
}  // namespace tarv::dns
