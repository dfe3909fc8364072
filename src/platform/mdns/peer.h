// What the discovery package knows of one peer, the clock it reads, and the package's
// logging (every line carries the module it comes from as `target`).
#pragma once

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace tarv::mdns {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// The monotonic clock; tests give a virtual one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};
const Clock& steady_clock();

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint now() const override { return now_; }
  void advance(Duration d) { now_ += d; }
  void set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

using SocketAddr = std::pair<asio::ip::address, std::uint16_t>;
using TxtMap = std::map<std::string, std::optional<std::string>>;

struct Peer {
  // Every IPv4 address before every IPv6 one, numerically, then by port; no duplicates.
  std::vector<SocketAddr> addrs;
  TimePoint last_seen{};
  TxtMap txt;
  // The notice of an expiry: no addresses and no attributes.
  bool is_expiry() const { return addrs.empty() && txt.empty(); }
};

using PeerMap = std::map<std::string, Peer>;
using PeerCallback = std::function<void(const std::string& peer_id, const Peer& peer)>;

// Sorts into the order of Peer and removes duplicates.
void normalize_addrs(std::vector<SocketAddr>& addrs);

namespace detail {
// One log line of the package: its module as `target`, then `op` and any further fields.
template <class... F>
void log(log::Level level, std::string_view target, std::string_view op, std::string_view message, F&&... fields) {
  log::emit(level, message, {log::Field("target", target), log::Field("op", op), std::forward<F>(fields)...});
}
}  // namespace detail

}  // namespace tarv::mdns
