#include "platform/quic/endpoint.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/async/runtime.h"
#include "platform/quic/quic_conn.h"
#include "platform/quic/tls.h"
#include "platform/quic/udp.h"
#include "platform/quic/udp_sender.h"

namespace tarv::quic {
namespace detail {
namespace {

constexpr std::size_t kWriteLowWater = 1u << 20;  // a write returns once this little is unsent
constexpr int kBurstsPerFlush = 8;                 // then reading gets a turn
constexpr std::size_t kReadCallsPerWakeup = 64;   // of up to UdpSocket::kReceiveBatch datagram runs each
constexpr std::size_t kRunsPerHandOff = 4;        // datagram runs in a buffer for the sending thread
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kReserveLimit = 16u << 20;  // what an exact read sets aside up front
// Writes, and the end of a stream, are handed to the strand without the caller waiting for
// it while the bytes so handed over since the caller last waited stay within
// kWriteLowWater: a request, or a response's header and body, would otherwise cost the
// caller a trip to the network thread and back for each part. At most twice kWriteLowWater
// is unsent when a write returns, so the back-pressure of write_all still holds.
// A stream is handed to its acceptor with up to kReadAhead of its first bytes read ahead,
// and an exact read of at most kAheadFor bytes (a length, a status) takes up to kReadAhead
// more of what already arrived, for the reads that follow to find without the strand.
constexpr std::size_t kAheadFor = 64;
constexpr std::size_t kReadAhead = 16u << 10;
// Emptied stream buffers a connection keeps for its next streams, and the largest kept.
constexpr std::size_t kSpareBuffers = 4;
constexpr std::size_t kSpareBufferLimit = 4u << 20;

// A run of `length` bytes at `offset` of a send buffer, to the peer at `to`, cut into
// datagrams of `segment` bytes.
UdpSocket::Run run_to(const asio::ip::udp::endpoint& to, std::size_t offset, std::size_t length, std::size_t segment) {
  UdpSocket::Run run{};
  std::memcpy(&run.to, to.data(), to.size());
  run.to_length = static_cast<socklen_t>(to.size());
  run.offset = offset;
  run.length = length;
  run.segment = segment;
  return run;
}

// A caller parked until the endpoint's strand completes its operation. Touched only in
// the strand, except for its handler: completing it resumes the caller on the caller's own
// executor, and the caller's context may drop it first (see async::park_caller). The
// lock keeps the two apart, so a post or a destruction of the handler happens only while that
// context is still whole.
template <class T>
class Pending final : public async::ParkedCaller {
 public:
  using Resume = std::move_only_function<void(T)>;
  explicit Pending(Resume resume) : resume_(std::move(resume)) {}
  ~Pending() override {
    std::lock_guard lock(mu_);
    resume_ = nullptr;
  }
  bool done() const { return done_; }
  void complete(T value) {
    if (done_) return;
    done_ = true;
    std::lock_guard lock(mu_);
    if (!resume_) return;  // the caller's context is gone: nobody to resume
    auto resume = std::move(resume_);
    resume_ = nullptr;
    resume(std::move(value));
  }
  void drop() override {
    std::lock_guard lock(mu_);
    resume_ = nullptr;
  }
  std::function<void()> on_cancel;  // undoes the operation when the caller gave up

 private:
  std::mutex mu_;
  Resume resume_;
  bool done_ = false;
};

template <class T>
using PendingPtr = std::shared_ptr<Pending<T>>;

template <class T>
struct Abandoned;
template <class T>
struct Abandoned<std::expected<T, std::string>> {
  static std::expected<T, std::string> value() { return std::unexpected<std::string>("operation cancelled"); }
};
template <class T>
struct Abandoned<std::optional<T>> {
  static std::optional<T> value() { return std::nullopt; }
};

template <class T>
void fail_all(std::deque<PendingPtr<T>>& waiters, const std::string& why) {
  auto all = std::move(waiters);
  waiters.clear();
  for (auto& w : all) w->complete(std::unexpected(why));
}

}  // namespace

struct StreamCore {
  explicit StreamCore(std::int64_t stream_id) : id(stream_id) {}
  std::int64_t id;

  std::vector<std::uint8_t> buf;  // received, unread from `pos`
  std::size_t pos = 0;
  bool fin = false;
  bool ended = false;      // read to its end
  bool abandoned = false;  // its reader is gone
  std::optional<std::string> recv_error;
  struct Reader {
    enum class Mode { Exact, ToEnd, Some } mode;
    std::size_t n;
    std::vector<std::uint8_t> out;
    PendingPtr<Result<std::vector<std::uint8_t>>> pending;
  };
  std::optional<Reader> reader;

  bool finished = false;
  std::optional<std::string> send_error;
  // A peer's stop-sending carries no code; the stream's close tells it, and adds it to the
  // words of a failure that is still the peer's stop.
  bool send_stopped_by_peer = false;
  PendingPtr<Status> writer;
  // Set once sending can only fail: the callers' quick writes look at it without the strand.
  std::atomic<bool> send_failed{false};

  // Read ahead for the reader: filled by the strand only while a read is parked, and
  // taken by the reading side only between its reads (its parked read's completion
  // orders the two), so that it needs no lock.
  std::vector<std::uint8_t> ahead;
  std::size_t ahead_pos = 0;

  std::size_t unread() const { return buf.size() - pos; }
  void fail_send(std::string why, bool stopped_by_peer = false) {
    if (!send_error) {
      send_error = std::move(why);
      send_stopped_by_peer = stopped_by_peer;
    }
    send_failed.store(true, std::memory_order_release);
  }
};

struct ConnCore;

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(EndpointConfig cfg)
      : own_io(cfg.executor ? nullptr : std::make_shared<asio::io_context>(1)),
        strand(asio::make_strand(cfg.executor ? *cfg.executor : asio::any_io_executor(own_io->get_executor()))),
        config(std::move(cfg)),
        id(config.secret_key.public_key()),
        socket(strand),
        udp(config.udp_calls),
        timer(strand) {}
  ~EndpointCore();

