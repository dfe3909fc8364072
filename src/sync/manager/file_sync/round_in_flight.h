// Rounds settling while the receive turn reads the next one, in two stages: a round's
// note, histories and files are written while the round before it records its ids and
// loads its actors. At most two rounds are in flight, each under a note of its own, and
// their stages run in arrival order: a round's ids are recorded only after the rounds
// before it settled. The tasks own copies of what they need, so they run to their end
// even when the turn that handed them off is gone.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "sync/manager/file_sync/context.h"
#include "sync/manager/file_sync/receive_round.h"

namespace tarv::sync::manager::file_sync::handshake {

class RoundInFlight {
 public:
  // Hands the batch off to settle on its own, once the round before it is written and
  // the one before that has settled.
  asio::awaitable<void> start(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written);
  // Waits until every round handed off has settled, and adds the files they wrote.
  asio::awaitable<void> finish(const FileSyncContext& ctx, std::vector<std::string>& written);
  // Whether a round still settling holds a file at the path.
  bool holds(const std::string& rel) const {
    return (writing_ && writing_paths_.contains(rel)) || (finishing_ && finishing_paths_.contains(rel));
  }

 private:
  asio::awaitable<void> take_finishing(std::vector<std::string>& written);
  static asio::awaitable<void> write_on_its_own(FileSyncContext ctx, ReceiveBatch batch, async::OneShotSender<WrittenRound> out);
  static asio::awaitable<void> finish_on_its_own(FileSyncContext ctx, WrittenRound round,
                                                 async::OneShotSender<std::vector<std::string>> out);

  std::optional<async::OneShotReceiver<WrittenRound>> writing_;
  std::unordered_set<std::string> writing_paths_;
  std::optional<async::OneShotReceiver<std::vector<std::string>>> finishing_;
  std::unordered_set<std::string> finishing_paths_;
  int next_slot_ = 0;
};

// The round still settling, then the batch gathered since: everything received so far
// is settled when this returns.
asio::awaitable<void> settle_all(const FileSyncContext& ctx, RoundInFlight& in_flight, ReceiveBatch& batch,
                                 std::vector<std::string>& written);

}  // namespace tarv::sync::manager::file_sync::handshake
