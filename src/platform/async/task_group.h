// Waits for a group of spawned tasks to end. Each task is given a Member, taken by join()
// before it is spawned, and holds it for its whole life; wait() returns once every Member
// is gone, however its task ended (returned, threw, or was dropped unstarted). A Member
// is let go early by leave(). Threads: Members may be let go on any thread; join() and
// wait() belong to the task that owns the group.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "platform/async/channel.h"

namespace tarv::async {

class TaskGroup {
 public:
  class Member {
   public:
    void leave() { held_.reset(); }

   private:
    friend class TaskGroup;
    explicit Member(UnboundedSender<bool> held) : held_(std::move(held)) {}
    std::optional<UnboundedSender<bool>> held_;
  };

  TaskGroup() {
    auto [tx, rx] = unbounded<bool>();
    own_.emplace(std::move(tx));
    ended_.emplace(std::move(rx));
  }

  // A Member for one more task; not after wait().
  Member join() { return Member(*own_); }

  // Returns once every Member handed out is gone. Nothing is ever sent: the channel
  // closes when its last sender, the last Member, goes.
  asio::awaitable<void> wait() {
    own_.reset();
    for (;;) {
      auto next = ended_->recv();
      if (!co_await std::move(next)) co_return;
    }
  }

 private:
  std::optional<UnboundedSender<bool>> own_;
  std::optional<UnboundedReceiver<bool>> ended_;
};

}  // namespace tarv::async