  Status start();
  ConnOptions options(bool server, const asio::ip::udp::endpoint& remote) const;

  // In the strand only, from here on.
  void receive();
  void on_readable();
  void dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet);
  void mark_dirty(ConnCore& conn);
  void settle();
  void settle_soon();  // after what is already queued on the strand
  void flush();
  // Room for the next run of packets; none while the sending thread holds every buffer.
  std::span<std::uint8_t> run_space();
  void hand_over();  // what was written goes to the sending thread
  void arm_timer();
  void on_timer();
  void finalize(ConnCore& conn);
  void register_cids(const std::shared_ptr<ConnCore>& conn);
  void hand_to_acceptor(const std::shared_ptr<ConnCore>& conn);
  void close_all();

  Connection connection_of(const std::shared_ptr<ConnCore>& conn);
  void dial(EndpointId peer, asio::ip::udp::endpoint address, std::string alpn, PendingPtr<Result<Connection>> p);
  void accept(PendingPtr<std::optional<Connection>> p);

  std::shared_ptr<asio::io_context> own_io;  // none on a caller's executor; shared with the thread
  asio::strand<asio::any_io_executor> strand;  // every member below is touched only in it
  EndpointConfig config;
  EndpointId id;
  std::shared_ptr<AddressLookup> lookup;
  std::unique_ptr<TlsCredentials> credentials;
  asio::ip::udp::socket socket;
  UdpSocket udp;
  asio::ip::udp::endpoint local;
  asio::steady_timer timer;
  Nanos timer_at = ~Nanos{0};
  std::thread thread;

  bool closed = false;
  bool write_blocked = false;  // until the sending thread gives a buffer back
  bool settle_posted = false;
  // Looked up by a view into each packet that arrives, without making a key of it.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const { return std::hash<std::string_view>{}(cid); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, CidHash, std::equal_to<>> by_cid;
  // The connection by_cid gave for the last packet's id: the datagrams of a read mostly go to
  // one connection. Forgotten whenever by_cid changes.
  std::string last_cid;
  ConnCore* last_conn = nullptr;
  std::vector<std::shared_ptr<ConnCore>> conns;
  std::vector<std::shared_ptr<ConnCore>> dirty;
  std::deque<std::shared_ptr<ConnCore>> accept_queue;
  std::deque<PendingPtr<std::optional<Connection>>> acceptors;
  std::size_t run_room = 0;  // the most one run of packets may take
  // Stopped and joined before the socket it sends on is gone.
  std::unique_ptr<UdpSender> sender;
  // Packets written by the connections, as runs of equal-sized datagrams, until handed over.
  std::unique_ptr<UdpSender::Buffer> out;
};

struct ConnHandle {
  ConnHandle(std::shared_ptr<EndpointCore> c, std::shared_ptr<ConnCore> cc, EndpointId peer, std::string a)
      : core(std::move(c)), conn(std::move(cc)), remote(peer), alpn(std::move(a)) {}
  ~ConnHandle();
  std::shared_ptr<EndpointCore> core;
  std::shared_ptr<ConnCore> conn;
  EndpointId remote;
  std::string alpn;
};

struct SendHandle {
  ~SendHandle();
  std::shared_ptr<ConnHandle> conn;
  std::shared_ptr<StreamCore> stream;
  // The caller's side only.
  std::size_t quick = 0;  // bytes of quick writes since the last write that waited
  bool finishing = false;  // finish() was called
};

struct RecvHandle {
  ~RecvHandle();
  std::shared_ptr<ConnHandle> conn;
  std::shared_ptr<StreamCore> stream;
  bool stopped = false;  // the caller's side only
};

struct ConnCore final : ConnObserver, std::enable_shared_from_this<ConnCore> {
  ConnCore(EndpointCore& e, UdpPath p) : ep(e), path(std::move(p)) {}

  EndpointCore& ep;
  UdpPath path;
  std::unique_ptr<QuicConn> q;
  bool is_dirty = false;
  bool finalized = false;
  bool incoming = false;     // a peer dialled it
  bool established = false;  // its handshake completed
  std::optional<std::string> error;
  std::weak_ptr<ConnHandle> handle;
  PendingPtr<Result<Connection>> dial;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<std::shared_ptr<StreamCore>> incoming_bi, incoming_uni;
  std::deque<PendingPtr<Result<BiStream>>> bi_acceptors;
  std::deque<PendingPtr<Result<RecvStream>>> uni_acceptors;
  std::deque<std::pair<std::shared_ptr<ConnHandle>, PendingPtr<Result<BiStream>>>> bi_openers;
  std::deque<std::pair<std::shared_ptr<ConnHandle>, PendingPtr<Result<SendStream>>>> uni_openers;
  bool hand_out_posted = false;
  // Buffers of streams their readers emptied. A connection that opens a stream a message
  // would otherwise take fresh pages for every one, and hand them back, on the network
  // thread: the faults and the unmapping cost more than the copy into them.
  std::vector<std::vector<std::uint8_t>> spare_buffers;

  const std::string* failure() const { return error ? &*error : q && q->terminal() ? &*q->terminal() : nullptr; }

  void on_established() override;
  void on_stream_opened(std::int64_t id) override;
  void on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  void on_stop_sending(std::int64_t id) override;
  void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) override;
  void on_send_room() override;
  void on_new_cid(std::span<const std::uint8_t> cid) override;

  void pump(StreamCore& s);
  void read_ahead(StreamCore& s);
  void hand_out();
  template <class Acceptors, class Make>
  void hand_out_each(std::deque<std::shared_ptr<StreamCore>>& incoming, Acceptors& acceptors, Make make);
  void take(StreamCore& s, std::vector<std::uint8_t>& out, std::size_t n);
  void buffer(StreamCore& s, std::span<const std::uint8_t> data);
  void fail_everything(const std::string& why);
  void open(const std::shared_ptr<ConnHandle>& h, bool bidi, const PendingPtr<Result<BiStream>>& bi,
            const PendingPtr<Result<SendStream>>& uni);
};

// ---- parking a caller on the endpoint's strand ----

