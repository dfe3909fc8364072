// The sender: puts the package's datagrams on the network. It queries for the service at a
// jittered cadence, answers queries (its own included) after a random wait, stays silent in
// a cycle once it has heard as many peers as its response target, backs off after it
// answered, keeps its prepared announcement up to date, and passes heard peers on to the
// updater.
//
// SenderCore is the state machine alone: it takes one message and says what to do (send,
// arm or cancel a timer, forward peers), so its timing can be tested on a virtual clock.
// run() is the actor around it.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/actor/actor.h"
#include "platform/dns/message.h"
#include "platform/mdns/peer.h"
#include "platform/mdns/socket.h"
#include "platform/mdns/updater.h"

namespace tarv::mdns::sender {

struct RemoveAll {};
struct AddAddrs {
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addrs;
};
struct SetTxt {
  std::string key;
  std::optional<std::string> value;
};
struct QueryV4 {};
struct QueryV6 {};
struct Response {
  PeerMap peers;
};
struct Timer {
  std::uint64_t cycle = 0;
};
struct PeerCount {
  std::uint64_t count = 0;
};
using MdnsMsg = std::variant<RemoveAll, AddAddrs, SetTxt, QueryV4, QueryV6, Response, Timer, PeerCount>;
// The three kinds that change the own record.
using AnnouncementUpdate = std::variant<RemoveAll, AddAddrs, SetTxt>;

// ---- timing arithmetic ----

// ceil(cadence in seconds × rate) in single precision, saturated into 32 bits.
std::uint32_t response_target(Duration cadence, float response_rate);
// cadence + ((cadence × n) / 10) / 1000000 × g, g in [0, 999999].
Duration query_delay(Duration cadence, std::uint64_t peer_count, std::uint32_t g);
// backoff + ((100 ms × n) / N) / 1000000 × g.
Duration response_delay(Duration backoff, std::uint64_t peer_count, std::uint32_t target, std::uint32_t g);
// After a cycle in which this device answered: 100 ms × min(n / N, 10); otherwise the
// previous backoff less 100 ms, not below 0.
Duration next_backoff(bool answered, Duration previous, std::uint64_t peer_count, std::uint32_t target);

// ---- the announcement ----

// This device's response, or nothing when the map holds no record for `peer_id`. SRV per
// port (ascending) then TXT in the answers, A/AAAA per address in the additionals.
std::optional<dns::Message> build_announcement(const PeerMap& record, const std::string& peer_id,
                                               const dns::Name& service);
// Changes the record and gives the new prepared response.
std::optional<dns::Message> apply_announcement_update(PeerMap& record, const std::string& peer_id,
                                                      const dns::Name& service, const AnnouncementUpdate& update,
                                                      const Clock& clock = steady_clock());
// What goes on the wire: the encoded announcement, trimmed (the last addresses in the
// record's order first, then the last attributes) until it fits one datagram that a
// receiver reads whole. Logs when it trims. Nothing when there is no record.
std::optional<dns::Bytes> encode_announcement(const PeerMap& record, const std::string& peer_id,
                                              const dns::Name& service, std::size_t limit = kMaxDatagram);

// The one query this device sends.
dns::Message build_query(const dns::Name& service);

// ---- the state machine ----

struct SendQuery {};
struct SendResponse {
  IpClass target;
};
struct StartQueryTimer {
  std::uint64_t cycle;
  Duration delay;
};
struct StartResponseTimer {
  std::uint64_t cycle;
  Duration delay;
};
struct CancelQueryTimer {};
struct CancelResponseTimer {};
struct ForwardPeers {
  PeerMap peers;
};
using Action = std::variant<SendQuery, SendResponse, StartQueryTimer, StartResponseTimer, CancelQueryTimer,
                            CancelResponseTimer, ForwardPeers>;

struct SenderSettings {
  std::string peer_id;
  PeerMap record;  // the own record under peer_id, if any
  Duration cadence = std::chrono::milliseconds(700);
  float response_rate = 2.5f;
};

class SenderCore {
 public:
  // `draw` gives g, uniform in [0, 999999].
  SenderCore(SenderSettings settings, dns::Name service, std::function<std::uint32_t()> draw,
             const Clock& clock = steady_clock());

  // The first query timer.
  std::vector<Action> start();
  // Serves one message. A SendQuery/SendResponse comes before the timer actions that follow
  // it, so running the actions in order runs the send first.
  std::vector<Action> handle(MdnsMsg msg);

  bool waiting_to_respond() const { return answer_wait_; }
  std::uint64_t cycle() const { return cycle_; }
  std::uint64_t peer_count() const { return peer_count_; }
  Duration backoff() const { return backoff_; }
  std::uint32_t target() const { return target_; }
  std::uint32_t heard() const { return heard_; }
  bool answered() const { return answered_; }
  IpClass answer_family() const { return family_; }
  const std::optional<dns::Message>& prepared_response() const { return response_; }
  const dns::Message& query() const { return query_; }
  const PeerMap& record() const { return settings_.record; }
  const std::string& peer_id() const { return settings_.peer_id; }

 private:
  void begin_answer_wait(IpClass family, std::vector<Action>& out);
  void end_cycle(std::vector<Action>& out);
  void update(const AnnouncementUpdate& u);

  SenderSettings settings_;
  dns::Name service_;
  std::function<std::uint32_t()> draw_;
  const Clock& clock_;
  dns::Message query_;
  std::optional<dns::Message> response_;
  std::uint32_t target_;
  std::uint64_t cycle_ = 0;
  std::uint64_t peer_count_ = 1;
  Duration backoff_{0};
  bool answered_ = false;
  std::uint32_t heard_ = 0;
  IpClass family_ = IpClass::V4AndV6;
  bool answer_wait_ = false;
};

// Sleeps `delay`, then delivers Timer{cycle}; while the mailbox lane is full it tries again
// every 10 ms, so a tick is never lost; a closed mailbox drops it.
actor::TaskHandle schedule_timer(actor::ActorSystem& system, actor::ActorRef<MdnsMsg> to, Duration delay,
                                 std::uint64_t cycle);

// A uniform draw from [0, 999999] on this thread's generator.
std::uint32_t draw_jitter();

// The actor. Its timers are tasks of `system` that deliver on the control lane and retry
// every 10 ms while the lane is full, so no tick is lost.
asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<MdnsMsg> mailbox,
                            SenderSettings settings, Sockets sockets, dns::Name service,
                            actor::ActorRef<updater::Input> to_updater);

}  // namespace tarv::mdns::sender
