// A QUIC peer-to-peer endpoint keyed by Ed25519 public keys. One UDP socket carries the
// connections this endpoint dials and those it accepts. TLS 1.3 proves each side's key: a
// dial names the key it expects and fails when the peer holds another; the accepting side
// learns the dialler's key. Each connection carries one of the protocol identifiers (ALPN)
// the endpoint was bound with, for routing. Direct UDP only: no relays, hole punching or
// NAT port mapping.
//
// Endpoint, Connection and the streams are handles; their operations are awaitables that may
// be awaited from any Asio executor and may be cancelled (e.g. by a time-out). The protocol
// itself runs on the endpoint's own network thread, or in a strand of a given executor; the
// socket's sends run on a thread of the endpoint's own beside it.
// Dropping the last Endpoint handle closes the endpoint; dropping the last handle of a
// connection (streams included) closes it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/quic/address_lookup.h"
#include "platform/quic/identity.h"
#include "platform/quic/udp.h"
#include "platform/util/result.h"

namespace tarv::quic {

namespace detail {
struct EndpointCore;
struct ConnCore;
struct ConnHandle;
struct SendHandle;
struct RecvHandle;
}  // namespace detail

// Two such datagrams leave in one segmented send (at most 65,507 bytes); measured on
// loopback, this moves a stream with less CPU than single 64 KiB datagrams or 16 KiB ones.
inline constexpr std::size_t kLoopbackUdpPayload = 32'000;

// A connection a peer dialled us with that ended before its handshake completed, so it
// never reached accept().
struct IncomingFailure {
  std::string alpn;  // the protocol identifier agreed; empty when none was
  std::string error;
};

struct EndpointConfig {
  EndpointConfig(SecretKey key, std::vector<std::string> protocols)
      : secret_key(std::move(key)), alpns(std::move(protocols)) {}

  SecretKey secret_key;
  std::vector<std::string> alpns;  // what peers may dial us with
  asio::ip::udp::endpoint bind_address{asio::ip::address_v4::any(), 0};
  std::shared_ptr<AddressLookup> address_lookup;  // none: an empty StaticAddressLookup
  std::chrono::milliseconds idle_timeout{30'000};  // a silent peer is given up after this
  std::chrono::milliseconds keep_alive{10'000};    // pings on a quiet connection; 0: none
  std::chrono::milliseconds handshake_timeout{10'000};
  std::size_t max_udp_payload = 1452;  // datagrams on network paths, and of every handshake
  // Datagrams of an established connection with a peer on this machine's loopback, which
  // carries 64 KiB packets: bulk data then takes some forty times fewer packets. A peer
  // that keeps smaller packets still gets what it takes. 0: max_udp_payload everywhere.
  std::size_t loopback_udp_payload = kLoopbackUdpPayload;
  // Off only to show that peers refuse a dialler that proves no key.
  bool present_certificate = true;
  // Run the protocol on this executor (serialised by a strand), which must outlive the
  // endpoint, instead of on a network thread of the endpoint's own. Sharing the callers'
  // executor saves a thread hand-off each way; a thread of its own keeps the protocol's
  // work off the callers' threads.
  std::optional<asio::any_io_executor> executor;
  // Told of each IncomingFailure, on the endpoint's strand (not while it closes).
  std::function<void(const IncomingFailure&)> on_incoming_failure;
  // The socket's system calls; none: the kernel's own. Tests put a kernel here that refuses
  // an offload.
  std::shared_ptr<UdpSystemCalls> udp_calls;
};

class SendStream {
 public:
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();  // finishes the stream unless it was finished or reset

  // Queues a copy of `bytes` (any size; callers keep to their own message limit) and
  // returns once little of it waits for the peer's flow control: this is the back-pressure.
  // Sent bytes are kept until the peer acknowledges them. A write, and finish(), may return
  // before the network thread took them, while little was written since the caller last
  // waited and no failure of the stream is known yet; one that arises meanwhile drops them
  // and is reported by the stream's next operation that waits.
  asio::awaitable<Status> write_all(std::span<const std::uint8_t> bytes);
  // The same, taking the bytes over instead of copying them.
  asio::awaitable<Status> write_all(std::vector<std::uint8_t> bytes);
  // Ends the stream after what was written.
  asio::awaitable<Status> finish();
  std::int64_t id() const;

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  explicit SendStream(std::unique_ptr<detail::SendHandle> h);
  std::unique_ptr<detail::SendHandle> h_;
};

class RecvStream {
 public:
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();  // tells the peer to stop sending unless the stream was read to its end

  // Exactly `n` bytes; an error when the stream ends or fails first.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact(std::size_t n);
  // The same, filling `buffer` (its content dropped), so that a caller reading many
  // messages reuses memory that is already mapped instead of fresh pages for each.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_exact_into(std::vector<std::uint8_t> buffer, std::size_t n);
  // Everything up to the end of the stream; an error when more than `limit` bytes arrive.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit);
  // Between 1 and `max` bytes as they arrive; empty at the end of the stream.
  asio::awaitable<Result<std::vector<std::uint8_t>>> read_some(std::size_t max);
  // Tells the peer to stop sending on this stream (STOP_SENDING with the application
  // `code`) and drops what arrived unread; reads fail from then on. The stream's sending
  // side, when it has one, is not touched. Does nothing once the stream ended or failed.
  void stop(std::uint64_t code);
  std::int64_t id() const;

 private:
  friend struct detail::ConnCore;
  friend class Connection;
  explicit RecvStream(std::unique_ptr<detail::RecvHandle> h);
  std::unique_ptr<detail::RecvHandle> h_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

class Connection {
 public:
  const EndpointId& remote_id() const;
  const std::string& alpn() const;

  // A stream opened here reaches the peer's accept with its first bytes.
  asio::awaitable<Result<BiStream>> open_bi();
  asio::awaitable<Result<SendStream>> open_uni();
  asio::awaitable<Result<BiStream>> accept_bi();
  asio::awaitable<Result<RecvStream>> accept_uni();

  // Closes with an application code and reason the peer sees; pending operations on both
  // sides fail. Later calls do nothing.
  void close(std::uint64_t code, std::string_view reason);

 private:
  friend struct detail::EndpointCore;
  explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnHandle> h_;
};

class Endpoint {
 public:
  // Binds the UDP socket and starts the protocol (on a thread of its own unless given an
  // executor).
  static Result<Endpoint> bind(EndpointConfig config);

  EndpointId id() const;
  asio::ip::udp::endpoint local_address() const;
  // This endpoint's id with the address it is bound to (loopback when bound to every
  // interface), for a peer's static lookup.
  EndpointAddr addr() const;
  AddressLookup& address_lookup() const;
  // What the UDP socket did so far, and which of its offloads it still uses.
  UdpStats udp_stats() const;

  // Dials `peer`, at the addresses the lookup knows, with one protocol identifier. Fails on
  // a refused or timed-out handshake, or when the peer proves another key.
  asio::awaitable<Result<Connection>> connect(const EndpointId& peer, std::string alpn);
  asio::awaitable<Result<Connection>> connect(EndpointAddr peer, std::string alpn);
  // The next connection whose handshake completed; none once the endpoint is closed.
  asio::awaitable<std::optional<Connection>> accept();

  // Closes every connection and the accept queue; the socket stays bound until the last
  // handle of the endpoint and of its connections is gone.
  void close();

 private:
  struct Owner;
  explicit Endpoint(std::shared_ptr<Owner> o) : owner_(std::move(o)) {}
  std::shared_ptr<Owner> owner_;
};

}  // namespace tarv::quic