template <class T, class Start>
asio::awaitable<T> park(std::shared_ptr<EndpointCore> core, Start start) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [core, start = std::move(start)](auto handler) mutable {
        // The caller may resume on another thread, and drop this function with its
        // captures, before the post below has returned: what the rest of this body uses
        // lives on its own stack. Holding the endpoint here keeps its strand (and the
        // io_context behind it) whole until the post is done with them.
        const std::shared_ptr<EndpointCore> endpoint = core;
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        auto& context = asio::query(work.get_executor(), asio::execution::context);
        auto p = std::make_shared<Pending<T>>([h = std::move(handler), work = std::move(work)](T value) mutable {
          // The work guard travels with the handler: released here, after the post, it
          // could outlive the caller's io_context.
          auto ex = work.get_executor();
          asio::post(ex, [h = std::move(h), v = std::move(value), work = std::move(work)]() mutable {
            std::move(h)(std::move(v));
          });
        });
        if (!async::park_caller(context, p)) {
          p->drop();  // the caller's context is shutting down: the operation never starts
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Pending<T>>(p), wcore = std::weak_ptr<EndpointCore>(endpoint)](
                          asio::cancellation_type) {
            auto c = wcore.lock();
            if (!c) return;
            asio::post(c->strand, [weak, c] {
              auto p = weak.lock();
              if (!p || p->done()) return;
              if (p->on_cancel) p->on_cancel();
              p->complete(Abandoned<T>::value());
              c->settle();
            });
          });
        }
        asio::post(endpoint->strand, [p, start = std::move(start)]() mutable { start(p); });
      },
      asio::use_awaitable);
}

// ---- endpoint ----

EndpointCore::~EndpointCore() {
  if (own_io) own_io->stop();
  if (thread.joinable()) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // the thread's own reference keeps the io_context alive until it returns
    else
      thread.join();
  }
  if (!sender) return;  // never started
  sender.reset();       // what was handed over goes out first
  // A connection closed while every buffer was with the sending thread has its close still
  // unwritten: it goes now, or the peer would wait out its idle time-out.
  out.reset();
  std::vector<std::uint8_t> last(run_room);
  for (auto& c : conns) {
    if (!c->q || !c->q->terminal()) continue;
    std::size_t segment = 0;
    const std::size_t n = c->q->write(last, segment);
    if (n == 0) continue;
    const UdpSocket::Run run = run_to(c->path.remote, 0, n, segment);
    udp.send({last.data(), n}, {&run, 1});
  }
}

static bool on_loopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return false;
}

ConnOptions EndpointCore::options(bool server, const asio::ip::udp::endpoint& remote) const {
  ConnOptions o;
  o.server = server;
  o.alpns = config.alpns;
  o.credentials = credentials->get();
  o.idle_timeout = config.idle_timeout;
  o.keep_alive = config.keep_alive;
  o.handshake_timeout = config.handshake_timeout;
  o.max_udp_payload = config.max_udp_payload;
  if (on_loopback(remote.address()) && config.loopback_udp_payload > config.max_udp_payload)
    o.path_udp_payload = config.loopback_udp_payload;
  return o;
}

Status EndpointCore::start() {
  auto creds = TlsCredentials::make(config.secret_key, config.present_certificate);
  if (!creds) return std::unexpected(creds.error());
  credentials = std::move(*creds);
  lookup = config.address_lookup ? config.address_lookup : std::make_shared<StaticAddressLookup>();
  std::error_code ec;
  socket.open(config.bind_address.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (!ec) socket.bind(config.bind_address, ec);
  if (ec) return fail("cannot bind UDP " + config.bind_address.address().to_string() + ":" +
                      std::to_string(config.bind_address.port()) + ": " + ec.message());
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  local = socket.local_endpoint(ec);
  udp.attach(socket.native_handle());
  // One run of segmented datagrams stays within the largest UDP payload, and within what the
  // kernel segments at once.
  const std::size_t per_run =
      std::clamp<std::size_t>(UdpSocket::kMaxRunBytes / config.max_udp_payload, 1, UdpSocket::kMaxRunSegments);
  run_room = std::max({per_run * config.max_udp_payload, config.loopback_udp_payload, config.max_udp_payload});
  sender = std::make_unique<UdpSender>(udp, socket.native_handle(), kRunsPerHandOff * run_room,
                                       [s = strand, w = weak_from_this()] {
                                         asio::post(s, [w] {
                                           auto self = w.lock();
                                           if (!self) return;
                                           self->write_blocked = false;
                                           self->settle();
                                         });
                                       });
  asio::post(strand, [w = weak_from_this()] {
    if (auto self = w.lock()) self->receive();
  });
  if (own_io)
    thread = std::thread([io = own_io, guard = asio::make_work_guard(*own_io)]() mutable { io->run(); });
  return {};
}

void EndpointCore::receive() {
  // Handlers hold the endpoint weakly: on a caller's executor they may outlive it.
  socket.async_wait(asio::socket_base::wait_read, [w = weak_from_this()](std::error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->on_readable();
    self->receive();
  });
}

void EndpointCore::on_readable() {
  asio::ip::udp::endpoint sender;
  udp.receive(kReadCallsPerWakeup, [&](const sockaddr_storage& from, socklen_t length,
                                       std::span<const std::uint8_t> datagram) {
    if (length > sender.capacity()) return;
    std::memcpy(sender.data(), &from, length);
    sender.resize(length);
    dispatch(sender, datagram);
  });
  settle();
}

void EndpointCore::dispatch(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> packet) {
  auto dcid = QuicConn::destination_cid(packet, QuicConn::kCidLength);
  if (!dcid) return;
  const std::string_view key(reinterpret_cast<const char*>(dcid->data()), dcid->size());
  bool known = last_conn != nullptr && key == last_cid;
  if (!known) {
    if (auto it = by_cid.find(key); it != by_cid.end()) {
      last_cid.assign(key);
      last_conn = it->second.get();
      known = true;
    }
  }
  if (known) {
    // by_cid holds it: nothing the read does takes it out (only finalize does), though a
    // new id it learns makes last_conn forgotten.
    ConnCore& conn = *last_conn;
    conn.q->read({local, from}, packet);
    mark_dirty(conn);
    return;
  }
  if (closed) return;
  auto conn = std::make_shared<ConnCore>(*this, UdpPath{local, from});
  auto q = QuicConn::server(options(true, from), conn->path, packet, *conn);
  if (!q) return;
  conn->q = std::move(*q);
  conn->incoming = true;
  register_cids(conn);
  conns.push_back(conn);
  conn->q->read(conn->path, packet);
  mark_dirty(*conn);
}

void EndpointCore::register_cids(const std::shared_ptr<ConnCore>& conn) {
  last_conn = nullptr;
  for (auto& cid : conn->q->cids()) by_cid[std::string(cid.begin(), cid.end())] = conn;
}

void EndpointCore::mark_dirty(ConnCore& conn) {
  if (conn.is_dirty || conn.finalized) return;
  conn.is_dirty = true;
  dirty.push_back(conn.shared_from_this());
}

void EndpointCore::settle() {
  flush();
  std::vector<std::shared_ptr<ConnCore>> over;
  for (auto& c : conns)
    if (c->q->terminal() && !c->is_dirty) over.push_back(c);
  for (auto& c : over) finalize(*c);
  arm_timer();
}

void EndpointCore::flush() {
  if (write_blocked) return;
  auto batch = std::move(dirty);
  dirty.clear();
  bool more = false;
  auto blocked = [&](std::size_t from) {
    for (std::size_t j = from; j < batch.size(); ++j) {
      batch[j]->is_dirty = false;  // not in `dirty` any more: queue them again
      mark_dirty(*batch[j]);
    }
    hand_over();
  };
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& c = batch[i];
    c->is_dirty = false;
    if (c->finalized) continue;
    int bursts = 0;
    for (; bursts < kBurstsPerFlush; ++bursts) {
      const auto space = run_space();
      if (space.empty()) return blocked(i);
      std::size_t segment = 0;
      const std::size_t n = c->q->write(space, segment);
      if (n == 0) break;
      out->runs.push_back(run_to(c->path.remote, out->used, n, segment));
      out->used += n;
    }
    if (bursts == kBurstsPerFlush) {
      mark_dirty(*c);
      more = true;
    }
  }
  hand_over();
  if (more) settle_soon();
}

