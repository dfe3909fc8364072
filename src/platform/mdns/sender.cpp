/*
 * Decides when this device queries and answers, builds and encodes its announcement, and carries
 * the decisions out. SenderCore alternates between two waits: a query timer, which an incoming
 * query can cut short, and a response timer, which enough heard peers can cut short. Each message
 * gives a list of actions, and run() executes them in order before it takes the next message. Each
 * change of wait raises the cycle number, so a tick from an earlier wait no longer matches. The
 * encoded announcement lives in run() and must be refreshed after each message that changes the
 * record.
 */
#include "platform/mdns/sender.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "platform/mdns/names.h"

namespace tarv::mdns::sender {
namespace {

constexpr std::string_view kTarget = "mdns_beacon::sender";
using namespace std::chrono_literals;

std::string delay_text(Duration d) { return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1e6); }

}  // namespace

// With a cadence of 700 ms and a rate of 2.5 the product is 1.75, so the target is 2 peers.
std::uint32_t response_target(Duration cadence, float response_rate) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cadence);
  const float tau = static_cast<float>(secs.count()) + static_cast<float>((cadence - secs).count()) / 1'000'000'000.0f;
  const float v = std::ceil(tau * response_rate);
  // Casting a NaN, a negative or a too large float to an unsigned integer is undefined, so these
  // cases leave before the cast. 4294967040 is the largest float below 2^32; anything above it
  // saturates.
  if (std::isnan(v) || v <= 0.0f) return 0;
  if (v > 4294967040.0f) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

Duration query_delay(Duration cadence, std::uint64_t peer_count, std::uint32_t g) {
  const auto n = static_cast<std::uint32_t>(peer_count);
  // Dividing by 1000000 before multiplying by g keeps the product small. For 700 ms, 3 peers and g
  // = 500000, the share is 210 ms, or 210 ns per step of g, which adds 105 ms and gives 805 ms.
  // More peers thus spread their queries over a wider range.
  return cadence + ((cadence * n) / 10) / 1'000'000 * g;
}

Duration response_delay(Duration backoff, std::uint64_t peer_count, std::uint32_t target, std::uint32_t g) {
  const auto n = static_cast<std::uint32_t>(peer_count);
  // A target of 0 counts as 1 to avoid a division by zero. With 5 peers and a target of 2 the
  // share is 250 ms, so g = 400000 adds 100 ms to the backoff.
  const Duration share = (Duration(100ms) * n) / (target == 0 ? 1 : target);
  return backoff + share / 1'000'000 * g;
}

Duration next_backoff(bool answered, Duration previous, std::uint64_t peer_count, std::uint32_t target) {
  if (answered) {
    const auto n = static_cast<std::uint32_t>(peer_count);
    // The integer division drops the remainder: 7 peers with a target of 2 give 3, so 300 ms, and
    // fewer peers than the target give 0. The cap of 10 limits the backoff to one second.
    const std::uint32_t ratio = n / (target == 0 ? 1 : target);
    return Duration(100ms) * std::min<std::uint32_t>(ratio, 10);
  }
  return previous > Duration(100ms) ? previous - Duration(100ms) : Duration(0);
}

// The type and class are the ones handle_packet demands of a question, so changing them here alone
// would make receivers ignore the query.
dns::Message build_query(const dns::Name& service) {
  dns::Message q;
  q.questions.push_back(dns::Question{service, dns::kTypePtr, dns::kClassIn});
  return q;
}

std::optional<dns::Message> build_announcement(const PeerMap& record, const std::string& peer_id,
                                               const dns::Name& service) {
  auto own = record.find(peer_id);
  if (own == record.end()) {
    detail::log(log::Level::Info, kTarget, "not_announcing", "no addresses for peer, not announcing");
    return std::nullopt;
  }
  // The start-up check has shown that these names can be built.
  const dns::Name instance = instance_name(peer_id, service).value_or(service);
  // An SRV record carries one port, so the addresses are grouped by port, and each port gets a
  // host name of its own. With one shared host, a receiver would pair every address with every
  // port.
  std::map<std::uint16_t, std::vector<asio::ip::address>> by_port;
  for (const auto& [addr, port] : own->second.addrs) by_port[port].push_back(addr);

  dns::Message m;
  m.header.response = true;
  m.header.authoritative = true;
  for (const auto& [port, addrs] : by_port) {
    auto host = dns::Name::parse(fmt::format("{}-{}.local.", peer_id, port));
    // A host name that cannot be parsed leaves out this port's records only.
    if (!host) continue;
    m.answers.push_back(dns::Record{instance, dns::kClassIn, 0, dns::Srv{0, 0, port, *host}});
    for (const auto& a : addrs) {
      dns::RData data = a.is_v4() ? dns::RData(dns::A{a.to_v4().to_bytes()}) : dns::RData(dns::Aaaa{a.to_v6().to_bytes()});
      m.additionals.push_back(dns::Record{*host, dns::kClassIn, 0, std::move(data)});
    }
  }
  if (!own->second.txt.empty()) {
    dns::Txt txt;
    for (const auto& [k, v] : own->second.txt) {
      if (k.empty()) continue;
      // This is the form add_txt reads back: a key without a value goes out bare, and one with an
      // empty value keeps its "=".
      txt.strings.push_back(v ? k + "=" + *v : k);
    }
    m.answers.push_back(dns::Record{instance, dns::kClassIn, 0, std::move(txt)});
  }
  return m;
}

