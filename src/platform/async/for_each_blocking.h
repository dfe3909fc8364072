// Many small blocking jobs (file reads, decodes) awaited as one: a few slices of them on
// the blocking pool side by side, the caller resuming on its own executor.
#pragma once

#include <algorithm>
#include <cstddef>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"

namespace tarv::async {

// Runs fn(i) for every i below `count` on the blocking pool, in a few slices side by side,
// and returns once every call has returned. `fn` is borrowed until then.
template <class F>
asio::awaitable<void> for_each_blocking(std::size_t count, F* fn) {
  if (count == 0) co_return;
  constexpr std::size_t kSlices = 4;
  const std::size_t slices = std::min(kSlices, count);
  auto ex = co_await asio::this_coro::executor;
  auto channel = unbounded<bool>();
  auto finished = std::move(channel.second);
  {
    auto running = std::move(channel.first);
    for (std::size_t s = 0; s < slices; ++s) {
      auto slice = [](F* f, std::size_t begin, std::size_t end, UnboundedSender<bool> alive) -> asio::awaitable<void> {
        auto run = run_blocking([f, begin, end] {
          for (std::size_t i = begin; i < end; ++i) (*f)(i);
        });
        co_await std::move(run);
        (void)alive;
      };
      asio::co_spawn(ex, slice(fn, s * count / slices, (s + 1) * count / slices, running), asio::detached);
    }
  }
  // Only the slices hold senders now: the channel reports closed once every one has ended.
  for (std::size_t i = 0; i <= slices; ++i) {
    auto next = finished.recv();
    if (!co_await std::move(next)) break;
  }
}

}  // namespace tarv::async