std::span<std::uint8_t> EndpointCore::run_space() {
  if (out && out->left() < run_room) hand_over();
  if (!out) out = sender->take();
  if (!out) {
    write_blocked = true;  // the sender's giving one back settles again
    return {};
  }
  return {out->bytes.get() + out->used, run_room};
}

void EndpointCore::hand_over() {
  if (out && !out->runs.empty()) sender->send(std::move(out));
}

void EndpointCore::settle_soon() {
  if (settle_posted) return;
  settle_posted = true;
  asio::post(strand, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->settle_posted = false;
    self->settle();
  });
}

void EndpointCore::arm_timer() {
  Nanos next = ~Nanos{0};
  for (auto& c : conns)
    if (!c->q->terminal()) next = std::min(next, c->q->expiry());
  // Re-arming costs a system call; a timer due earlier than needed only wakes us early.
  if (next >= timer_at) return;
  timer_at = next;
  timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    auto self = w.lock();
    if (ec || !self) return;
    self->on_timer();
  });
}

void EndpointCore::on_timer() {
  timer_at = ~Nanos{0};
  const Nanos now = now_nanos();
  auto snapshot = conns;
  for (auto& c : snapshot) {
    if (c->q->terminal() || c->q->expiry() > now) continue;
    c->q->handle_expiry();
    mark_dirty(*c);
  }
  settle();
}

void EndpointCore::finalize(ConnCore& conn) {
  if (conn.finalized) return;
  conn.finalized = true;
  auto self = conn.shared_from_this();
  const std::string why = *conn.failure();
  conn.error = why;
  last_conn = nullptr;
  for (auto& cid : conn.q->cids()) {
    auto it = by_cid.find(std::string(cid.begin(), cid.end()));
    if (it != by_cid.end() && it->second == self) by_cid.erase(it);
  }
  std::erase(conns, self);
  std::erase(accept_queue, self);
  conn.fail_everything(why);
  if (conn.incoming && !conn.established && !closed && config.on_incoming_failure)
    config.on_incoming_failure(IncomingFailure{conn.q->selected_alpn(), why});
}

void EndpointCore::hand_to_acceptor(const std::shared_ptr<ConnCore>& conn) {
  while (!acceptors.empty()) {
    auto p = std::move(acceptors.front());
    acceptors.pop_front();
    if (p->done()) continue;
    p->complete(connection_of(conn));
    return;
  }
  accept_queue.push_back(conn);
}

void EndpointCore::close_all() {
  closed = true;
  auto snapshot = conns;
  for (auto& c : snapshot) {
    c->q->close(0, "endpoint closed");
    mark_dirty(*c);
  }
  accept_queue.clear();
  auto waiting = std::move(acceptors);
  acceptors.clear();
  for (auto& p : waiting) p->complete(std::nullopt);
  settle();
}

Connection EndpointCore::connection_of(const std::shared_ptr<ConnCore>& conn) {
  if (auto h = conn->handle.lock()) return Connection(h);
  auto h = std::make_shared<ConnHandle>(shared_from_this(), conn, conn->q->peer(), conn->q->alpn());
  conn->handle = h;
  return Connection(h);
}

void EndpointCore::dial(EndpointId peer, asio::ip::udp::endpoint address, std::string alpn,
                        PendingPtr<Result<Connection>> p) {
  if (closed) return p->complete(fail("the endpoint is closed"));
  auto conn = std::make_shared<ConnCore>(*this, UdpPath{local, address});
  auto o = options(false, address);
  o.alpns = {std::move(alpn)};
  o.expected_peer = peer;
  auto q = QuicConn::client(o, conn->path, *conn);
  if (!q) return p->complete(std::unexpected(q.error()));
  conn->q = std::move(*q);
  conn->dial = p;
  p->on_cancel = [weak = std::weak_ptr<ConnCore>(conn), this] {
    auto c = weak.lock();
    if (!c || c->finalized) return;
    c->dial.reset();
    c->q->close(0, "dial cancelled");
    mark_dirty(*c);
  };
  register_cids(conn);
  conns.push_back(conn);
  mark_dirty(*conn);
  settle();
}