std::optional<dns::Message> apply_announcement_update(PeerMap& record, const std::string& peer_id,
                                                      const dns::Name& service, const AnnouncementUpdate& update,
                                                      const Clock& clock) {
  // Creates the record on first use and sets last_seen only then. It is a lambda so that
  // RemoveAll, which never calls it, does not create a record just to erase it.
  auto own = [&]() -> Peer& {
    auto [it, inserted] = record.try_emplace(peer_id);
    if (inserted) it->second.last_seen = clock.now();
    return it->second;
  };
  if (std::holds_alternative<RemoveAll>(update)) {
    // With the record gone, build_announcement below gives nothing, and the device stops answering
    // until an address or attribute is added.
    record.erase(peer_id);
  } else if (const auto* add = std::get_if<AddAddrs>(&update)) {
    Peer& p = own();
    for (const auto& a : add->addrs) {
      p.addrs.emplace_back(a, add->port);
      normalize_addrs(p.addrs);
    }
  } else {
    const auto& set = std::get<SetTxt>(update);
    // A key that is already present gets the new value, unlike in add_txt, where the first one
    // stays.
    own().txt[set.key] = set.value;
  }
  return build_announcement(record, peer_id, service);
}

std::optional<dns::Bytes> encode_announcement(const PeerMap& record, const std::string& peer_id,
                                              const dns::Name& service, std::size_t limit) {
  auto m = build_announcement(record, peer_id, service);
  if (!m) return std::nullopt;
  auto bytes = dns::encode(*m);
  if (!bytes) {
    detail::log(log::Level::Warn, kTarget, "serialize_failed", "error serializing mDNS: " + bytes.error());
    return std::nullopt;
  }
  if (bytes->size() <= limit) return std::move(*bytes);

  // Too long for a receiver to read whole: announce what fits, the first addresses in the
  // record's order (IPv4 first) and then as many attributes as room allows.
  const std::size_t full = bytes->size();
  // Trimming works on a copy, so the record keeps all addresses and attributes for the next time
  // it is encoded.
  PeerMap trimmed = record;
  Peer& own = trimmed.at(peer_id);
  const std::size_t all_addrs = own.addrs.size();
  // Each loop removes at least one address or attribute, so it ends.
  while (bytes->size() > limit && (own.addrs.size() > 1 || !own.txt.empty())) {
    // Measured anew in each pass. An excess of 1000 bytes removes up to 25 addresses at once, an
    // excess below 80 bytes removes one, and the first address is never removed.
    const std::size_t excess = bytes->size() - limit;
    if (own.addrs.size() > 1) {
      // An address record takes at least 16 bytes; cut that many at once, then one by one.
      const std::size_t cut = std::clamp<std::size_t>(excess / 40, 1, own.addrs.size() - 1);
      own.addrs.resize(own.addrs.size() - cut);
    } else {
      // Reached only with at most one address left, and the loop condition then guarantees an
      // attribute to erase. The last key in the map's order goes first.
      own.txt.erase(std::prev(own.txt.end()));
    }
    // The copy still holds the record under peer_id, so this gives a message and the dereference
    // below is valid.
    m = build_announcement(trimmed, peer_id, service);
    bytes = dns::encode(*m);
    if (!bytes) return std::nullopt;
  }
  detail::log(log::Level::Warn, kTarget, "announcement_trimmed",
              fmt::format("announcement of {} bytes trimmed to {} bytes ({} of {} addresses) to fit one datagram", full,
                          bytes->size(), own.addrs.size(), all_addrs));
  // One address with no attributes can still be over the limit, and then nothing is announced.
  if (bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

std::uint32_t draw_jitter() {
  // Each thread seeds and keeps its own generator, so draws need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<std::uint32_t> dist(0, 999'999);
  return dist(gen);
}

// Members are initialised in the order of their declaration, so settings_ and service_ must stay
// declared before query_, response_ and target_, which are computed from them. The clock is held
// by reference and must outlive the core.
SenderCore::SenderCore(SenderSettings settings, dns::Name service, std::function<std::uint32_t()> draw,
                       const Clock& clock)
    : settings_(std::move(settings)),
      service_(std::move(service)),
      draw_(std::move(draw)),
      clock_(clock),
      query_(build_query(service_)),
      response_(build_announcement(settings_.record, settings_.peer_id, service_)),
      target_(response_target(settings_.cadence, settings_.response_rate)) {}

// heard_ needs no reset here, since begin_answer_wait clears it before handle() counts with it.
std::vector<Action> SenderCore::start() {
  cycle_ = 0;
  peer_count_ = 1;
  backoff_ = Duration(0);
  answered_ = false;
  answer_wait_ = false;
  return {StartQueryTimer{cycle_, query_delay(settings_.cadence, peer_count_, draw_())}};
}

// The order matters: next_backoff must read answered_ as the last cycle left it, before it is
// cleared below, and the cycle must be raised before the timer takes its number.
void SenderCore::begin_answer_wait(IpClass family, std::vector<Action>& out) {
  family_ = family;
  ++cycle_;
  backoff_ = next_backoff(answered_, backoff_, peer_count_, target_);
  out.push_back(StartResponseTimer{cycle_, response_delay(backoff_, peer_count_, target_, draw_())});
  heard_ = 0;
  answered_ = false;
  answer_wait_ = true;
}

// answered_ is left as it is, because the next begin_answer_wait derives its backoff from it.
void SenderCore::end_cycle(std::vector<Action>& out) {
  ++cycle_;
  answer_wait_ = false;
  out.push_back(StartQueryTimer{cycle_, query_delay(settings_.cadence, peer_count_, draw_())});
}

void SenderCore::update(const AnnouncementUpdate& u) {
  response_ = apply_announcement_update(settings_.record, settings_.peer_id, service_, u, clock_);
}

std::vector<Action> SenderCore::handle(MdnsMsg msg) {
  std::vector<Action> out;
  std::visit(
      [&](auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, RemoveAll> || std::is_same_v<T, AddAddrs> || std::is_same_v<T, SetTxt>) {
          update(AnnouncementUpdate(std::move(m)));
        } else if constexpr (std::is_same_v<T, PeerCount>) {
          peer_count_ = m.count;
        } else if constexpr (std::is_same_v<T, QueryV4> || std::is_same_v<T, QueryV6>) {
          // A further query neither restarts the wait nor adds a second answer, so many queries in
          // one cycle get one response.
          if (answer_wait_) return;  // the pending answer keeps its family
          out.push_back(CancelQueryTimer{});
          begin_answer_wait(std::is_same_v<T, QueryV4> ? IpClass::V4Only : IpClass::V6Only, out);
        } else if constexpr (std::is_same_v<T, Response>) {
          if (!answer_wait_) {
            out.push_back(ForwardPeers{std::move(m.peers)});
            return;
          }
          // The size is read before the map is moved away below. Peers are counted per datagram,
          // so one that is heard twice counts twice. With a target of 2, two responses of one peer
          // each cancel this device's own answer.
          heard_ += static_cast<std::uint32_t>(m.peers.size());
          out.push_back(ForwardPeers{std::move(m.peers)});
          if (heard_ >= target_) {
            out.push_back(CancelResponseTimer{});
            end_cycle(out);
          }
        } else if constexpr (std::is_same_v<T, Timer>) {
          // A tick may already be in the mailbox when its timer is cancelled. If a query raises
          // the cycle from 4 to 5, the Timer with cycle 4 still arrives and must not end the new
          // wait.
          if (m.cycle != cycle_) return;  // a stale timer
          if (!answer_wait_) {
            out.push_back(SendQuery{});
            begin_answer_wait(IpClass::V4AndV6, out);
          } else {
            // Without an announcement the cycle ends unanswered, so answered_ stays false and the
            // next backoff shrinks instead of being set from the peer count.
            if (response_) {
              out.push_back(SendResponse{family_});
              answered_ = true;
            }
            end_cycle(out);
          }
        }
      },
      msg);
  return out;
}

namespace {

// The parameters are taken by value, because the task runs on after schedule_timer has returned.
asio::awaitable<void> timer_task(actor::ActorRef<MdnsMsg> to, Duration delay, std::uint64_t cycle) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(delay);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    auto sent = to.try_send(MdnsMsg{Timer{cycle}});
    if (sent || sent.error() == actor::SendError::Closed) co_return;
    // A full lane must not silence the sender for good: try again shortly.
    delay = std::chrono::milliseconds(10);
  }
}

}  // namespace

