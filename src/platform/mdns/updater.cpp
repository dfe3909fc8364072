/*
 * Keeps a table of peers by id and drops those not heard from for long enough. run is one
 * coroutine that owns an UpdaterCore and feeds it mailbox messages one at a time, so the core
 * needs no lock. Batches add or refresh entries, ticks expire them, and the table size goes out to
 * subscribers. A tick is itself a message: schedule_tick sleeps and posts one, and run orders the
 * next on receiving it.
 */
#include "platform/mdns/updater.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cmath>

namespace tarv::mdns::updater {

Duration tick_interval(Duration cadence) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cadence);
  const auto nanos = (cadence - secs).count();
  std::int64_t s = secs.count() * 12345;
  std::int64_t ns = nanos * 12345;
  s += ns / 1'000'000'000;
  ns %= 1'000'000'000;
  // Divide seconds and nanoseconds by 9999, carrying the remainder of the seconds down.
  const std::int64_t qs = s / 9999;
  const std::int64_t rem = s % 9999;
  const std::int64_t qns = (rem * 1'000'000'000 + ns) / 9999;
  return std::chrono::seconds(qs) + Duration(qns);
}

// Cadence, rate and table size must be above zero, or the division has no finite result; tick
// returns early on an empty table. With 10 s and rate 1, k is 10: 20 peers give 60 s, while 5
// peers cap k at 5 and give 30 s.
Duration expiry_age(Duration cadence, float response_rate, std::size_t table_size) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cadence);
  const float tau = static_cast<float>(secs.count()) + static_cast<float>((cadence - secs).count()) / 1'000'000'000.0f;
  float k = std::ceil(response_rate * tau);
  const float n = static_cast<float>(table_size);
  if (!(k < n)) k = n;
  const float age = 3.0f / ((k / tau) / n);
  return Duration(static_cast<std::int64_t>(std::nearbyint(static_cast<double>(age) * 1e9)));
}

UpdaterCore::UpdaterCore(Duration cadence, float response_rate, PeerCallback callback)
    : cadence_(cadence), response_rate_(response_rate), callback_(std::move(callback)) {}

// A second subscription under the same id is ignored and the first function stays.
void UpdaterCore::subscribe(Subscribe s) { subscribers_.try_emplace(s.id, std::move(s.deliver)); }

void UpdaterCore::publish(std::uint64_t count) {
  for (auto& [id, deliver] : subscribers_) deliver(count);
}

void UpdaterCore::peers(PeerMap batch) {
  for (auto& [id, peer] : batch) {
    // The callback runs before the peer is moved into the table. Three new ids on an empty table
    // publish 1, 2 and 3; a known id is refreshed without a publish.
    if (callback_) callback_(id, peer);
    auto [it, inserted] = table_.insert_or_assign(id, std::move(peer));
    (void)it;
    if (inserted) publish(table_.size());
  }
}

void UpdaterCore::tick(TimePoint now) {
  if (table_.empty()) return;
  // Computed once, so removals during the loop do not change the limit for the remaining peers.
  const Duration age = expiry_age(cadence_, response_rate_, table_.size());
  for (auto it = table_.begin(); it != table_.end();) {
    const Duration elapsed = it->second.last_seen > now ? Duration(0) : Duration(now - it->second.last_seen);
    if (elapsed < age) {
      ++it;
      continue;
    }
    Peer notice;
    notice.last_seen = it->second.last_seen;
    if (callback_) callback_(it->first, notice);
    it = table_.erase(it);
  }
  publish(table_.size());
}

namespace {

asio::awaitable<void> tick_task(actor::ActorRef<Input> to, Duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(delay);
    auto wait = timer.async_wait(asio::use_awaitable);
    co_await std::move(wait);
    auto sent = to.try_send(Input{Tick{}});
    if (sent || sent.error() == actor::SendError::Closed) co_return;
    delay = std::chrono::milliseconds(10);
  }
}

}  // namespace

void schedule_tick(actor::ActorSystem& system, actor::ActorRef<Input> to, Duration delay) {
  system.spawn_task(tick_task(std::move(to), delay));
}

asio::awaitable<Status> run(std::shared_ptr<actor::ActorSystem> system, actor::Mailbox<Input> mailbox,
                            Duration cadence, float response_rate, PeerCallback callback, const Clock& clock) {
  UpdaterCore core(cadence, response_rate, std::move(callback));
  const Duration interval = tick_interval(cadence);
  schedule_tick(*system, mailbox.ref(actor::Lane::Control), interval);
  for (;;) {
    auto next = mailbox.recv();
    auto msg = co_await std::move(next);
    if (!msg) co_return Status{};
    if (auto* p = std::get_if<Peers>(&*msg)) {
      core.peers(std::move(p->peers));
    } else if (std::holds_alternative<Tick>(*msg)) {
      // The next tick is ordered only once the last has arrived, so ticks cannot pile up in the
      // mailbox.
      schedule_tick(*system, mailbox.ref(actor::Lane::Control), interval);
      core.tick(clock.now());
    } else {
      core.subscribe(std::move(std::get<Subscribe>(*msg)));
    }
  }
}

}  // namespace tarv::mdns::updater