void EndpointCore::accept(PendingPtr<std::optional<Connection>> p) {
  if (!accept_queue.empty()) {
    auto conn = std::move(accept_queue.front());
    accept_queue.pop_front();
    return p->complete(connection_of(conn));
  }
  if (closed) return p->complete(std::nullopt);
  acceptors.push_back(std::move(p));
}

// ---- connection ----

void ConnCore::on_established() {
  established = true;
  auto self = shared_from_this();
  if (dial) {
    auto p = std::move(dial);
    dial.reset();
    p->complete(ep.connection_of(self));
  } else if (!ep.closed) {
    ep.hand_to_acceptor(self);
  }
}

void ConnCore::on_stream_opened(std::int64_t id) {
  auto s = std::make_shared<StreamCore>(id);
  streams[id] = s;
  ((id & 2) == 0 ? incoming_bi : incoming_uni).push_back(s);
  // Handed out once the packet that opened it is read, with the bytes it brought.
  if (hand_out_posted) return;
  hand_out_posted = true;
  asio::post(ep.strand, [self = shared_from_this(), core = ep.shared_from_this()] {
    self->hand_out_posted = false;
    if (self->finalized) return;
    self->hand_out();
    self->ep.settle();
  });
}

// Pairs waiting streams with waiting acceptors, oldest first, each stream read ahead.
template <class Acceptors, class Make>
void ConnCore::hand_out_each(std::deque<std::shared_ptr<StreamCore>>& incoming, Acceptors& acceptors, Make make) {
  while (!incoming.empty() && !acceptors.empty()) {
    auto p = std::move(acceptors.front());
    acceptors.pop_front();
    if (p->done()) continue;
    auto s = std::move(incoming.front());
    incoming.pop_front();
    read_ahead(*s);
    p->complete(make(s));
  }
}

void ConnCore::hand_out() {
  auto h = handle.lock();
  if (!h) return;
  hand_out_each(incoming_bi, bi_acceptors, [&](const std::shared_ptr<StreamCore>& s) {
    return BiStream{SendStream(std::unique_ptr<SendHandle>(new SendHandle{h, s})),
                    RecvStream(std::unique_ptr<RecvHandle>(new RecvHandle{h, s}))};
  });
  hand_out_each(incoming_uni, uni_acceptors, [&](const std::shared_ptr<StreamCore>& s) {
    return RecvStream(std::unique_ptr<RecvHandle>(new RecvHandle{h, s}));
  });
}

// Only while the stream's reader has none of it: before it is handed out, or while a read
// is parked, which took all that was read ahead before.
void ConnCore::read_ahead(StreamCore& s) {
  if (s.unread() == 0 || s.ahead_pos < s.ahead.size()) return;
  s.ahead.clear();
  s.ahead_pos = 0;
  take(s, s.ahead, std::min(s.unread(), kReadAhead));
}

void ConnCore::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second->abandoned) {
    q->consumed(id, data.size());  // nobody reads it: keep the connection's window open
    return;
  }
  auto& s = *it->second;
  if (s.unread() == 0 && s.reader && !s.reader->pending->done() &&
      s.reader->mode == StreamCore::Reader::Mode::Exact && data.size() <= s.reader->n - s.reader->out.size()) {
    // A reader waits for more than this: straight into its result, without the stream's buffer.
    s.reader->out.insert(s.reader->out.end(), data.begin(), data.end());
    q->consumed(id, data.size());
    ep.mark_dirty(*this);
  } else {
    buffer(s, data);
  }
  if (fin) s.fin = true;
  pump(s);
}

void ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  if (!s.recv_error) s.recv_error = "stream reset by peer (code " + std::to_string(code) + ")";
  pump(s);
}

void ConnCore::on_stop_sending(std::int64_t id) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto& s = *it->second;
  s.fail_send("peer stopped reading the stream", true);
  if (s.writer) std::exchange(s.writer, nullptr)->complete(std::unexpected(*s.send_error));
}

void ConnCore::on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  auto s = it->second;
  streams.erase(it);
  const std::string with_code = code ? " (code " + std::to_string(*code) + ")" : "";
  if (s->send_error && s->send_stopped_by_peer) {
    *s->send_error += with_code;
    s->send_stopped_by_peer = false;
  }
  // Closed before this side finished: the peer stopped it, and nothing more can be sent.
  if (!s->send_error && !s->finished) s->fail_send("peer stopped reading the stream" + with_code);
  if (s->writer && s->send_error) std::exchange(s->writer, nullptr)->complete(std::unexpected(*s->send_error));
  if (!s->fin && !s->recv_error) s->recv_error = "stream closed" + with_code;
  pump(*s);
}

void ConnCore::on_send_room() {
  for (auto& [id, s] : streams) {
    if (!s->writer || s->writer->done()) continue;
    if (s->send_error) {
      std::exchange(s->writer, nullptr)->complete(std::unexpected(*s->send_error));
    } else if (q->unsent(id) <= kWriteLowWater) {
      std::exchange(s->writer, nullptr)->complete(Status{});
    }
  }
  auto bi = std::move(bi_openers);
  bi_openers.clear();
  for (auto& [h, p] : bi) open(h, true, p, nullptr);
  auto uni = std::move(uni_openers);
  uni_openers.clear();
  for (auto& [h, p] : uni) open(h, false, nullptr, p);
}

void ConnCore::on_new_cid(std::span<const std::uint8_t> cid) {
  ep.last_conn = nullptr;
  ep.by_cid[std::string(cid.begin(), cid.end())] = shared_from_this();
}

