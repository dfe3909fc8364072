/*
 * Waits for datagrams on one socket in an endless loop, has handle_packet judge each one and
 * offers the result to the sender. The buffer is reused, so each datagram is judged before the
 * next receive overwrites it.
 */
#include "platform/mdns/receiver.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace tarv::mdns::receiver {

asio::awaitable<Status> run(UdpSocket socket, dns::Name service, actor::ActorRef<sender::MdnsMsg> to_sender) {
  std::vector<std::uint8_t> buffer(kMaxDatagram, 0);
  for (;;) {
    asio::ip::udp::endpoint from;
    std::error_code ec;
    auto receive = socket->async_receive_from(asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
    const std::size_t n = co_await std::move(receive);
    // These codes only mean that nothing can be read yet; other errors end the actor.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return fail("Could not receive from the socket");
    detail::log(log::Level::Trace, "mdns_beacon::receiver", "received",
                fmt::format("received {} bytes from {}:{}", n, from.address().to_string(), from.port()));
    auto msg = handle_packet(std::span<const std::uint8_t>(buffer.data(), n), service,
                             from.address().is_v4() ? Family::V4 : Family::V6);
    // The result of try_send is ignored, so a message the sender cannot take is lost and receiving
    // goes on.
    if (msg) (void)to_sender.try_send(std::move(*msg));
  }
}

}  // namespace tarv::mdns::receiver
