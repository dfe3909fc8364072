/*
 * Moves receive rounds through a two-stage pipeline in which each stage is a spawned task that
 * answers over a one-shot channel. start shifts the pipeline by one round, finish drains it, and
 * settle_all then settles the batch not yet handed off. The spawned tasks are static and do not
 * touch the members, so only the calling coroutine changes them. Calls to start and finish must
 * not overlap, because each takes a receiver out of its member before awaiting it.
 */
#include "sync/manager/file_sync/round_in_flight.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace tarv::sync::manager::file_sync::handshake {
namespace {

// Each stage begins on a fresh turn of the executor: co_spawn runs a task inline up to its
// first wait, and a round of files that are no text has none before its events are out,
// so the turn would stop reading until that whole round had settled.
asio::awaitable<void> fresh_turn() {
  auto ex = co_await asio::this_coro::executor;
  auto posted = asio::post(ex, asio::use_awaitable);
  co_await std::move(posted);
}

}  // namespace

asio::awaitable<void> RoundInFlight::start(const FileSyncContext& ctx, ReceiveBatch& batch, std::vector<std::string>& written) {
  if (batch.files.empty() && batch.histories.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  if (writing_) {
    auto rx = std::move(*writing_);
    writing_.reset();
    auto wait = rx.recv();
    auto round = co_await std::move(wait);
    // The older round must be settled before this one starts finishing: finishing_ holds a single
    // receiver, and ids are recorded in arrival order.
    auto settled = take_finishing(written);
    co_await std::move(settled);
    // No round comes back when the writer ended without sending one; there is then nothing to
    // finish.
    if (round) {
      finishing_paths_ = std::move(writing_paths_);
      auto [tx, done] = async::oneshot<std::vector<std::string>>();
      finishing_.emplace(std::move(done));
      asio::co_spawn(ex, finish_on_its_own(ctx, std::move(*round), std::move(tx)), asio::detached);
    }
    writing_paths_.clear();
  }
  // Slots alternate 0, 1, 0: the third round may take slot 0 again because the first was awaited
  // in take_finishing just above.
  batch.note_slot = next_slot_;
  next_slot_ = 1 - next_slot_;
  // Copied before the exchange below empties the batch, so holds can answer for it while the task
  // owns it.
  writing_paths_ = batch.paths;
  auto [tx, rx] = async::oneshot<WrittenRound>();
  writing_.emplace(std::move(rx));
  asio::co_spawn(ex, write_on_its_own(ctx, std::exchange(batch, ReceiveBatch{}), std::move(tx)), asio::detached);
}

// The last round is finished here rather than in a task, and only after the older one, so written
// keeps arrival order.
asio::awaitable<void> RoundInFlight::finish(const FileSyncContext& ctx, std::vector<std::string>& written) {
  std::optional<WrittenRound> last;
  if (writing_) {
    auto rx = std::move(*writing_);
    writing_.reset();
    auto wait = rx.recv();
    last = co_await std::move(wait);
  }
  auto settled = take_finishing(written);
  co_await std::move(settled);
  writing_paths_.clear();
  if (last) {
    auto rest = finish_round(ctx, *last, written);
    co_await std::move(rest);
  }
}

asio::awaitable<void> RoundInFlight::take_finishing(std::vector<std::string>& written) {
  if (!finishing_) co_return;
  auto rx = std::move(*finishing_);
  finishing_.reset();
  finishing_paths_.clear();
  auto wait = rx.recv();
  if (auto got = co_await std::move(wait)) written.insert(written.end(), got->begin(), got->end());
}

asio::awaitable<void> RoundInFlight::write_on_its_own(FileSyncContext ctx, ReceiveBatch batch,
                                                      async::OneShotSender<WrittenRound> out) {
  auto turn = fresh_turn();
  co_await std::move(turn);
  WrittenRound round;
  auto write = write_round(ctx, batch, round);
  co_await std::move(write);
  out.send(std::move(round));
}

asio::awaitable<void> RoundInFlight::finish_on_its_own(FileSyncContext ctx, WrittenRound round,
                                                       async::OneShotSender<std::vector<std::string>> out) {
  auto turn = fresh_turn();
  co_await std::move(turn);
  std::vector<std::string> written;
  auto finish = finish_round(ctx, round, written);
  co_await std::move(finish);
  out.send(std::move(written));
}

asio::awaitable<void> settle_all(const FileSyncContext& ctx, RoundInFlight& in_flight, ReceiveBatch& batch,
                                 std::vector<std::string>& written) {
  auto finish = in_flight.finish(ctx, written);
  co_await std::move(finish);
  auto settle = settle_batch(ctx, batch, written);
  co_await std::move(settle);
}

}  // namespace tarv::sync::manager::file_sync::handshake
