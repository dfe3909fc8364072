#include "platform/mdns/peer.h"

#include <algorithm>

namespace tarv::mdns {

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

void normalize_addrs(std::vector<SocketAddr>& addrs) {
  // asio orders IPv4 before IPv6, then each family numerically.
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}


}  // namespace tarv::mdns
