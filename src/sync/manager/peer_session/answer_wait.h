// The wait for the local user's answer to a question a peer's session put: the question's
// slot waits in a table under the peer, marked with a token that tells it from a newer
// question of the same peer.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/guarded.h"

namespace tarv::sync::manager::peer_session {

// Waits up to `timeout` for the answer, then takes the slot out of `slots` if it is still
// the one `token` marks, whatever ended the wait: an answer given later finds nothing (and
// grants nothing through it). None: the time ran out; none inside: the slot's sender went
// without an answer.
template <class Slot, class T>
asio::awaitable<std::optional<std::optional<T>>> await_answer(async::Guarded<std::map<std::string, Slot>>& slots,
                                                              std::string peer, std::uint64_t token,
                                                              async::OneShotReceiver<T> receiver,
                                                              std::chrono::steady_clock::duration timeout) {
  auto wait = receiver.recv_for(timeout);
  auto answer = co_await std::move(wait);
  {
    auto op = slots.lock();
    auto pending = co_await std::move(op);
    if (auto it = pending->find(peer); it != pending->end() && it->second.token == token) pending->erase(it);
  }
  co_return answer;
}

}  // namespace tarv::sync::manager::peer_session
