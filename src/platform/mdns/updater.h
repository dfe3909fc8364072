// The updater: the table of peers heard on the local networks. Every report goes to the
// callback; a peer not reported for the expiry age (which grows with the number of peers)
// is reported once more as expired and forgotten; subscribers hear the table's size.
//
// UpdaterCore is the table alone, driven by batches and by ticks with the time they read,
// so expiry can be tested on a virtual clock; run() is the actor around it.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <variant>
#include <vector>

#include "platform/actor/actor.h"
#include "platform/mdns/peer.h"

namespace tarv::mdns::updater {

struct Peers {
  PeerMap peers;
};
struct Tick {};
struct Subscribe {
  actor::ActorId id;
  std::function<void(std::uint64_t)> deliver;  // must not wait
};
using Input = std::variant<Peers, Tick, Subscribe>;

// cadence × 12345 / 9999 on whole nanoseconds (864 236 423 ns for 0.7 s).
Duration tick_interval(Duration cadence);
// 3 × τ × n / k in single precision, k = min(ceil(rate × τ), n), rounded to the nanosecond.
Duration expiry_age(Duration cadence, float response_rate, std::size_t table_size);

class UpdaterCore {
 public:
  UpdaterCore(Duration cadence, float response_rate, PeerCallback callback);

  void subscribe(Subscribe s);
  // Reports each peer and stores it; tells subscribers the size after each new id.
  void peers(PeerMap batch);
  // Expires what is due at `now` and tells subscribers the size (nothing on an empty table).
  void tick(TimePoint now);

  const PeerMap& table() const { return table_; }
  std::size_t subscribers() const { return subscribers_.size(); }

 private:
  void publish(std::uint64_t count);

  Duration cadence_;
  float response_rate_;
  PeerCallback callback_;
  PeerMap table_;
  std::map<actor::ActorId, std::function<void(std::uint64_t)>> subscribers_;
};

// Sleeps `delay`, then delivers Tick on the control lane; while the lane is full it tries
// again every 10 ms; a closed mailbox drops it.
void schedule_tick(actor::ActorSystem& system, actor::ActorRef<Input> to, Duration delay);

asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<Input> mailbox,
                            Duration cadence, float response_rate, PeerCallback callback,
                            const Clock& clock = steady_clock());

}  // namespace tarv::mdns::updater