void ConnCore::take(StreamCore& s, std::vector<std::uint8_t>& out, std::size_t n) {
  if (n == 0) return;
  const auto from = s.buf.begin() + static_cast<std::ptrdiff_t>(s.pos);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n));
  s.pos += n;
  if (s.pos == s.buf.size()) {
    s.buf.clear();
    s.pos = 0;
    if (s.buf.capacity() <= kSpareBufferLimit && spare_buffers.size() < kSpareBuffers)
      spare_buffers.push_back(std::exchange(s.buf, {}));
  } else if (s.pos > (1u << 20) && s.pos * 2 > s.buf.size()) {
    s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(s.pos));
    s.pos = 0;
  }
  q->consumed(s.id, n);
  ep.mark_dirty(*this);
}

void ConnCore::buffer(StreamCore& s, std::span<const std::uint8_t> data) {
  if (s.buf.capacity() == 0 && !spare_buffers.empty()) {
    s.buf = std::move(spare_buffers.back());
    spare_buffers.pop_back();
  }
  s.buf.insert(s.buf.end(), data.begin(), data.end());
}

void ConnCore::pump(StreamCore& s) {
  if (!s.reader) return;
  auto& r = *s.reader;
  if (r.pending->done()) {
    s.reader.reset();
    return;
  }
  auto finish = [&](Result<std::vector<std::uint8_t>> result) {
    auto p = std::move(r.pending);
    s.reader.reset();
    p->complete(std::move(result));
  };
  using Mode = StreamCore::Reader::Mode;
  switch (r.mode) {
    case Mode::Exact:
      take(s, r.out, std::min(s.unread(), r.n - r.out.size()));
      if (r.out.size() == r.n) {
        if (r.n <= kAheadFor) read_ahead(s);
        return finish(std::move(r.out));
      }
      if (s.fin)
        return finish(fail("the stream ended after " + std::to_string(r.out.size()) + " of " + std::to_string(r.n) +
                           " bytes"));
      if (s.recv_error) return finish(fail(*s.recv_error));
      return;
    case Mode::ToEnd:
      if (r.out.size() + s.unread() > r.n) {
        s.abandoned = true;
        // Maybe inside ngtcp2 (a packet being read): tell the peer afterwards.
        asio::post(ep.strand, [self = shared_from_this(), core = ep.shared_from_this(), id = s.id] {
          if (self->finalized) return;
          self->q->stop_reading(id, 0);
          self->ep.mark_dirty(*self);
          self->ep.settle();
        });
        return finish(fail("the stream is longer than " + std::to_string(r.n) + " bytes"));
      }
      take(s, r.out, s.unread());
      if (s.fin) {
        s.ended = true;
        return finish(std::move(r.out));
      }
      if (s.recv_error) return finish(fail(*s.recv_error));
      return;
    case Mode::Some:
      if (s.unread() > 0) {
        take(s, r.out, std::min(s.unread(), r.n));
        return finish(std::move(r.out));
      }
      if (s.fin) {
        s.ended = true;
        return finish(std::vector<std::uint8_t>{});
      }
      if (s.recv_error) return finish(fail(*s.recv_error));
      return;
  }
}

void ConnCore::fail_everything(const std::string& why) {
  if (dial) std::exchange(dial, nullptr)->complete(std::unexpected(why));
  auto all = streams;
  for (auto& in : incoming_bi) all[in->id] = in;
  for (auto& in : incoming_uni) all[in->id] = in;
  for (auto& [id, s] : all) {
    if (!s->recv_error) s->recv_error = why;
    s->fail_send(why);
    if (s->writer) std::exchange(s->writer, nullptr)->complete(std::unexpected(why));
    pump(*s);
  }
  incoming_bi.clear();
  incoming_uni.clear();
  fail_all(bi_acceptors, why);
  fail_all(uni_acceptors, why);
  auto bi = std::move(bi_openers);
  bi_openers.clear();
  for (auto& [h, p] : bi) p->complete(std::unexpected(why));
  auto uni = std::move(uni_openers);
  uni_openers.clear();
  for (auto& [h, p] : uni) p->complete(std::unexpected(why));
}

void ConnCore::open(const std::shared_ptr<ConnHandle>& h, bool bidi, const PendingPtr<Result<BiStream>>& bi,
                    const PendingPtr<Result<SendStream>>& uni) {
  if ((bi && bi->done()) || (uni && uni->done())) return;
  if (const auto* why = failure()) {
    if (bi) bi->complete(fail(*why));
    if (uni) uni->complete(fail(*why));
    return;
  }
  auto id = q->open_stream(bidi);
  if (!id) {  // the peer allows no more streams yet
    if (bi) bi_openers.emplace_back(h, bi);
    if (uni) uni_openers.emplace_back(h, uni);
    return;
  }
  auto s = std::make_shared<StreamCore>(*id);
  streams[*id] = s;
  if (bi)
    bi->complete(BiStream{SendStream(std::unique_ptr<SendHandle>(new SendHandle{h, s})),
                          RecvStream(std::unique_ptr<RecvHandle>(new RecvHandle{h, s}))});
  else
    uni->complete(SendStream(std::unique_ptr<SendHandle>(new SendHandle{h, s})));
}

ConnHandle::~ConnHandle() {
  asio::post(core->strand, [conn = conn, core = core] {
    if (conn->finalized) return;
    conn->q->close(0, "");
    conn->ep.mark_dirty(*conn);
    conn->ep.settle();
  });
}

SendHandle::~SendHandle() {
  asio::post(conn->core->strand, [c = conn->conn, s = stream, core = conn->core] {
    if (s->finished || s->send_error || c->finalized) return;
    s->finished = true;
    c->q->send_fin(s->id);
    c->ep.mark_dirty(*c);
    c->ep.settle();
  });
}

RecvHandle::~RecvHandle() {
  asio::post(conn->core->strand, [c = conn->conn, s = stream, core = conn->core] {
    s->abandoned = true;
    const bool drained = s->fin && s->unread() == 0;
    if (!drained && !s->recv_error && !c->finalized) {
      c->q->stop_reading(s->id, 0);
      c->q->consumed(s->id, s->unread());
      c->ep.mark_dirty(*c);
      c->ep.settle();
    }
    s->buf.clear();
    s->pos = 0;
  });
}

}  // namespace detail

