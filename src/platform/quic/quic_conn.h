// One QUIC connection's protocol state: the only place that speaks ngtcp2 (its API moves
// between releases, so nothing else may include it). Not thread-safe: the endpoint drives
// every QuicConn from one strand. It keeps the bytes of each send stream until
// the peer acknowledged them, and tells its observer what happened while it was called.
#pragma once

#include <asio/ip/udp.hpp>
#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/quic/identity.h"
#include "platform/util/result.h"

namespace tarv::quic::detail {

using Nanos = std::uint64_t;  // steady clock
Nanos now_nanos();

struct UdpPath {
  asio::ip::udp::endpoint local;
  asio::ip::udp::endpoint remote;
};

// Called while the QuicConn is inside ngtcp2: an observer must not call back into the
// QuicConn then, except for consumed().
class ConnObserver {
 public:
  virtual ~ConnObserver() = default;
  // The handshake is over and, on both sides, the peer's key was checked.
  virtual void on_established() = 0;
  virtual void on_stream_opened(std::int64_t id) = 0;  // by the peer
  virtual void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) = 0;
  // The peer abandoned its sending side (reset), or asked us to stop sending: the library
  // tells the latter only as a refused write, without the peer's code, which arrives with
  // the stream's close.
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_stop_sending(std::int64_t id) = 0;
  // `code`: the first application error code either side sent on the stream, if any.
  virtual void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) = 0;
  // More streams may be opened, or queued bytes went out (writers may go on).
  virtual void on_send_room() = 0;
  virtual void on_new_cid(std::span<const std::uint8_t> cid) = 0;
};

struct ConnOptions {
  bool server = false;
  std::vector<std::string> alpns;  // a client offers exactly one
  gnutls_certificate_credentials_t credentials = nullptr;
  std::optional<EndpointId> expected_peer;  // a client's dial target
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{0};
  std::chrono::milliseconds handshake_timeout{10000};
  std::size_t max_udp_payload = 1452;  // every packet of the handshake, and after it unless below
  // The packets once the connection is established, when the path is known to carry more
  // (a peer on this machine's loopback); 0: max_udp_payload. Never more than the peer takes.
  std::size_t path_udp_payload = 0;
};

class QuicConn {
 public:
  static Result<std::unique_ptr<QuicConn>> client(const ConnOptions& options, const UdpPath& path,
                                                  ConnObserver& observer);
  // Made from a client's first Initial packet, which the caller then hands to read().
  static Result<std::unique_ptr<QuicConn>> server(const ConnOptions& options, const UdpPath& path,
                                                  std::span<const std::uint8_t> first_packet,
                                                  ConnObserver& observer);
  // The destination connection id of a packet whose ids are `short_cid_len` bytes long: a
  // view into the packet.
  static std::optional<std::span<const std::uint8_t>> destination_cid(std::span<const std::uint8_t> packet,
                                                                     std::size_t short_cid_len);
  static constexpr std::size_t kCidLength = 16;

  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  void read(const UdpPath& path, std::span<const std::uint8_t> packet);
  // Writes packets into `out` back to back, every one `segment` bytes long except maybe the
  // last (so they can leave as one GSO send); returns the bytes written, 0 when nothing is due.
  std::size_t write(std::span<std::uint8_t> out, std::size_t& segment);
  Nanos expiry() const;
  void handle_expiry();

  // Once set the connection is over: `terminal()` says why; a close packet may still be due.
  const std::optional<std::string>& terminal() const { return terminal_; }
  bool established() const { return established_; }
  void close(std::uint64_t app_code, std::string_view reason);

  const EndpointId& peer() const { return peer_; }
  const std::string& alpn() const { return alpn_; }
  // The protocol identifier TLS agreed, also before (or without) the handshake completing.
  std::string selected_alpn() const;
  const std::vector<std::vector<std::uint8_t>>& cids() const { return cids_; }
  std::size_t max_udp_payload() const { return options_.max_udp_payload; }
  // The largest packet sent now: the handshake's size until established, then the path's.
  std::size_t packet_limit() const;

  // Streams. open_stream gives none while the peer allows no more.
  std::optional<std::int64_t> open_stream(bool bidirectional);
  void send(std::int64_t id, std::vector<std::uint8_t> bytes);
  void send_fin(std::int64_t id);
  std::size_t unsent(std::int64_t id) const;  // queued bytes not yet handed to a packet
  void consumed(std::int64_t id, std::size_t bytes);  // the reader took them: widen windows
  void stop_reading(std::int64_t id, std::uint64_t code);
  void reset_stream(std::int64_t id, std::uint64_t code);

  // ngtcp2 callbacks land here.
  struct Callbacks;

 private:
  struct SendQueue {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t base = 0;     // stream offset of chunks.front()[0]
    std::uint64_t acked = 0;    // bytes acknowledged so far
    std::uint64_t queued = 0;   // bytes ever queued
    std::uint64_t sent = 0;     // bytes handed to packets
    bool fin_queued = false;
    bool fin_sent = false;
    bool blocked = false;       // by the stream's flow-control window
    bool in_ready = false;
  };

  QuicConn(const ConnOptions& options, ConnObserver& observer);
  Status start_tls(const UdpPath& path);
  void fail_with_close(int liberr, std::string why);
  void set_terminal(std::string why);
  bool on_handshake_done();
  int verify_peer(gnutls_session_t session);
  void acked(std::int64_t id, std::uint64_t bytes);
  void make_ready(std::int64_t id, SendQueue& q);
  std::size_t gather(SendQueue& q, void* vecs, std::size_t max_vecs) const;
  void advance(SendQueue& q, std::size_t bytes);
  void drop_send(std::int64_t id);
  SendQueue* find_send(std::int64_t id);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  ConnOptions options_;
  ConnObserver& observer_;
  std::optional<std::string> terminal_;
  std::vector<std::uint8_t> close_packet_;
  bool established_ = false;
  bool verified_ = false;
  bool stream_credit_ = false;  // the peer allowed more streams during the last read
  std::string verify_error_;
  EndpointId peer_;
  std::string alpn_;
  std::vector<std::vector<std::uint8_t>> cids_;
  std::unordered_map<std::int64_t, SendQueue> sends_;  // its elements stay put until erased
  // The queue found last: every packet of a burst, and every acknowledgement of one, mostly
  // names the same stream. Forgotten when a queue is erased (drop_send).
  std::int64_t last_send_id_ = -1;
  SendQueue* last_send_ = nullptr;
  std::deque<std::int64_t> ready_;
};

}  // namespace tarv::quic::detail
