/*
 * Runs one pull from announcement to landing. A ticket, taken synchronously as the announcement
 * comes in, ties it to a queue shared by the pulls of that path; the pull then waits its turn,
 * checks the landing, fetches the missing chunks while the file is assembled, and puts the file in
 * place. The ticket's number is compared with the queue's newest once before any work and again
 * before landing, and a pull that has been overtaken ends there. Failed pulls and landings are
 * reported only after the fetching has ended.
 */
#include "sync/tier2/client.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/async/mutex.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/tier2/fetch.h"

namespace tarv::sync::tier2::client {

// ---- one path's announcements, in order ----

struct PathQueue {
  async::AsyncMutex turn;                     // held by the pull that runs
  std::atomic<std::uint64_t> newest{0};       // the latest ticket given out
};

namespace {

std::mutex queues_mu;
// Weak, so a queue lives only as long as some ticket holds it; the map alone keeps none alive.
std::map<std::string, std::weak_ptr<PathQueue>> queues;

}  // namespace

PullTicket take_ticket(const std::filesystem::path& space_root, const std::string& relative_path, bool supersedes) {
  std::lock_guard lock(queues_mu);
  // Normalized by text alone, so "a/./b" and "a/b" share one queue.
  const std::string key = (space_root / relative_path).lexically_normal().string();
  auto queue = queues[key].lock();
  if (!queue) {
    // Swept only when a queue is created, which keeps paths with no running pull from piling up.
    std::erase_if(queues, [](const auto& e) { return e.second.expired(); });
    queue = std::make_shared<PathQueue>();
    queues[key] = queue;
  }
  // With newest at 4, a superseding announcement gets 5 and the pulls holding 4 will stop. One
  // that does not supersede reads 4 and shares it, so it stops nobody.
  const std::uint64_t sequence = supersedes ? queue->newest.fetch_add(1) + 1 : queue->newest.load();
  return {std::move(queue), sequence};
}

namespace {

// The least a file of `manifest` takes: every distinct chunk but the last is at least the
// smallest chunk any file is cut into. Distinct, as a manifest may repeat one chunk.
std::uint64_t least_size(const ChunkManifest& manifest) {
  // Sorted as a copy, since the manifest's order is the file's order.
  std::vector<Hash> distinct(manifest);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.empty()) return 0;
  // The last chunk counts as one byte: a manifest A, B, A has two distinct chunks and gives min +
  // 1.
  return (distinct.size() - 1) * storage::chunk_sizes_for(0).min + 1;
}

asio::awaitable<void> tell_landing_failed(const OpaqueAnnouncement& a, const ChunkManifest& manifest) {
  if (!a.landing_failed) co_return;
  // The callback is copied and the size computed here, before the hop to the blocking pool.
  auto told = async::run_blocking([told = a.landing_failed, bytes = least_size(manifest)] { told(bytes); });
  co_await std::move(told);
}

}  // namespace

