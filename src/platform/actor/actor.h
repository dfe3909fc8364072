// A small actor runtime over the asynchronous runtime. An ActorSystem runs its actors and
// helper tasks on one strand of a given executor; each actor serves a mailbox of at most
// 128 messages per lane. Sends never wait: a message that finds its lane full, or the actor
// gone, is refused and the sender decides what that means.
//
// Two lanes per mailbox: the control lane (timers, counts, the owner's own commands) is
// always served before the data lane (what arrives from outside, such as datagrams), so a
// flood on the data lane can neither fill the control lane nor delay it behind itself.
//
// Supervision: an actor's body returns Status. When it ends, its supervisor (if it has
// one) is told once, with a ChildEnded event: stopped (returned normally), failed
// (returned an error) or aborted (threw). Shutting the system down cancels every actor and
// task at its next point of waiting; those ends are not reported.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/channel.h"
#include "platform/async/wait.h"
#include "platform/util/result.h"

namespace tarv::actor {

constexpr std::size_t kMailboxCapacity = 128;

struct ActorId {
  std::uint64_t value = 0;
  friend auto operator<=>(const ActorId&, const ActorId&) = default;
  // "ActorId(7)"
  std::string to_string() const { return fmt::format("ActorId({})", value); }
};

// A fresh id from a process-wide counter.
ActorId next_actor_id();

enum class Lane { Control, Data };

enum class SendError { Full, Closed };

namespace detail {

template <class T>
struct MailboxState {
  std::mutex mu;
  std::deque<T> control;
  std::deque<T> data;
  std::size_t refs = 0;  // live ActorRefs
  bool receiver_gone = false;
  bool shut = false;  // the system shut down: waits end at once
  async::detail::WaiterList waiters;

  std::deque<T>& lane(Lane l) { return l == Lane::Control ? control : data; }
};

}  // namespace detail

// A reference to an actor's mailbox, bound to one lane. Copyable; while any exists the
// mailbox stays open.
template <class T>
class ActorRef {
 public:
  ActorRef() = default;
  ActorRef(std::shared_ptr<detail::MailboxState<T>> s, ActorId id, Lane lane) : s_(std::move(s)), id_(id), lane_(lane) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->refs;
    }
  }
  ActorRef(const ActorRef& o) : ActorRef(o.s_, o.id_, o.lane_) {}
  ActorRef(ActorRef&& o) noexcept : s_(std::move(o.s_)), id_(o.id_), lane_(o.lane_) {}
  ActorRef& operator=(ActorRef o) noexcept {
    std::swap(s_, o.s_);
    std::swap(id_, o.id_);
    std::swap(lane_, o.lane_);
    return *this;
  }
  ~ActorRef() { release(); }

  ActorId id() const { return id_; }
  Lane lane() const { return lane_; }
  explicit operator bool() const { return s_ != nullptr; }
  void reset() { release(); }

  // Never waits.
  std::expected<void, SendError> try_send(T msg) const {
    if (!s_) return std::unexpected(SendError::Closed);
    std::lock_guard lock(s_->mu);
    if (s_->receiver_gone) return std::unexpected(SendError::Closed);
    auto& q = s_->lane(lane_);
    if (q.size() >= kMailboxCapacity) return std::unexpected(SendError::Full);
    q.push_back(std::move(msg));
    s_->waiters.wake_one();
    return {};
  }
  bool send(T msg) const { return try_send(std::move(msg)).has_value(); }

 private:
  void release() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->refs == 0) s_->waiters.wake_all();
    }
    s_.reset();
  }
  std::shared_ptr<detail::MailboxState<T>> s_;
  ActorId id_;
  Lane lane_ = Lane::Data;
};

