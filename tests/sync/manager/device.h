// Test devices for the peer sessions: each a real QUIC endpoint on 127.0.0.1 with its own
// data directory, optional space folder and sync manager, reachable through one address
// book the test shares. File synchronisation is a stub that records the hand-over; the
// event sink answers PIN and offer prompts as the test tells it, like a user would.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/commands.h"
#include "sync/manager/file_sync_hook.h"
#include "sync/manager/peer_session/handshake.h"
#include "sync/manager/peer_session/lifecycle.h"
#include "sync/manager/state.h"
#include "test_support/temp_dir.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::testing {

using namespace std::chrono_literals;

// How the device's user answers a prompt.
enum class Answer { Yes, No, Ignore };

// What the stub remembers of one run call. Only the number of manifest entries is kept, not the
// entries themselves, so a test compares `entries` with the size of the list it expects.
struct HandOver {
  SpaceRole role;
  std::string space_id;
  std::string folder;
  std::string peer;
  std::size_t entries = 0;
};

// The hooks and the stub share one locked State. The test thread can change what the next walk
// returns, or read the recorded calls, while sessions run on the runtime's threads.
class StubFileSync {
 public:
  // Both closures hold their own shared_ptr to the State instead of `this`, so hooks that are
  // still held elsewhere keep working on live data even after the stub object is gone.
  std::shared_ptr<FileSyncHooks> hooks() {
    auto h = std::make_shared<FileSyncHooks>();
    h->walk = [s = s_](std::filesystem::path) -> asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> {
      std::lock_guard l(s->mu);
      // A set error takes precedence over any entries and is not used up: each later walk fails
      // with it too. The folder passed in is ignored, so entries come from set_entries and never
      // from disk.
      if (s->walk_error) co_return fail(*s->walk_error);
      co_return s->entries;
    };
    h->run = [s = s_](FileSyncSession session) -> asio::awaitable<Status> {
      std::lock_guard l(s->mu);
      // Recording the call is all the work done here. The session then ends at once with success,
      // and no file is read or written.
      s->calls.push_back({session.role, session.space_id, session.space_folder.string(), session.peer,
                          session.entries.size()});
      co_return Status{};
    };
    return h;
  }
  void set_walk_error(std::string e) {
    std::lock_guard l(s_->mu);
    s_->walk_error = std::move(e);
  }
  void set_entries(std::vector<protocol::FileManifestEntry> e) {
    std::lock_guard l(s_->mu);
    s_->entries = std::move(e);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further sessions
  // append.
  std::vector<HandOver> calls() const {
    std::lock_guard l(s_->mu);
    return s_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<std::string> walk_error;
    std::vector<protocol::FileManifestEntry> entries;
    std::vector<HandOver> calls;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Records every event and answers prompts from a task of the runtime.
class AnsweringSink final : public workspace::EventSink {
 public:
  explicit AnsweringSink(async::Runtime& rt) : rt_(rt) {}
  // Recording comes first and does not depend on the answer, so a prompt left on Answer::Ignore
  // still shows up in count() and payloads_of(). The reply is spawned as a separate task, so emit
  // returns to the session without waiting for it.
  void emit(std::string_view event, const json::Json& payload) override {
    recorder_.emit(event, payload);
    // Before attach, or once the manager is gone, events are recorded but no prompt is answered.
    auto manager = manager_.lock();
    if (!manager) return;
    std::lock_guard l(mu_);
    if (event == "sync-pin-verify" && pin_answer_ != Answer::Ignore) {
      const bool yes = pin_answer_ == Answer::Yes;
      // The values are passed as coroutine parameters, not captured: parameters are moved into the
      // coroutine frame, while captures would die with the temporary lambda at the end of this
      // statement. The answer is fixed here, so a later answer_pins does not change the reply to a
      // prompt already emitted.
      rt_.spawn([](SharedManager m, std::string peer, bool yes) -> asio::awaitable<void> {
        auto op = respond_to_pin(m, peer, yes);
        (void)co_await std::move(op);
      }(manager, payload["peer_id"].get<std::string>(), yes));
    }
    if (event == "sync-space-offer" && offer_answer_ != Answer::Ignore) {
      const bool yes = offer_answer_ == Answer::Yes;
      rt_.spawn([](SharedManager m, std::string peer, bool yes, std::optional<std::string> target)
                    -> asio::awaitable<void> {
        auto op = respond_to_space_offer(m, peer, yes, target);
        (void)co_await std::move(op);
      }(manager, payload["peer_id"].get<std::string>(), yes, target_));
    }
  }
  // Kept as a weak pointer because the manager is built with this sink. A strong one would form a
  // cycle and hold the use count above one, which ~Device waits to see fall.
  void attach(const SharedManager& m) { manager_ = m; }
  void answer_pins(Answer a) {
    std::lock_guard l(mu_);
    pin_answer_ = a;
  }
  // Each call replaces the target as well as the answer: after answer_offers(Yes, "x"), a plain
  // answer_offers(Yes) replies with no target again.
  void answer_offers(Answer a, std::optional<std::string> target = std::nullopt) {
    std::lock_guard l(mu_);
    offer_answer_ = a;
    target_ = std::move(target);
  }
  std::vector<json::Json> payloads_of(std::string_view e) const { return recorder_.payloads_of(e); }
  std::size_t count(std::string_view e) const { return recorder_.payloads_of(e).size(); }

 private:
  async::Runtime& rt_;
  workspace::RecordingEventSink recorder_;
  std::weak_ptr<SpaceSyncManager> manager_;
  // Guards the two answers and the target, which the test thread sets while emit reads them.
  std::mutex mu_;
  Answer pin_answer_ = Answer::Yes;
  Answer offer_answer_ = Answer::Yes;
  std::optional<std::string> target_;
};

// Limits short enough that a test can wait for one to run out. Fields not set here keep the
// defaults of SessionTimings.
inline SessionTimings quick_timings() {
  SessionTimings t;
  t.connect = 3s;
  t.probe_connect = 3s;
  t.pin_answer = 400ms;
  t.handshake_pause = 5ms;
  t.handshake_stream = 2s;
  t.offer_answer = 400ms;
  t.reconnect_delay = 1s;
  return t;
}

// On the runtime's executor, as the manager runs it: the runtime outlives every handle.
inline quic::Endpoint bind_endpoint(async::Runtime& rt, std::shared_ptr<quic::StaticAddressLookup> book,
                                    std::optional<quic::SecretKey> key = std::nullopt) {
  // Pass a key when the test needs to know or repeat the device's identity; otherwise each call
  // generates a new one.
  quic::EndpointConfig config(key ? *key : quic::SecretKey::generate(), {kSyncAlpn, kProbeAlpn, kTier2Alpn});
  // Port 0 lets the system pick a free port, so several devices can be bound at once. The port
  // really chosen is known only from the bound endpoint's addr().
  config.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  config.executor = rt.executor();
  config.address_lookup = std::move(book);
  auto ep = quic::Endpoint::bind(std::move(config));
  if (!ep) throw std::runtime_error(ep.error());
  return std::move(*ep);
}

// Makes `folder` a space with this id and name (and optional members).
inline void make_space(const std::filesystem::path& folder, std::string id, std::string name,
                       std::optional<workspace::SyncConfig> sync = std::nullopt) {
  workspace::WorkspaceConfig config;
  config.id = std::move(id);
  config.name = std::move(name);
  config.created_at = "2026-01-01T00:00:00Z";
  config.sync = std::move(sync);
  auto saved = config.save(folder);
  if (!saved) throw std::runtime_error(saved.error());
}

struct DeviceOptions {
  bool with_space = true;
  std::string space_id = "space-1";
  std::string space_name = "Notes";
  std::optional<quic::SecretKey> key;
  SessionTimings timings = quick_timings();
  bool serve = true;  // run an accept loop; off: the test accepts connections itself
  std::optional<std::string> cached_space_id;  // what the manager believes, when not the folder's
};

// One simulated device. Construction binds the endpoint, publishes its address, writes the space
// and builds the manager; the helpers then read or change the manager's state by blocking on small
// tasks. The runtime is held by reference and must outlive the device.
class Device {
 public:
  Device(async::Runtime& rt, std::shared_ptr<quic::StaticAddressLookup> book, DeviceOptions o = {})
      : rt_(rt), book_(book), sink_(std::make_shared<AnsweringSink>(rt)) {
    quic::Endpoint ep = bind_endpoint(rt, book, o.key);
    // The address has to be read before `ep` is moved into the options below. Once it is in the
    // shared book, other devices can dial this one by key alone.
    book->add(ep.addr());
    if (o.with_space) make_space(space_dir(), o.space_id, o.space_name);
    SpaceSyncManager::Options opts{.data_dir = data_.path() / "data",
                                   .space_id = o.with_space ? o.cached_space_id.value_or(o.space_id) : "",
                                   .space_name = o.with_space ? o.space_name : "",
                                   .space_path = o.with_space ? space_dir().string() : "",
                                   .endpoint = std::move(ep),
                                   .event_sink = sink_,
                                   .executor = rt.executor(),
                                   .settings = {},
                                   .file_sync = stub_.hooks()};
    opts.settings.timings = o.timings;
    opts.settings.documents_dir = data_.path() / "Documents";
    manager_ = std::make_shared<SpaceSyncManager>(std::move(opts));
    // The sink must exist before the manager, which takes it as an option, so the link back is
    // made afterwards. Serving starts last, so that prompts from the first accepted connection
    // already find a manager to answer through.
    sink_->attach(manager_);
    if (o.serve) serve();
  }

  void serve() {
    rt_.spawn([](SharedManager m) -> asio::awaitable<void> {
      // Each connection gets its own detached task, so a long session does not hold up the next
      // accept. The loop ends when accept yields no connection, or after 10,000 of them.
      for (int served = 0; served < 10'000; ++served) {
        auto accept = m->endpoint.accept();
        auto connection = co_await std::move(accept);
        if (!connection) co_return;
        asio::co_spawn(m->executor, peer_session::handle_accepted_connection(m, std::move(*connection)),
                       asio::detached);
      }
    }(manager_));
  }

  // Closing the endpoint fails every pending operation, so the tasks that hold the manager
  // unwind; wait for them (a task left parked when the runtime goes would be leaked).
  ~Device() {
    manager_->endpoint.close();
    // A count of one means only manager_ is left. A test that still holds a copy from manager()
    // makes this wait run its full five seconds.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (manager_.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  }

  std::filesystem::path space_dir() const { return data_.path() / "space"; }
  std::filesystem::path data_dir() const { return manager_->data_dir; }
  const std::filesystem::path& root() const { return data_.path(); }
  std::string id() const { return manager_->own_id(); }
  quic::EndpointId key() const { return manager_->endpoint.id(); }
  SharedManager manager() const { return manager_; }
  AnsweringSink& sink() { return *sink_; }
  StubFileSync& file_sync() { return stub_; }

  // Lets this device's discovery know `other`.
  void discover(const Device& other) {
    // One-way: for both devices to know each other, call it on each. The entry is in place when
    // this returns, so a connect can follow directly.
    rt_.block_on([](SharedManager m, std::string id, quic::EndpointId key) -> asio::awaitable<void> {
      auto op = m->discovered.with([&](auto& d) { d[id] = key; });
      co_await std::move(op);
    }(manager_, other.id(), other.key()));
  }
  // Puts the id straight into the trusted set, without a PIN prompt. This too is one-way.
  void trust(const Device& other) {
    rt_.block_on([](SharedManager m, std::string id) -> asio::awaitable<void> {
      auto op = m->trusted.with([&](auto& s) { s.insert(id); });
      co_await std::move(op);
    }(manager_, other.id()));
  }
  bool trusts(const Device& other) {
    return rt_.block_on([](SharedManager m, std::string id) -> asio::awaitable<bool> {
      auto op = m->trusted.with([&](auto& s) { return s.contains(id); });
      co_return co_await std::move(op);
    }(manager_, other.id()));
  }
  std::size_t pending_pins() {
    return rt_.block_on([](SharedManager m) -> asio::awaitable<std::size_t> {
      auto op = m->pending_pin_answers.with([](auto& p) { return p.size(); });
      co_return co_await std::move(op);
    }(manager_));
  }
  std::size_t sessions() {
    return rt_.block_on([](SharedManager m) -> asio::awaitable<std::size_t> {
      auto op = m->sessions.with([](auto& s) { return s.size(); });
      co_return co_await std::move(op);
    }(manager_));
  }
  Status connect(const Device& other) { return connect_text(other.id()); }
  // Takes any text, so a test can also pass something that is not a valid device id.
  Status connect_text(std::string text) {
    return rt_.block_on(peer_session::connect_to_peer(manager_, std::move(text)));
  }

 private:
  async::Runtime& rt_;
  std::shared_ptr<quic::StaticAddressLookup> book_;
  test::TempDir data_;
  std::shared_ptr<AnsweringSink> sink_;
  StubFileSync stub_;
  // Declared last and so released first, before the sink, the stub and the temporary directory it
  // was built on.
  SharedManager manager_;
};

struct Outcome {
  Status dialler;
  Status acceptor;
};

// One connection from `a` to `b`, each side running its handler to its end.
inline Outcome run_handshake(async::Runtime& rt, Device& a, Device& b, bool explicit_share = false) {
  // Device `b` should be made with serve = false; otherwise its own accept loop competes for the
  // connection awaited here. The promise is shared with the spawned task, which may outlive this
  // call if the wait below gives up.
  auto acceptor = std::make_shared<std::promise<Status>>();
  auto acceptor_result = acceptor->get_future();
  rt.spawn([](SharedManager m, std::string peer, std::shared_ptr<std::promise<Status>> p,
              bool explicit_share) -> asio::awaitable<void> {
    auto accept = m->endpoint.accept();
    auto connection = co_await std::move(accept);
    if (!connection) {
      p->set_value(fail("no connection"));
      co_return;
    }
    auto op = peer_session::handle_incoming_peer(m, std::move(*connection), peer, explicit_share);
    p->set_value(co_await std::move(op));
  }(b.manager(), a.id(), acceptor, explicit_share));
  Status dialler = rt.block_on([](SharedManager m, quic::EndpointId key, std::string peer,
                                  bool explicit_share) -> asio::awaitable<Status> {
    // Dialled by key only; the address comes from the book both devices were built with.
    auto dial = m->endpoint.connect(key, kSyncAlpn);
    auto connection = co_await std::move(dial);
    if (!connection) co_return fail("dial: " + connection.error());
    auto op = peer_session::handle_outgoing_peer(m, std::move(*connection), peer, explicit_share);
    co_return co_await std::move(op);
  }(a.manager(), b.key(), b.id(), explicit_share));
  // The dialler can finish before the acceptor does. The bounded wait turns a stuck acceptor into
  // an exception, where a bare get() would block the test forever.
  if (acceptor_result.wait_for(10s) != std::future_status::ready) throw std::runtime_error("acceptor hung");
  return {std::move(dialler), acceptor_result.get()};
}

// Polls `done` every 10 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline catches a condition that came true during the final sleep.
  // It also means `done` runs at least once, even with a limit of zero.
  return done();
}

}  // namespace tarv::sync::manager::testing
