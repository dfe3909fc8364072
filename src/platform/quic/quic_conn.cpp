/*
 * Runs one QUIC connection on ngtcp2, with GnuTLS doing the handshake and checking the peer's key.
 * Datagrams enter through read(), and the library's callbacks turn them into observer calls.
 * Outgoing bytes wait in a queue per stream in sends_; ready_ lists the streams with something to
 * send, write() packs them into datagrams, and acknowledgements free them. A failure or a close
 * sets terminal_ once and may leave a last packet in close_packet_ for write() to hand out. After
 * read() or handle_expiry() the caller should call write() and then take the new deadline from
 * expiry().
 */
#include "platform/quic/quic_conn.h"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/quic/tls.h"

namespace tarv::quic::detail {

Nanos now_nanos() {
  return static_cast<Nanos>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// A stream's window holds a whole 16 MiB message, so one response never waits for a
// window update; the connection's may grow to eight such streams in flight at once. The
// initial connection window bounds what a peer can make this side hold unread.
constexpr std::uint64_t kStreamWindow = 16u << 20;     // per stream, grown as it is read
constexpr std::uint64_t kConnectionWindow = 16u << 20;
constexpr std::uint64_t kMaxStreamWindow = 32u << 20;  // what auto-tuning may grow to
constexpr std::uint64_t kMaxConnectionWindow = 128u << 20;
// Applies to bidirectional and unidirectional streams separately. stream_close() gives the peer
// one back for each of its streams that ends, so this limits streams open at once, not the total.
constexpr std::uint64_t kMaxStreams = 128;
constexpr std::size_t kMaxBurst = 64;  // packets per write call

// len must not exceed NGTCP2_MAX_CIDLEN, the size of the array inside ngtcp2_cid.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

std::string liberr_text(int rv) { return ngtcp2_strerror(rv); }

// Turns the peer's close frame into text. Transport codes 0x100 to 0x1ff carry a TLS alert in
// their low byte: code 298 (0x12a) gives 298 - 256 = alert 42.
std::string describe_peer_close(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(conn, &ccerr);
  std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
  std::string text;
  // Tested first because application codes are a number space of their own: an application's 298
  // is not a TLS alert.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = "connection closed by peer (code " + std::to_string(ccerr.error_code) + ")";
  } else if (ccerr.error_code >= 0x100 && ccerr.error_code < 0x200) {
    const auto alert = static_cast<gnutls_alert_description_t>(ccerr.error_code - 0x100);
    const char* name = gnutls_alert_get_name(alert);
    text = "peer refused the TLS handshake (alert " + std::to_string(ccerr.error_code - 0x100) +
           (name ? std::string(": ") + name : std::string()) + ")";
  } else if (ccerr.error_code == 0) {
    text = "connection closed by peer";
  } else {
    text = "connection closed by peer (transport error " + std::to_string(ccerr.error_code) + ")";
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

// Holds the library's types so that the header needs no ngtcp2 include. The TLS session keeps the
// address of ref, so an Impl must stay where it was allocated.
struct QuicConn::Impl {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage ps{};
  QuicConn* owner = nullptr;

  ~Impl() {
    // The connection goes first because it still holds the session as its native TLS handle.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }
};

// Plain functions for the C library, nested in QuicConn so that they reach its private members.
// The user_data they get is the QuicConn that client() or server() passed when creating the
// connection.
struct QuicConn::Callbacks {
  static QuicConn& self(void* user_data) { return *static_cast<QuicConn*>(user_data); }

  // The TLS glue knows only the session, whose pointer leads to ref; ref leads to the QuicConn and
  // so to the connection.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<QuicConn*>(ref->user_data)->impl_->conn;
  }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

  // The library asks for a further id that the peer may use to address this side. It is kept in
  // cids_ and announced at once, as packets may carry it from then on. The ids made in client()
  // and server() go into cids_ without this announcement.
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* user_data) {
    *cid = random_cid(len);
    randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    auto& c = self(user_data);
    c.cids_.emplace_back(cid->data, cid->data + cid->datalen);
    c.observer_.on_new_cid({cid->data, cid->datalen});
    return 0;
  }

  // On a server, completion already means that the client's last handshake message, and with it
  // the certificate, was processed. A refusal makes the library's read call fail, and read() then
  // reports verify_error_.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    if (!c.options_.server) return 0;
    return c.on_handshake_done() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  // A client counts as connected only once the server confirmed, that is after the server
  // had checked the client's certificate.
  static int handshake_confirmed(ngtcp2_conn*, void* user_data) {
    auto& c = self(user_data);
    if (c.options_.server) return 0;
    return c.on_handshake_done() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    // The data belongs to the library and is valid only during this call. No flow-control credit
    // is returned here: the windows widen only when the reader calls consumed().
    self(user_data).observer_.on_stream_data(id, {data, len}, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user_data, void*) {
    self(user_data).acked(id, len);
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto& c = self(user_data);
    // Bit 2 of a stream id marks a unidirectional stream: 5 (binary 101) is bidirectional, 7
    // (binary 111) is not. The peer's unidirectional streams have no sending half here, so they
    // get no queue.
    if ((id & 2) == 0) c.sends_[id];  // our half of the peer's bidirectional stream
    c.observer_.on_stream_opened(id);
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* user_data, void*) {
    auto& c = self(user_data);
    // The queue is gone before the observer hears of the close, so a later send() on this id is
    // ignored.
    c.drop_send(id);
    // Without this the peer could open no more streams once it had used up kMaxStreams of a kind.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (id & 2)
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
      else
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
    // The flag decides, not the value, because 0 is a valid application code.
    c.observer_.on_stream_closed(id, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                                         ? std::optional<std::uint64_t>(code)
                                         : std::nullopt);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
    self(user_data).observer_.on_stream_reset(id, code);
    return 0;
  }

  // Called when this side stops reading a stream; its sending side goes on.
  static int stop_sending(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) { return 0; }

  static int extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    auto& c = self(user_data);
    auto it = c.sends_.find(id);
    if (it != c.sends_.end() && it->second.blocked) {
      // The flag must be cleared first, since make_ready() refuses a blocked queue.
      it->second.blocked = false;
      c.make_ready(id, it->second);
    }
    return 0;
  }

  // Told after the packet was read: the observer may open streams then.
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    self(user_data).stream_credit_ = true;
    return 0;
  }

  // GnuTLS calls this during the handshake with nothing but the session; a nonzero result aborts
  // the handshake.
  static int verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<QuicConn*>(ref->user_data)->verify_peer(session);
  }
};

