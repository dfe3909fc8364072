/*
 * Runs coroutines on one strand, keeps a record of each until it ends, and cancels them singly or
 * all together. The spawn functions wrap a body in run_actor or run_task, whose frame keeps the
 * system alive; start records and launches it, and finished removes the record. mu_ guards the
 * task map, the cancellers and the key counter, while a State's signal and flag belong to the
 * strand, so abort and shutdown post their work there.
 */
#include "platform/actor/actor.h"

#include <asio/post.hpp>

#include <exception>
#include <vector>

namespace tarv::actor {

ActorId next_actor_id() {
  // Counting starts at 1, which leaves 0 to a default-constructed ActorId.
  static std::atomic<std::uint64_t> counter{0};
  return ActorId{++counter};
}

// Shared by the handles, the task map and the completion handler, because the signal must outlive
// the coroutine bound to its slot.
struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : strand(std::move(ex)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // touched only on the strand
  bool done = false;                 // likewise
};

void TaskHandle::abort() const {
  if (!state_) return;
  asio::post(state_->strand, [st = state_] {
    if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

std::shared_ptr<ActorSystem> ActorSystem::create(std::string name, asio::any_io_executor executor) {
  return std::shared_ptr<ActorSystem>(new ActorSystem(std::move(name), std::move(executor)));
}

ActorSystem::ActorSystem(std::string name, asio::any_io_executor executor)
    : name_(std::move(name)), strand_(asio::make_strand(std::move(executor))) {}

ActorSystem::~ActorSystem() = default;

void ActorSystem::start(const std::shared_ptr<TaskHandle::State>& state, asio::awaitable<void> body) {
  std::uint64_t key;
  {
    // The record goes in before the launch: a task that ended first would find nothing to erase
    // and leave its entry behind.
    std::lock_guard lock(mu_);
    key = next_key_++;
    tasks_.emplace(key, state);
  }
  std::weak_ptr<ActorSystem> weak = weak_from_this();
  asio::co_spawn(strand_, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [weak, key, state](std::exception_ptr) {
                   state->done = true;
                   if (auto self = weak.lock()) self->finished(key);
                 }));
}

void ActorSystem::finished(std::uint64_t key) {
  std::lock_guard lock(mu_);
  tasks_.erase(key);
}

namespace {

asio::awaitable<void> run_actor(std::shared_ptr<ActorSystem> sys, ActorId id, std::string name,
                                asio::awaitable<Status> body, std::optional<Supervision> supervisor) {
  // Covers a shutdown that comes after the spawn but before the first step: the body never starts
  // and nothing is reported.
  if (sys->stopped()) co_return;
  ChildEnded ended{id, std::move(name)};
  try {
    Status outcome = co_await std::move(body);
    if (outcome) {
      ended.how = ChildEnded::How::Stopped;
    } else {
      ended.how = ChildEnded::How::Failed;
      ended.detail = outcome.error();
    }
  } catch (const std::exception& e) {
    ended.how = ChildEnded::How::Aborted;
    ended.detail = std::string("panicked: ") + e.what();
  } catch (...) {
    ended.how = ChildEnded::How::Aborted;
    ended.detail = "panicked";
  }
  // An end caused by shutdown is nobody's news.
  if (sys->stopped()) co_return;
  // Both the optional and the function inside it are tested, since calling an empty std::function
  // throws.
  if (supervisor && *supervisor) (*supervisor)(std::move(ended));
}

asio::awaitable<void> run_task(std::shared_ptr<ActorSystem> sys, asio::awaitable<void> body) {
  if (sys->stopped()) co_return;
  try {
    co_await std::move(body);
  } catch (...) {
    // A cancelled timer unwinds here; a helper task has no one to report to.
  }
}

}  // namespace

TaskHandle ActorSystem::spawn_actor(ActorId id, std::string actor_name, asio::awaitable<Status> body,
                                    std::optional<Supervision> supervisor) {
  TaskHandle h;
  if (stopped()) return h;
  h.state_ = std::make_shared<TaskHandle::State>(strand_);
  start(h.state_, run_actor(shared_from_this(), id, std::move(actor_name), std::move(body), std::move(supervisor)));
  return h;
}

TaskHandle ActorSystem::spawn_task(asio::awaitable<void> body) {
  TaskHandle h;
  if (stopped()) return h;
  h.state_ = std::make_shared<TaskHandle::State>(strand_);
  start(h.state_, run_task(shared_from_this(), std::move(body)));
  return h;
}

void ActorSystem::at_shutdown(std::function<void()> cancel) {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that shutdown holds while it sets the flag and takes the list, so a
    // canceller is either in that list or run below, not lost between the two.
    if (!stopped()) {
      cancellers_.push_back(std::move(cancel));
      return;
    }
  }
  cancel();
}

void ActorSystem::shutdown() {
  std::vector<std::function<void()>> cancellers;
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true)) return;
    cancellers = std::move(cancellers_);
  }
  // Run without mu_ held, so a canceller may call back into the system.
  for (auto& c : cancellers) c();
  asio::post(strand_, [self = shared_from_this()] {
    // The states are copied out first because a signal may end a task on the spot, and finished
    // then locks mu_ and changes the map.
    std::vector<std::shared_ptr<TaskHandle::State>> all;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [k, st] : self->tasks_) all.push_back(st);
    }
    for (auto& st : all)
      if (!st->done) st->signal.emit(asio::cancellation_type::terminal);
  });
}

std::size_t ActorSystem::live() const {
  // A cancelled task still counts until its completion handler has run.
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace tarv::actor