using detail::ConnHandle;
using detail::EndpointCore;
using detail::PendingPtr;
using detail::park;
using Bytes = std::vector<std::uint8_t>;

// ---- public handles ----

struct Endpoint::Owner {
  explicit Owner(std::shared_ptr<EndpointCore> c) : core(std::move(c)) {}
  ~Owner() {
    asio::post(core->strand, [c = core] { c->close_all(); });
  }
  std::shared_ptr<EndpointCore> core;
};

Result<Endpoint> Endpoint::bind(EndpointConfig config) {
  auto core = std::make_shared<EndpointCore>(std::move(config));
  if (auto started = core->start(); !started) return std::unexpected(started.error());
  return Endpoint(std::make_shared<Owner>(std::move(core)));
}

EndpointId Endpoint::id() const { return owner_->core->id; }
asio::ip::udp::endpoint Endpoint::local_address() const { return owner_->core->local; }
AddressLookup& Endpoint::address_lookup() const { return *owner_->core->lookup; }
UdpStats Endpoint::udp_stats() const {
  auto stats = owner_->core->udp.stats();
  stats.send_buffer_waits = owner_->core->sender->waits();
  return stats;
}

EndpointAddr Endpoint::addr() const {
  auto local = owner_->core->local;
  if (local.address().is_unspecified())
    local.address(local.address().is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()));
  return {id(), {local}};
}

asio::awaitable<Result<Connection>> Endpoint::connect(const EndpointId& peer, std::string alpn) {
  auto addresses = owner_->core->lookup->addresses_of(peer);
  return connect(EndpointAddr{peer, std::move(addresses)}, std::move(alpn));
}

namespace {

// Not a coroutine: the lambda is built here, outside any coroutine frame.
asio::awaitable<Result<Connection>> dial_one(std::shared_ptr<EndpointCore> core, EndpointId id,
                                             asio::ip::udp::endpoint address, std::string alpn) {
  return park<Result<Connection>>(core, [core, id, address, alpn = std::move(alpn)](auto p) {
    core->dial(id, address, alpn, std::move(p));
  });
}

}  // namespace

asio::awaitable<Result<Connection>> Endpoint::connect(EndpointAddr peer, std::string alpn) {
  auto core = owner_->core;
  if (peer.addresses.empty()) co_return fail("no address is known for endpoint " + peer.id.to_string());
  std::string errors;
  for (const auto& address : peer.addresses) {
    auto dial = dial_one(core, peer.id, address, alpn);
    auto conn = co_await std::move(dial);
    if (conn) co_return conn;
    if (!errors.empty()) errors += "; ";
    errors += conn.error();
  }
  co_return fail(std::move(errors));
}

asio::awaitable<std::optional<Connection>> Endpoint::accept() {
  auto core = owner_->core;
  return park<std::optional<Connection>>(core, [core](auto p) { core->accept(std::move(p)); });
}

void Endpoint::close() {
  asio::post(owner_->core->strand, [c = owner_->core] { c->close_all(); });
}