asio::awaitable<PullOutcome> pull_and_land(PullTicket ticket, OpaqueAnnouncement a) {
  auto lock = ticket.queue->turn.lock();
  // Held until this coroutine returns, so checking, fetching and landing never overlap for one
  // path.
  auto turn = co_await std::move(lock);
  auto superseded = [&] {
    // Numbers only grow, so any difference means a newer announcement.
    if (ticket.queue->newest.load() == ticket.sequence) return false;
    log::info("[Tier2] " + a.relative_path + ": a newer version was announced, so this one is not put in place",
              {{"op", "tier2_superseded"}, {"path", a.relative_path}});
    return true;
  };
  if (superseded()) co_return PullOutcome{PullOutcome::Kind::Superseded, std::nullopt};

  // The announcement's manifest moves into the context: it may be 64 MiB.
  LandingContext ctx{a.space_root, a.space_id, a.relative_path, std::move(a.manifest), a.store, a.anti_loop, a.events};
  // The landing's checks come first and write nothing; when the file is to be written, it
  // is assembled while its pieces arrive. Nothing is reported before the pull has ended.
  auto checking = opaque::check_landing(ctx);
  const opaque::LandingCheck check = co_await std::move(checking);
  auto buffers = std::make_shared<BufferPool>();
  std::shared_ptr<opaque::Assembly> assembly;
  // When the check has already settled the outcome there is no assembly, yet the pull still fills
  // the store.
  if (!check.ends) {
    auto starting = opaque::Assembly::start(ctx, check.target, buffers);
    assembly = co_await std::move(starting);
  }
  auto pull = pull_into(a.endpoint, a.peer, a.relative_path, ctx.manifest, a.store, a.events, assembly, buffers);
  auto missing = co_await std::move(pull);
  Status written;
  if (assembly) {
    auto writing = assembly->written();
    written = co_await std::move(writing);
  }
  // Called before each failure is reported; the fetch lanes have dropped their shares by then, so
  // this one is the last.
  auto abandon = [&] { assembly.reset(); };  // removes the temporary file
  if (!missing) {
    abandon();
    opaque::report_landing_failed(ctx, "could not fetch it from the peer: " + missing.error());
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::PullFailed, std::nullopt};
  }
  if (*missing > 0 && assembly && assembly->stopped() && !written) {
    // The pull stopped because the landing had failed: that is what is reported.
    abandon();
    opaque::report_landing_failed(ctx, written.error());
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::Landed, LandingOutcome::Failed};
  }
  // Counts places in the manifest, not distinct chunks: one lost chunk named three times adds 3.
  if (*missing > 0) {
    abandon();
    opaque::report_landing_failed(ctx, std::to_string(*missing) + " of its " + std::to_string(ctx.manifest.size()) +
                                           " pieces did not arrive from the peer");
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
    co_return PullOutcome{PullOutcome::Kind::PiecesMissing, std::nullopt};
  }
  // The fetch may have taken long enough for a newer announcement to arrive. Chunks already
  // fetched stay in the store.
  if (superseded()) {
    abandon();
    co_return PullOutcome{PullOutcome::Kind::Superseded, std::nullopt};
  }
  LandingOutcome outcome = LandingOutcome::Failed;
  if (check.ends) {
    outcome = opaque::end_at_check(ctx, check);
  } else if (!written) {
    abandon();
    opaque::report_landing_failed(ctx, written.error());
  } else {
    auto placing = assembly->put_in_place(check);
    outcome = co_await std::move(placing);
    abandon();
  }
  log::info("[Tier2] " + a.relative_path + ": " + std::string(outcome_name(outcome)),
            {{"op", "tier2_landed"}, {"path", a.relative_path}});
  if (outcome == LandingOutcome::Failed) {
    auto tell = tell_landing_failed(a, ctx.manifest);
    co_await std::move(tell);
  }
  // Uses ctx.manifest because a.manifest was moved from above.
  if (a.landed && (outcome == LandingOutcome::Created || outcome == LandingOutcome::Replaced)) a.landed(ctx.manifest);
  co_return PullOutcome{PullOutcome::Kind::Landed, outcome};
}

namespace {

asio::awaitable<void> detached_pull(PullTicket ticket, OpaqueAnnouncement announcement) {
  try {
    auto op = pull_and_land(std::move(ticket), std::move(announcement));
    co_await std::move(op);
  } catch (const std::exception& e) {
    log::error(std::string("[Tier2] a pull ended abnormally: ") + e.what(), {{"op", "tier2_pull_aborted"}});
  }
}

}  // namespace

void pull_opaque_file(asio::any_io_executor executor, OpaqueAnnouncement announcement) {
  const bool answer = opaque::is_offered(announcement.space_root, announcement.relative_path, announcement.manifest);
  // Taken before the spawn, so numbers follow the order of calls and not of scheduling; it also
  // reads the announcement before the move below.
  auto ticket = take_ticket(announcement.space_root, announcement.relative_path, !answer);
  asio::co_spawn(executor, detached_pull(std::move(ticket), std::move(announcement)), asio::detached);
}

}  // namespace tarv::sync::tier2::client