// The receiving end, owned by the actor.
template <class T>
class Mailbox {
 public:
  explicit Mailbox(ActorId id) : s_(std::make_shared<detail::MailboxState<T>>()), id_(id) {}
  Mailbox(Mailbox&&) noexcept = default;
  Mailbox& operator=(Mailbox&&) noexcept = default;
  ~Mailbox() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
    s_->control.clear();
    s_->data.clear();
  }

  ActorId id() const { return id_; }
  ActorRef<T> ref(Lane lane) const { return ActorRef<T>(s_, id_, lane); }

  // The next message, control lane first; nullopt once nothing is queued and no reference
  // is left. Cancellable.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return std::move(*v);
      bool closed = false;
      auto parked = async::detail::suspend([&](std::shared_ptr<async::detail::Waiter> w) {
        std::lock_guard lock(s_->mu);
        if (s_->shut) {
          w->cancel();
        } else if (!s_->control.empty() || !s_->data.empty()) {
          w->wake();
        } else if (s_->refs == 0) {
          closed = true;
          w->wake();
        } else {
          s_->waiters.push(std::move(w));
        }
      });
      co_await std::move(parked);
      if (closed) co_return std::nullopt;
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    for (auto* q : {&s_->control, &s_->data}) {
      if (!q->empty()) {
        T v = std::move(q->front());
        q->pop_front();
        return v;
      }
    }
    return std::nullopt;
  }

  // Ends the current and every later wait of recv (it throws operation_aborted), from any
  // thread, so a parked actor does not outlive a runtime that stops. Holds the mailbox weakly.
  std::function<void()> canceller() const {
    std::weak_ptr<detail::MailboxState<T>> weak = s_;
    return [weak] {
      auto s = weak.lock();
      if (!s) return;
      async::detail::WaiterList parked;
      {
        std::lock_guard lock(s->mu);
        s->shut = true;
        std::swap(parked, s->waiters);
      }
      parked.cancel_all();
    };
  }

  std::size_t queued(Lane lane) const {
    std::lock_guard lock(s_->mu);
    return s_->lane(lane).size();
  }

 private:
  std::shared_ptr<detail::MailboxState<T>> s_;
  ActorId id_;
};

struct ChildEnded {
  enum class How { Stopped, Failed, Aborted };
  ActorId id;
  std::string name;
  How how = How::Stopped;
  std::string detail;  // the error text (Failed) or the runtime's reason (Aborted)
};

// Told of a child's end, once, on the system's strand; must not wait.
using Supervision = std::function<void(ChildEnded)>;

// A task started on the system; abort() cancels it at its next point of waiting (nothing
// when it has ended). Copyable handle; dropping it does not cancel.
class TaskHandle {
 public:
  TaskHandle() = default;
  void abort() const;
  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  friend class ActorSystem;
  struct State;
  std::shared_ptr<State> state_;
};

class ActorSystem : public std::enable_shared_from_this<ActorSystem> {
 public:
  // `name` is for logs; the system's work runs on a new strand of `executor`.
  static std::shared_ptr<ActorSystem> create(std::string name, asio::any_io_executor executor);
  ~ActorSystem();

  const std::string& name() const { return name_; }
  asio::any_io_executor executor() const { return strand_; }
  bool stopped() const { return stopped_.load(); }

  // Starts `body` as the actor `actor_name`. Its end is reported to `supervisor` when given.
  TaskHandle spawn_actor(ActorId id, std::string actor_name, asio::awaitable<Status> body,
                         std::optional<Supervision> supervisor = std::nullopt);
  // Starts a helper task (a timer, say) that ends with the system.
  TaskHandle spawn_task(asio::awaitable<void> body);

  // Cancels every actor and task at its next point of waiting and refuses new ones. Any
  // thread; does not wait; later calls do nothing. Registered cancellers (see
  // Mailbox::canceller) run at once on the calling thread.
  void shutdown();
  // Runs `cancel` at shutdown (at once when the system is already shut down).
  void at_shutdown(std::function<void()> cancel);
  // Live actors and tasks (for tests).
  std::size_t live() const;

 private:
  ActorSystem(std::string name, asio::any_io_executor executor);
  void start(const std::shared_ptr<TaskHandle::State>& state, asio::awaitable<void> body);
  void finished(std::uint64_t key);

  std::string name_;
  asio::strand<asio::any_io_executor> strand_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<TaskHandle::State>> tasks_;
  std::vector<std::function<void()>> cancellers_;
  std::uint64_t next_key_ = 0;
};

}  // namespace tarv::actor