const EndpointId& Connection::remote_id() const { return h_->remote; }
const std::string& Connection::alpn() const { return h_->alpn; }

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto h = h_;
  return park<Result<BiStream>>(h->core, [h](auto p) { h->conn->open(h, true, p, nullptr); });
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto h = h_;
  return park<Result<SendStream>>(h->core, [h](auto p) { h->conn->open(h, false, nullptr, p); });
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto h = h_;
  return park<Result<BiStream>>(h->core, [h](PendingPtr<Result<BiStream>> p) {
    auto& c = *h->conn;
    if (!c.incoming_bi.empty()) {
      auto s = std::move(c.incoming_bi.front());
      c.incoming_bi.pop_front();
      c.read_ahead(*s);
      return p->complete(BiStream{SendStream(std::unique_ptr<detail::SendHandle>(new detail::SendHandle{h, s})),
                                  RecvStream(std::unique_ptr<detail::RecvHandle>(new detail::RecvHandle{h, s}))});
    }
    if (const auto* why = c.failure()) return p->complete(fail(*why));
    c.bi_acceptors.push_back(std::move(p));
  });
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto h = h_;
  return park<Result<RecvStream>>(h->core, [h](PendingPtr<Result<RecvStream>> p) {
    auto& c = *h->conn;
    if (!c.incoming_uni.empty()) {
      auto s = std::move(c.incoming_uni.front());
      c.incoming_uni.pop_front();
      c.read_ahead(*s);
      return p->complete(RecvStream(std::unique_ptr<detail::RecvHandle>(new detail::RecvHandle{h, s})));
    }
    if (const auto* why = c.failure()) return p->complete(fail(*why));
    c.uni_acceptors.push_back(std::move(p));
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(h_->core->strand, [c = h_->conn, core = h_->core, code, reason = std::string(reason)] {
    if (c->finalized) return;
    c->q->close(code, reason);
    c->ep.mark_dirty(*c);
    c->ep.settle();
  });
}

// ---- streams ----

SendStream::SendStream(std::unique_ptr<detail::SendHandle> h) : h_(std::move(h)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;
std::int64_t SendStream::id() const { return h_->stream->id; }

asio::awaitable<Status> SendStream::write_all(std::span<const std::uint8_t> bytes) {
  // Copied here, on the caller's thread, so the endpoint's strand only moves it.
  return write_all(Bytes(bytes.begin(), bytes.end()));
}

namespace {

template <class T>
asio::awaitable<T> ready(T value) {
  co_return value;
}

// Whether a write of `size` bytes may go without waiting for the strand: while nothing is
// known to stand in its way, which would have to be reported by the write itself.
bool quick(detail::SendHandle& h, std::size_t size) {
  return !h.finishing && h.quick + size <= detail::kWriteLowWater &&
         !h.stream->send_failed.load(std::memory_order_acquire);
}

}  // namespace

asio::awaitable<Status> SendStream::write_all(Bytes bytes) {
  auto conn = h_->conn->conn;
  auto s = h_->stream;
  if (quick(*h_, bytes.size())) {
    h_->quick += bytes.size();
    if (!bytes.empty()) {
      // A failure that comes up before the strand takes the bytes drops them, as one that
      // comes after it would: the stream's next operation that waits reports it.
      asio::post(h_->conn->core->strand, [conn, s, core = h_->conn->core, data = std::move(bytes)]() mutable {
        if (s->send_error || s->finished || conn->failure()) return;
        conn->q->send(s->id, std::move(data));
        conn->ep.mark_dirty(*conn);
        conn->ep.settle_soon();  // with the bytes posted behind these, in one packet
      });
    }
    return ready(Status{});
  }
  h_->quick = 0;
  return park<Status>(h_->conn->core, [conn, s, data = std::move(bytes)](PendingPtr<Status> p) mutable {
    if (s->send_error) return p->complete(fail(*s->send_error));
    if (const auto* why = conn->failure()) return p->complete(fail(*why));
    if (s->finished) return p->complete(fail("the stream was already finished"));
    if (s->writer && !s->writer->done()) return p->complete(fail("another write is still pending on the stream"));
    conn->q->send(s->id, std::move(data));
    conn->ep.mark_dirty(*conn);
    if (conn->q->unsent(s->id) <= detail::kWriteLowWater)
      p->complete(Status{});
    else
      s->writer = std::move(p);
    conn->ep.settle();
  });
}

asio::awaitable<Status> SendStream::finish() {
  auto conn = h_->conn->conn;
  auto s = h_->stream;
  if (quick(*h_, 0)) {
    h_->finishing = true;
    asio::post(h_->conn->core->strand, [conn, s, core = h_->conn->core] {
      if (s->send_error || s->finished || conn->failure()) return;
      s->finished = true;
      conn->q->send_fin(s->id);
      conn->ep.mark_dirty(*conn);
      conn->ep.settle_soon();
    });
    return ready(Status{});
  }
  h_->finishing = true;
  return park<Status>(h_->conn->core, [conn, s](PendingPtr<Status> p) {
    if (s->send_error) return p->complete(fail(*s->send_error));
    if (const auto* why = conn->failure()) return p->complete(fail(*why));
    if (!s->finished) {
      s->finished = true;
      conn->q->send_fin(s->id);
      conn->ep.mark_dirty(*conn);
      conn->ep.settle();
    }
    p->complete(Status{});
  });
}

RecvStream::RecvStream(std::unique_ptr<detail::RecvHandle> h) : h_(std::move(h)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;
std::int64_t RecvStream::id() const { return h_->stream->id; }

namespace {

asio::awaitable<Result<Bytes>> read(detail::RecvHandle& h, detail::StreamCore::Reader::Mode mode, std::size_t n,
                                    Bytes room = {}) {
  using Mode = detail::StreamCore::Reader::Mode;
  auto conn = h.conn->conn;
  auto s = h.stream;
  // What the last small read took ahead comes first; the strand is asked only for the rest.
  std::span<const std::uint8_t> ahead;
  if (!h.stopped && s->ahead_pos < s->ahead.size())
    ahead = std::span<const std::uint8_t>(s->ahead).subspan(s->ahead_pos);
  const bool served = !ahead.empty() && (mode == Mode::Some || (mode == Mode::Exact && ahead.size() >= n));
  if (served) {
    const std::size_t take = std::min(ahead.size(), n);
    room.assign(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(take));
    s->ahead_pos += take;
    return ready(Result<Bytes>(std::move(room)));
  }
  // An exact read of a large message fills its result in place rather than by regrowing
  // it. The room is set aside and its pages touched here, on the caller's thread, so the
  // network thread copies into memory that is already mapped. A caller's buffer that is
  // large enough was touched when it was first used.
  if (mode == detail::StreamCore::Reader::Mode::Exact) {
    const std::size_t want = std::min<std::size_t>(n, detail::kReserveLimit);
    if (room.capacity() < want) room.resize(want);
    room.clear();
  } else {
    room = Bytes{};
  }
  room.insert(room.end(), ahead.begin(), ahead.end());
  s->ahead_pos += ahead.size();
  return park<Result<Bytes>>(h.conn->core, [conn, s, mode, n, room = std::move(room)](PendingPtr<Result<Bytes>> p) mutable {
    if (s->reader && !s->reader->pending->done())
      return p->complete(fail("another read is still pending on the stream"));
    if (s->ended) return p->complete(mode == detail::StreamCore::Reader::Mode::Exact && n > 0
                                         ? fail("the stream ended after 0 of " + std::to_string(n) + " bytes")
                                         : Result<Bytes>(Bytes{}));
    s->reader = detail::StreamCore::Reader{mode, n, std::move(room), std::move(p)};
    conn->pump(*s);
    conn->ep.settle();
  });
}

}  // namespace

void RecvStream::stop(std::uint64_t code) {
  auto* h = h_.get();
  h->stopped = true;
  asio::post(h->conn->core->strand, [c = h->conn->conn, s = h->stream, core = h->conn->core, code] {
    const bool drained = s->fin && s->unread() == 0;
    if (drained || s->recv_error || c->finalized) return;
    s->recv_error = "stopped reading the stream (code " + std::to_string(code) + ")";
    c->q->stop_reading(s->id, code);
    c->q->consumed(s->id, s->unread());
    s->buf.clear();
    s->pos = 0;
    c->pump(*s);
    c->ep.mark_dirty(*c);
    c->ep.settle();
  });
}

asio::awaitable<Result<Bytes>> RecvStream::read_exact(std::size_t n) {
  return read(*h_, detail::StreamCore::Reader::Mode::Exact, n);
}
asio::awaitable<Result<Bytes>> RecvStream::read_exact_into(Bytes buffer, std::size_t n) {
  return read(*h_, detail::StreamCore::Reader::Mode::Exact, n, std::move(buffer));
}
asio::awaitable<Result<Bytes>> RecvStream::read_to_end(std::size_t limit) {
  return read(*h_, detail::StreamCore::Reader::Mode::ToEnd, limit);
}
asio::awaitable<Result<Bytes>> RecvStream::read_some(std::size_t max) {
  return read(*h_, detail::StreamCore::Reader::Mode::Some, max);
}

}  // namespace tarv::quic
