// The receiver: one actor per socket. Every datagram is judged against the service name:
// a question for the service becomes a query notice for the sender, anything else a batch
// of the peers it announced (possibly none).
#pragma once

#include <asio/awaitable.hpp>

#include <span>

#include "platform/actor/actor.h"
#include "platform/dns/message.h"
#include "platform/mdns/sender.h"
#include "platform/mdns/socket.h"

namespace tarv::mdns::receiver {

enum class Family { V4, V6 };

// Nothing, QueryV4, QueryV6 or Response. Needs only its arguments, the clock and the log.
std::optional<sender::MdnsMsg> handle_packet(std::span<const std::uint8_t> datagram, const dns::Name& service,
                                             Family source, const Clock& clock = steady_clock());

// The actor's body: ends only when receiving fails, with "Could not receive from the socket".
asio::awaitable<Status> run(UdpSocket socket, dns::Name service, actor::ActorRef<sender::MdnsMsg> to_sender);

}  // namespace tarv::mdns::receiver