QuicConn::QuicConn(const ConnOptions& options, ConnObserver& observer)
    : impl_(std::make_unique<Impl>()), options_(options), observer_(observer) {
  impl_->owner = this;
  impl_->ref.get_conn = &Callbacks::get_conn;
  impl_->ref.user_data = this;
}

QuicConn::~QuicConn() = default;

namespace {

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // The two roles start differently: a server derives its first keys from the client's Initial
  // packet, while a client sends that packet and may be answered with a Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = QuicConn::Callbacks::rand;
  cb.get_new_connection_id = QuicConn::Callbacks::new_cid;
  cb.handshake_completed = QuicConn::Callbacks::handshake_completed;
  cb.handshake_confirmed = QuicConn::Callbacks::handshake_confirmed;
  cb.recv_stream_data = QuicConn::Callbacks::recv_stream_data;
  cb.acked_stream_data_offset = QuicConn::Callbacks::acked;
  cb.stream_open = QuicConn::Callbacks::stream_open;
  cb.stream_close = QuicConn::Callbacks::stream_close;
  cb.stream_reset = QuicConn::Callbacks::stream_reset;
  cb.stream_stop_sending = QuicConn::Callbacks::stop_sending;
  cb.extend_max_stream_data = QuicConn::Callbacks::extend_stream_data;
  cb.extend_max_local_streams_bidi = QuicConn::Callbacks::extend_streams;
  cb.extend_max_local_streams_uni = QuicConn::Callbacks::extend_streams;
  return cb;
}

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const ConnOptions& o) {
  ngtcp2_settings_default(&s);
  // Must come from the same clock as the times passed to later library calls, which is why they
  // all use now_nanos().
  s.initial_ts = now_nanos();
  // The library may size packets up to the larger of the two; write() hands it buffers no
  // longer than the size allowed at the time (see packet_limit).
  s.max_tx_udp_payload_size = std::max(o.max_udp_payload, o.path_udp_payload);
  // Without this the library would keep to its own conservative packet size until path MTU
  // discovery raised it.
  s.no_tx_udp_payload_size_shaping = 1;
  // The options are in milliseconds and the library counts nanoseconds: 10000 ms becomes
  // 10,000,000,000.
  s.handshake_timeout = static_cast<ngtcp2_duration>(o.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  s.max_window = kMaxConnectionWindow;
  s.max_stream_window = kMaxStreamWindow;
  s.initial_rtt = 10 * NGTCP2_MILLISECONDS;  // peers are near: direct UDP only
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  p.initial_max_stream_data_uni = kStreamWindow;
  p.initial_max_data = kConnectionWindow;
  p.initial_max_streams_bidi = kMaxStreams;
  p.initial_max_streams_uni = kMaxStreams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(o.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
}

// The storage copies both addresses, so path need not outlive the call. The casts only satisfy the
// library's non-const parameters.
void init_path(ngtcp2_path_storage& ps, const UdpPath& path) {
  ngtcp2_path_storage_init(&ps, const_cast<sockaddr*>(path.local.data()), path.local.size(),
                           const_cast<sockaddr*>(path.remote.data()), path.remote.size(), nullptr);
}

}  // namespace

// Needs impl_->conn to exist already, because the finished session is attached to it at the end.
Status QuicConn::start_tls(const UdpPath&) {
  // A reference into impl_, so a session left half prepared by an early return is still released
  // by ~Impl().
  auto& s = impl_->session;
  int rv = gnutls_init(&s, options_.server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT);
  if (rv < 0) return fail(std::string("TLS session: ") + gnutls_strerror(rv));
  rv = gnutls_priority_set_direct(s, kTlsPriorities, nullptr);
  // GnuTLS keeps only the pointer, so the credentials must outlive this session.
  if (rv == 0) rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, options_.credentials);
  if (rv < 0) return fail(std::string("TLS session: ") + gnutls_strerror(rv));
  const int configured = options_.server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                         : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (configured != 0) return fail("TLS session: cannot prepare it for QUIC");
  gnutls_session_set_ptr(s, &impl_->ref);
  gnutls_session_set_verify_function(s, &Callbacks::verify);
  // A server does not ask for a client certificate by default; without this line a client would
  // have no key for verify_peer() to check.
  if (options_.server) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  std::vector<gnutls_datum_t> protos;
  for (auto& a : options_.alpns)
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  // Having no protocol in common is made an error of the handshake itself; on_handshake_done()
  // still checks the outcome against the offered list.
  rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
  if (rv < 0) return fail(std::string("TLS session: ") + gnutls_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(impl_->conn, s);
  return {};
}

Result<std::unique_ptr<QuicConn>> QuicConn::client(const ConnOptions& options, const UdpPath& path,
                                                   ConnObserver& observer) {
  // make_unique cannot reach the private constructor. The options are copied, but the observer is
  // held by reference and must outlive the connection.
  std::unique_ptr<QuicConn> c(new QuicConn(options, observer));
  init_path(c->impl_->ps, path);
  const auto cb = make_callbacks(false);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, options);
  // A placeholder address for the server until it answers with an id of its own. It never
  // addresses this side, so only scid goes into cids_.
  const ngtcp2_cid dcid = random_cid(18);
  const ngtcp2_cid scid = random_cid(kCidLength);
  int rv = ngtcp2_conn_client_new(&c->impl_->conn, &dcid, &scid, &c->impl_->ps.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, c.get());
  if (rv != 0) return fail("cannot start a QUIC connection: " + liberr_text(rv));
  c->cids_.emplace_back(scid.data, scid.data + scid.datalen);
  if (auto tls = c->start_tls(path); !tls) return std::unexpected(tls.error());
  if (options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->impl_->conn,
                                       static_cast<ngtcp2_duration>(options.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return c;
}

Result<std::unique_ptr<QuicConn>> QuicConn::server(const ConnOptions& options, const UdpPath& path,
                                                   std::span<const std::uint8_t> first_packet,
                                                   ConnObserver& observer) {
  ngtcp2_pkt_hd hd;
  // Only inspects the packet, so a stray datagram is turned away before any connection state is
  // allocated.
  if (ngtcp2_accept(&hd, first_packet.data(), first_packet.size()) != 0)
    return fail("not a packet that starts a connection");
  std::unique_ptr<QuicConn> c(new QuicConn(options, observer));
  init_path(c->impl_->ps, path);
  const auto cb = make_callbacks(true);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, options);
  // The server has to echo the id the client first used; the client compares it and fails the
  // handshake on a mismatch.
  params.original_dcid = hd.dcid;
  const ngtcp2_cid scid = random_cid(kCidLength);
  int rv = ngtcp2_conn_server_new(&c->impl_->conn, &hd.scid, &scid, &c->impl_->ps.path, hd.version, &cb, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return fail("cannot accept a QUIC connection: " + liberr_text(rv));
  c->cids_.emplace_back(scid.data, scid.data + scid.datalen);
  // The client goes on using the id it invented until it has seen scid, so its early packets must
  // be matched by this one too.
  c->cids_.emplace_back(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  if (auto tls = c->start_tls(path); !tls) return std::unexpected(tls.error());
  if (options.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(c->impl_->conn,
                                       static_cast<ngtcp2_duration>(options.keep_alive.count()) * NGTCP2_MILLISECONDS);
  return c;
}

// Long headers state the length of their ids but short ones do not, hence short_cid_len. Returns
// nothing when the header cannot be decoded or the library does not support its version.
std::optional<std::span<const std::uint8_t>> QuicConn::destination_cid(std::span<const std::uint8_t> packet,
                                                                      std::size_t short_cid_len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), short_cid_len) != 0) return std::nullopt;
  return std::span<const std::uint8_t>(vc.dcid, vc.dcidlen);
}

// Runs inside the handshake, where only an int can be returned, so the reason is left in
// verify_error_ for read() to report. peer_ has no meaning until verified_ is set.
int QuicConn::verify_peer(gnutls_session_t session) {
  auto id = peer_endpoint_id(session);
  if (!id) {
    verify_error_ = id.error();
    return -1;
  }
  // With no expected peer, as when accepting, any peer whose certificate yields an endpoint id
  // passes; the caller can then look at peer().
  if (options_.expected_peer && *id != *options_.expected_peer) {
    verify_error_ = "the peer is " + id->to_string() + ", not the endpoint dialled (" +
                    options_.expected_peer->to_string() + ")";
    return -1;
  }
  peer_ = *id;
  verified_ = true;
  return 0;
}

std::string QuicConn::selected_alpn() const {
  // alpn_ is filled only by on_handshake_done(); before that the answer comes from the TLS
  // session, and is empty while nothing is agreed.
  if (!alpn_.empty()) return alpn_;
  gnutls_datum_t selected{nullptr, 0};
  if (impl_->session == nullptr || gnutls_alpn_get_selected_protocol(impl_->session, &selected) != 0 ||
      selected.data == nullptr)
    return {};
  return std::string(reinterpret_cast<const char*>(selected.data), selected.size);
}

// Runs inside an ngtcp2 callback, so a refusal is reported back through read().
bool QuicConn::on_handshake_done() {
  if (established_ || terminal_) return true;
  if (!verified_) {
    verify_error_ = "the peer did not prove an endpoint key";
    return false;
  }
  gnutls_datum_t selected{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(impl_->session, &selected) == 0)
    alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
  if (alpn_.empty() || std::find(options_.alpns.begin(), options_.alpns.end(), alpn_) == options_.alpns.end()) {
    verify_error_ = "no protocol identifier was agreed";
    return false;
  }
  // Set before the observer is told, so established() already holds then and packet_limit() may
  // switch to the path's size.
  established_ = true;
  observer_.on_established();
  return true;
}

void QuicConn::set_terminal(std::string why) {
  // The first reason wins; later failures are often only consequences of it.
  if (!terminal_) terminal_ = std::move(why);
}

// Ends the connection from this side. The close packet is built now, while the library can still
// write it, and waits in close_packet_ because write() sends it even after terminal_ is set.
void QuicConn::fail_with_close(int liberr, std::string why) {
  if (terminal_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  const std::uint8_t alert = ngtcp2_conn_get_tls_alert(impl_->conn);
  // Sending the alert itself tells the peer why TLS failed: alert 42 travels as transport code
  // 298, which describe_peer_close() maps back.
  if (liberr == NGTCP2_ERR_CRYPTO && alert != 0)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  close_packet_.resize(options_.max_udp_payload);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(impl_->conn, &impl_->ps.path, &pi, close_packet_.data(),
                                                     close_packet_.size(), &ccerr, now_nanos());
  // Zero or an error leaves the buffer empty, which write() takes as no close packet due.
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  set_terminal(std::move(why));
}

// Like fail_with_close(), but with the application's own code and reason. Calling it on a
// connection that is already over does nothing.
void QuicConn::close(std::uint64_t app_code, std::string_view reason) {
  if (terminal_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_packet_.resize(options_.max_udp_payload);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(impl_->conn, &impl_->ps.path, &pi, close_packet_.data(),
                                                     close_packet_.size(), &ccerr, now_nanos());
  close_packet_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string why = "connection closed locally (code " + std::to_string(app_code) + ")";
  if (!reason.empty()) why += ": " + std::string(reason);
  set_terminal(std::move(why));
}

void QuicConn::read(const UdpPath& path, std::span<const std::uint8_t> packet) {
  if (terminal_) return;
  ngtcp2_path_storage ps;
  init_path(ps, path);
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(impl_->conn, &ps.path, &pi, packet.data(), packet.size(), now_nanos());
  // The flag is cleared even when the read failed, so old credit is not announced later. The call
  // is made here, outside the library, so the observer may open streams from it.
  if (std::exchange(stream_credit_, false) && rv == 0) observer_.on_send_room();
  if (rv == 0 || terminal_) return;
  switch (rv) {
    // The peer has closed and this side may send nothing more, so no close packet is made.
    case NGTCP2_ERR_DRAINING:
      set_terminal(describe_peer_close(impl_->conn));
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_terminal("connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO:
      fail_with_close(rv, "TLS handshake failed: " +
                              (verify_error_.empty() ? std::string(gnutls_alert_get_name(
                                                           static_cast<gnutls_alert_description_t>(
                                                               ngtcp2_conn_get_tls_alert(impl_->conn))))
                                                     : verify_error_));
      return;
    default:
      // A refusal in a callback arrives as a generic callback failure; verify_error_ holds the
      // real reason when there is one.
      fail_with_close(rv, "QUIC protocol error: " + (verify_error_.empty() ? liberr_text(rv) : verify_error_));
  }
}

// An absolute time on the clock of now_nanos(), not a delay; UINT64_MAX means that no timer is
// set.
Nanos QuicConn::expiry() const { return ngtcp2_conn_get_expiry(impl_->conn); }

// Besides timeouts this handles loss detection and delayed acknowledgements, which only mark
// packets as due; a write() must follow to send them.
void QuicConn::handle_expiry() {
  if (terminal_) return;
  const int rv = ngtcp2_conn_handle_expiry(impl_->conn, now_nanos());
  if (rv == 0) return;
  // Both timeouts end the connection silently, without a close packet.
  if (rv == NGTCP2_ERR_IDLE_CLOSE)
    set_terminal("connection timed out: no word from the peer");
  else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    set_terminal("the handshake timed out");
  else
    fail_with_close(rv, "QUIC protocol error: " + liberr_text(rv));
}

std::optional<std::int64_t> QuicConn::open_stream(bool bidirectional) {
  if (terminal_) return std::nullopt;
  std::int64_t id = -1;
  const int rv = bidirectional ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                               : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv != 0) return std::nullopt;
  // Creates the empty queue; send() and send_fin() ignore ids that have none.
  sends_[id];
  return id;
}

// Puts a stream into ready_ if it has work and is not there yet; in_ready keeps an id from being
// listed twice. With 10 bytes queued and 10 sent, the stream is still ready while a queued FIN is
// unsent.
void QuicConn::make_ready(std::int64_t id, SendQueue& q) {
  if (q.in_ready || q.blocked) return;
  if (q.sent == q.queued && (!q.fin_queued || q.fin_sent)) return;
  q.in_ready = true;
  ready_.push_back(id);
}

// Takes over the buffer without copying its contents. The library keeps pointers into it for
// retransmission, so the bytes must stay at the same address until acked() drops the chunk.
void QuicConn::send(std::int64_t id, std::vector<std::uint8_t> bytes) {
  auto it = sends_.find(id);
  if (it == sends_.end() || bytes.empty()) return;
  auto& q = it->second;
  q.queued += bytes.size();
  q.chunks.push_back(std::move(bytes));
  make_ready(id, q);
}

void QuicConn::send_fin(std::int64_t id) {
  auto it = sends_.find(id);
  if (it == sends_.end()) return;
  it->second.fin_queued = true;
  make_ready(id, it->second);
}

// Counts bytes not yet packed, not bytes unacknowledged; an unknown stream gives 0.
std::size_t QuicConn::unsent(std::int64_t id) const {
  auto it = sends_.find(id);
  return it == sends_.end() ? 0 : static_cast<std::size_t>(it->second.queued - it->second.sent);
}

void QuicConn::consumed(std::int64_t id, std::size_t bytes) {
  if (terminal_ || bytes == 0) return;
  ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, bytes);
  // The connection's window counts the bytes of all streams together, so widening only the
  // stream's would stall the whole connection in the end.
  ngtcp2_conn_extend_max_offset(impl_->conn, bytes);
}

void QuicConn::stop_reading(std::int64_t id, std::uint64_t code) {
  if (!terminal_) ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
}

// Abandons only the sending half, along with whatever is still queued; data from the peer keeps
// arriving.
void QuicConn::reset_stream(std::int64_t id, std::uint64_t code) {
  if (terminal_) return;
  drop_send(id);
  ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
}

// The library reports acknowledged ranges in stream order without gaps, so adding up lengths is
// enough. A chunk is freed only when wholly acknowledged: with chunks of 100 and 50 bytes and 120
// acknowledged, the first goes and base becomes 100, while the second stays because 150 > 120.
void QuicConn::acked(std::int64_t id, std::uint64_t bytes) {
  SendQueue* found = find_send(id);
  if (found == nullptr) return;
  auto& q = *found;
  q.acked += bytes;
  while (!q.chunks.empty() && q.base + q.chunks.front().size() <= q.acked) {
    q.base += q.chunks.front().size();
    q.chunks.pop_front();
  }
}

// Lists the unsent bytes without copying them. With chunks of 100 and 50 bytes, base 0 and sent
// 120, the first chunk is passed over and the second gives 30 bytes starting at its byte 20. The
// void pointer keeps ngtcp2_vec out of the header.
std::size_t QuicConn::gather(SendQueue& q, void* out, std::size_t max_vecs) const {
  auto* vecs = static_cast<ngtcp2_vec*>(out);
  std::size_t n = 0;
  std::uint64_t offset = q.base;
  for (auto& chunk : q.chunks) {
    if (n == max_vecs) break;
    const std::uint64_t end = offset + chunk.size();
    if (end > q.sent) {
      const std::size_t skip = q.sent > offset ? static_cast<std::size_t>(q.sent - offset) : 0;
      vecs[n].base = chunk.data() + skip;
      vecs[n].len = chunk.size() - skip;
      ++n;
    }
    offset = end;
  }
  return n;
}

void QuicConn::advance(SendQueue& q, std::size_t bytes) { q.sent += bytes; }

void QuicConn::drop_send(std::int64_t id) {
  // Forgets the remembered queue whichever id was erased, so last_send_ cannot be left pointing at
  // a destroyed element. The id may remain in ready_, where write() skips it.
  if (sends_.erase(id) > 0) last_send_ = nullptr;
}

QuicConn::SendQueue* QuicConn::find_send(std::int64_t id) {
  if (last_send_ != nullptr && last_send_id_ == id) return last_send_;
  auto it = sends_.find(id);
  if (it == sends_.end()) return nullptr;
  last_send_id_ = id;
  last_send_ = &it->second;
  return last_send_;
}

std::size_t QuicConn::packet_limit() const {
  if (established_ && options_.path_udp_payload > 0) return options_.path_udp_payload;
  return options_.max_udp_payload;
}

// Fills out with a burst of packets, taking the ready streams in turn. A due close packet goes
// first and alone, even though terminal_ is already set by then.
std::size_t QuicConn::write(std::span<std::uint8_t> out, std::size_t& segment) {
  segment = 0;
  if (!close_packet_.empty()) {
    const std::size_t n = std::min(out.size(), close_packet_.size());
    std::memcpy(out.data(), close_packet_.data(), n);
    close_packet_.clear();
    segment = n;
    return n;
  }
  if (terminal_) return 0;
  auto* conn = impl_->conn;
  const Nanos now = now_nanos();
  const std::size_t packet_max =
      std::min({ngtcp2_conn_get_path_max_tx_udp_payload_size(conn), out.size(), packet_limit()});
  const std::size_t quantum = std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn) / packet_max);
  // For example, 65536 bytes of room and packets of 1452 give 45, and a send quantum of 14520
  // gives 10, so the burst is 10 packets. Dividing the room by packet_max also keeps the last
  // packet inside out.
  const std::size_t max_packets = std::min({kMaxBurst, out.size() / packet_max, quantum});
  std::size_t total = 0;
  bool progressed = false;
  ngtcp2_pkt_info pi{};
  ngtcp2_vec vecs[16];

  for (std::size_t packets = 0; packets < std::max<std::size_t>(1, max_packets); ++packets) {
    std::uint8_t* dest = out.data() + total;
    ngtcp2_ssize nwrite = 0;
    bool complete = false;
    // The count is fixed beforehand because make_ready() appends to the same list; each listed
    // stream is tried once per packet, and those with more to send go to the back.
    for (std::size_t tries = ready_.size(); tries > 0 && !complete; --tries) {
      const std::int64_t id = ready_.front();
      ready_.pop_front();
      SendQueue* found = find_send(id);
      if (found == nullptr) continue;
      auto& q = *found;
      // Cleared as the id leaves the list; otherwise make_ready() below would not put it back.
      q.in_ready = false;
      const std::size_t nv = gather(q, vecs, std::size(vecs));
      std::uint64_t offered = 0;
      for (std::size_t i = 0; i < nv; ++i) offered += vecs[i].len;
      // The FIN may go along only if this offer reaches the end of the queue. With 20 unsent
      // chunks only 16 fit in vecs, so it waits for a later round.
      const bool fin = q.fin_queued && !q.fin_sent && q.sent + offered == q.queued;
      // MORE lets the library keep a packet open that still has room, so that data of several
      // streams can share it.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
      // Stays -1 when no stream frame was written, whereas 0 means that a frame without data, such
      // as a bare FIN, went in.
      ngtcp2_ssize accepted = -1;
      nwrite = ngtcp2_conn_writev_stream(conn, &impl_->ps.path, &pi, dest, packet_max, &accepted, flags, id, vecs, nv,
                                         now);
      if (accepted >= 0) {
        advance(q, static_cast<std::size_t>(accepted));
        progressed = progressed || accepted > 0;
        // If only part of the offer was accepted, the FIN was not written and must be offered
        // again.
        if (fin && q.sent == q.queued) q.fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Left out of ready_ until extend_stream_data() reports a wider window.
        q.blocked = true;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The library no longer accepts data for this stream. Erasing the queue invalidates q, so
        // the loop must go on without reaching make_ready().
        drop_send(id);
        observer_.on_stop_sending(id);
        continue;
      }
      make_ready(id, q);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite < 0) {
        fail_with_close(static_cast<int>(nwrite), "QUIC protocol error: " + liberr_text(static_cast<int>(nwrite)));
        // Packets already finished in out are still returned; the close packet follows on the next
        // write().
        return total;
      }
      complete = true;
    }
    // Finishes a packet left open by MORE, and also sends what belongs to no stream, such as
    // acknowledgements and handshake data. Stream id -1 means no stream.
    if (!complete) {
      nwrite = ngtcp2_conn_writev_stream(conn, &impl_->ps.path, &pi, dest, packet_max, nullptr,
                                         NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now);
      if (nwrite < 0) {
        fail_with_close(static_cast<int>(nwrite), "QUIC protocol error: " + liberr_text(static_cast<int>(nwrite)));
        return total;
      }
    }
    // Nothing is due, or congestion control or pacing allows no more for now.
    if (nwrite == 0) break;
    total += static_cast<std::size_t>(nwrite);
    if (packets == 0) segment = static_cast<std::size_t>(nwrite);
    // A short packet ends the batch: every one before the last must be `segment` long.
    if (static_cast<std::size_t>(nwrite) < segment || static_cast<std::size_t>(nwrite) < packet_max) break;
  }
  // Tells the pacer once for the whole burst, so that expiry() gives the time the next one may
  // leave.
  if (total > 0) ngtcp2_conn_update_pkt_tx_time(conn, now);
  // Told once, after the burst, when the library is no longer running, so writers can refill their
  // queues from here.
  if (progressed) observer_.on_send_room();
  return total;
}

}  // namespace tarv::quic::detail
