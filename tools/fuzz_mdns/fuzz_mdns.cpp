// libFuzzer entry for the mDNS receiver's judgement of one datagram, open to every host on
// the local network: any bytes, as if they came from an IPv4 and from an IPv6 source.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/mdns/receiver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarv::mdns;
  static const tarv::dns::Name service = *tarv::dns::Name::parse("_qpeers._udp.local.");
  const std::span<const std::uint8_t> datagram(data, size);
  (void)receiver::handle_packet(datagram, service, receiver::Family::V4);
  (void)receiver::handle_packet(datagram, service, receiver::Family::V6);
  return 0;
}
