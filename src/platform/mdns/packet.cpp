// The judgement of one datagram, apart from the socket that brought it, so that it can be
// fuzzed on its own.
#include "platform/mdns/receiver.h"

#include <fmt/format.h>

#include <map>

namespace tarv::mdns::receiver {
namespace {

constexpr std::string_view kTarget = "mdns_beacon::receiver";
using log::Level;

void note(Level level, std::string_view op, std::string message) { detail::log(level, kTarget, op, message); }

// The lead byte gives the number n of continuation bytes and the top bits of the code point, and
// each continuation byte adds six more bits. The bytes C3 A9 start with 3 and become (3 << 6) |
// 0x29 = 0xE9. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the string is
    // refused before the loop below could read past it.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Writes the bytes as decimal numbers, because a label that is not UTF-8 cannot go into the log as
// text: the bytes FF 41 give "[255, 65]".
std::string label_bytes(std::string_view s) {
  std::string out = "[";
  for (std::size_t i = 0; i < s.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned char>(s[i]));
  return out + "]";
}

// Splits at the first "=" only, so "a=b=c" is key "a" with value "b=c". "a" alone has no value,
// while "a=" has an empty one, and the map keeps the two apart. Strings that are not UTF-8 are
// skipped one by one without losing the rest of the record.
void add_txt(TxtMap& into, const dns::Txt& txt) {
  for (const auto& s : txt.strings) {
    if (s.empty() || !valid_utf8(s)) continue;
    const auto eq = s.find('=');
    std::string key = eq == std::string::npos ? s : s.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = s.substr(eq + 1);
    into.emplace(std::move(key), std::move(value));  // the first occurrence of a key wins
  }
}

}  // namespace

// The questions are judged first, and the first one that matches returns at once, so a datagram
// with a matching question gives no peers whatever its answers hold. Otherwise the answers yield
// ports and attributes, the additionals yield addresses, and the SRV target joins the two. Only a
// datagram that cannot be decoded gives nothing; one without usable records gives a Response with
// an empty map.
std::optional<sender::MdnsMsg> handle_packet(std::span<const std::uint8_t> datagram, const dns::Name& service,
                                             Family source, const Clock& clock) {
  auto decoded = dns::decode(datagram);
  if (!decoded) {
    note(Level::Debug, "parse_failed", "error parsing mDNS packet: " + decoded.error());
    return std::nullopt;
  }
  const dns::Message& m = *decoded;
  for (const auto& q : m.questions) {
    if (q.klass != dns::kClassIn) {
      note(Level::Trace, "query_wrong_class", fmt::format("received mDNS query with wrong class {}", q.klass));
      continue;
    }
    if (q.type != dns::kTypePtr) {
      note(Level::Trace, "query_wrong_type", fmt::format("received mDNS query with wrong type {}", q.type));
      continue;
    }
    if (!(q.name == service)) {
      note(Level::Trace, "query_wrong_service", "received mDNS query for wrong service " + q.name.to_string());
      continue;
    }
    note(Level::Debug, "query", "received mDNS query for " + q.name.to_string());
    if (source == Family::V4) return sender::MdnsMsg{sender::QueryV4{}};
    return sender::MdnsMsg{sender::QueryV6{}};
  }

  // SRV target host -> (port, peer id) in order of appearance.
  std::vector<std::pair<dns::Name, std::vector<std::pair<std::uint16_t, std::string>>>> hosts;
  std::map<std::string, TxtMap> attributes;
  std::map<std::string, std::vector<SocketAddr>> addresses;

  for (const auto& r : m.answers) {
    if (r.klass != dns::kClassIn) {
      note(Level::Trace, "response_wrong_class", fmt::format("received mDNS response with wrong class {}", r.klass));
      continue;
    }
    // The name without its first label must be the service name; that first label is then the peer
    // id.
    if (!(r.name.base() == service)) {
      note(Level::Trace, "response_wrong_service", "received mDNS response with wrong service " + r.name.to_string());
      continue;
    }
    note(Level::Debug, "response", "received mDNS response for " + r.name.to_string());
    // front() on an empty label list would be undefined, so such a name is dropped first.
    if (r.name.labels().empty()) continue;
    const std::string& label = r.name.labels().front();
    if (!valid_utf8(label)) {
      note(Level::Debug, "invalid_peer_id", "received mDNS response with invalid peer ID " + label_bytes(label));
      continue;
    }
    if (const auto* srv = std::get_if<dns::Srv>(&r.data)) {
      // Several SRV records may name the same host, with different ports or peers. They share one
      // entry here, so an address of that host reaches all of them.
      auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == srv->target; });
      if (it == hosts.end()) {
        hosts.emplace_back(srv->target, std::vector<std::pair<std::uint16_t, std::string>>{});
        it = hosts.end() - 1;
      }
      it->second.emplace_back(srv->port, label);
    } else if (const auto* txt = std::get_if<dns::Txt>(&r.data)) {
      // All TXT records of one peer in the datagram go into the same map, so a key from an earlier
      // record also wins over a later one.
      add_txt(attributes[label], *txt);
    } else {
      note(Level::Trace, "response_wrong_data", "received mDNS response with wrong data " + dns::to_string(r.data));
    }
  }

  static const dns::Name kLocal({"local"}, true);
  for (const auto& r : m.additionals) {
    if (r.klass != dns::kClassIn) {
      note(Level::Trace, "additional_wrong_class", fmt::format("received mDNS additional with wrong class {}", r.klass));
      continue;
    }
    // A host must be one label in front of "local.", which is the form build_announcement gives,
    // as in "p1-4001.local.".
    if (r.name.labels().size() != 2 || !(r.name.base() == kLocal)) {
      note(Level::Trace, "additional_wrong_service", "received mDNS additional for wrong service " + r.name.to_string());
      continue;
    }
    note(Level::Trace, "additional", "received mDNS additional for " + r.name.to_string());
    asio::ip::address addr;
    if (const auto* a = std::get_if<dns::A>(&r.data)) {
      addr = asio::ip::address_v4(a->addr);
    } else if (const auto* aaaa = std::get_if<dns::Aaaa>(&r.data)) {
      addr = asio::ip::address_v6(aaaa->addr);
    } else {
      note(Level::Debug, "additional_wrong_data", "received mDNS additional with wrong data " + dns::to_string(r.data));
      continue;
    }
    // All answers have been read by now, so the order of records within the datagram's answers
    // does not matter. An address whose host no accepted SRV record named is dropped.
    auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == r.name; });
    if (it == hosts.end()) continue;
    // One address is paired with each port at its host: ports 4001 and 4002 of one peer give that
    // peer two entries.
    for (const auto& [port, peer] : it->second) addresses[peer].emplace_back(addr, port);
  }

  PeerMap peers;
  // The peers come from the addresses, not from the attributes, so a peer that sent only TXT or
  // SRV records is left out. Each peer here has at least one address and cannot be mistaken for an
  // expiry notice.
  for (auto& [id, addrs] : addresses) {
    Peer p;
    p.addrs = std::move(addrs);
    normalize_addrs(p.addrs);
    if (auto a = attributes.find(id); a != attributes.end()) p.txt = std::move(a->second);
    p.last_seen = clock.now();
    peers.emplace(id, std::move(p));
  }
  return sender::MdnsMsg{sender::Response{std::move(peers)}};
}

}  // namespace tarv::mdns::receiver