actor::TaskHandle schedule_timer(actor::ActorSystem& system, actor::ActorRef<MdnsMsg> to, Duration delay,
                                 std::uint64_t cycle) {
  return system.spawn_task(timer_task(std::move(to), delay, cycle));
}

asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<MdnsMsg> mailbox,
                            SenderSettings settings, Sockets sockets, dns::Name service,
                            actor::ActorRef<updater::Input> to_updater) {
  SenderCore core(std::move(settings), service, draw_jitter);
  // The encoded announcement, rebuilt only when the record changes.
  std::shared_ptr<const dns::Bytes> response_bytes;
  // Runs once at the start and again after each record change. If there is no record or it cannot
  // be encoded, the pointer is null and SendResponse sends nothing.
  auto refresh = [&] {
    const auto& r = core.prepared_response();
    auto b = r ? encode_announcement(core.record(), core.peer_id(), service) : std::nullopt;
    response_bytes = b ? std::make_shared<const dns::Bytes>(std::move(*b)) : nullptr;
  };
  refresh();
  auto query_bytes = std::make_shared<const dns::Bytes>(dns::encode(core.query()).value_or(dns::Bytes{}));

  {
    const auto self = mailbox.ref(actor::Lane::Control);
    // The count arrives as a message like any other, so the core's state is changed only from the
    // loop below.
    auto deliver = [self](std::uint64_t n) { (void)self.try_send(MdnsMsg{PeerCount{n}}); };
    (void)to_updater.try_send(updater::Input{updater::Subscribe{mailbox.id(), std::move(deliver)}});
  }

  actor::TaskHandle query_timer, response_timer;
  // The closure and what it captures live in the frame of run(), so each call must be awaited
  // before run() leaves. Awaiting each send also keeps the next timer from being armed before the
  // send is done.
  auto execute = [&](std::vector<Action> actions) -> asio::awaitable<void> {
    for (auto& a : actions) {
      if (std::holds_alternative<SendQuery>(a)) {
        auto send = sockets.send_bytes(query_bytes, 1, 0, 0, IpClass::V4AndV6);
        co_await std::move(send);
      } else if (const auto* r = std::get_if<SendResponse>(&a)) {
        if (response_bytes) {
          // The message is present whenever the bytes are: messages that change the record give no
          // actions, and refresh() follows before the next message is taken.
          const auto& m = *core.prepared_response();
          auto send = sockets.send_bytes(response_bytes, 0, m.answers.size(), m.additionals.size(), r->target);
          co_await std::move(send);
        }
      } else if (const auto* q = std::get_if<StartQueryTimer>(&a)) {
        detail::log(log::Level::Debug, kTarget, "waiting_for_query", "waiting for query",
                    log::Field("delay", delay_text(q->delay)));
        // By now the response timer has fired or was cancelled, so its handle is no longer needed.
        response_timer = {};
        query_timer = schedule_timer(*system, mailbox.ref(actor::Lane::Control), q->delay, q->cycle);
      } else if (const auto* s = std::get_if<StartResponseTimer>(&a)) {
        detail::log(log::Level::Debug, kTarget, "waiting_to_respond", "waiting to respond",
                    log::Field("delay", delay_text(s->delay)));
        response_timer = schedule_timer(*system, mailbox.ref(actor::Lane::Control), s->delay, s->cycle);
      } else if (std::holds_alternative<CancelQueryTimer>(a)) {
        query_timer.abort();
        query_timer = {};
      } else if (std::holds_alternative<CancelResponseTimer>(a)) {
        response_timer.abort();
        response_timer = {};
      } else if (auto* f = std::get_if<ForwardPeers>(&a)) {
        (void)to_updater.try_send(updater::Input{updater::Peers{std::move(f->peers)}});
      }
    }
  };

  {
    auto first = execute(core.start());
    co_await std::move(first);
  }
  for (;;) {
    auto next = mailbox.recv();
    auto msg = co_await std::move(next);
    // No reference to the mailbox is left: nothing can reach this sender any more.
    if (!msg) co_return Status{};
    // Tested before the message is moved into handle(). The refresh has to wait until handle() has
    // changed the record, or it would encode the old one.
    const bool record_change = std::holds_alternative<RemoveAll>(*msg) || std::holds_alternative<AddAddrs>(*msg) ||
                               std::holds_alternative<SetTxt>(*msg);
    auto step = execute(core.handle(std::move(*msg)));
    co_await std::move(step);
    if (record_change) refresh();
  }
}

}  // namespace tarv::mdns::sender
