/*
 * Prepares file messages before their turn and parks each answer in a map of one-shot receivers
 * keyed by path. ask_files splits the reads over two pool jobs that run read_for_sending, while
 * ask_histories spawns one coroutine, fetch, that collects the actors' states. The maps are
 * touched only by the asking side; the jobs and the task hold just the senders. A path already
 * waiting in a map is not asked twice, and take_history or take_file frees it again.
 */
#include "sync/manager/file_sync/send_ahead.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include "crdt/actor_client.h"
#include "platform/async/runtime.h"
#include "sync/manager/file_sync/actor_client.h"
#include "sync/manager/file_sync/io.h"
#include "sync/manager/file_sync/turn_files.h"
#include "protocol/frame.h"

namespace tarv::sync::manager::file_sync::handshake {

namespace stdfs = std::filesystem;
using protocol::Bytes;
using protocol::SyncMessage;

FileRead read_for_sending(const FileSyncContext& ctx, const std::string& rel, const std::optional<std::string>& file_id,
                          bool kept_whole_possible) {
  FileRead out;
  std::error_code ec;
  out.size = stdfs::file_size(ctx.full_path(rel), ec);
  if (ec) {
    out.stat_error = ec.message();
    return out;
  }
  out.whole = kept_whole_possible && (io::kept_whole_by_size(out.size, rel) || recorded_whole(ctx, rel));
  if (out.whole) return out;
  // created keeps its initial "not read" error here, so a caller must look at whole and size
  // before it looks at created.
  if (protocol::oversize_reason(out.size)) return out;
  auto bytes = io::read_regular_file(ctx, rel);
  if (!bytes) {
    out.created = std::unexpected(bytes.error());
    return out;
  }
  if (kept_whole_possible)
    record_whole_version(ctx, rel, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  // The string is emptied once its bytes are in the message, so encoding holds two copies of the
  // file instead of three.
  SyncMessage m = SyncMessage::FileCreated{rel, Bytes(bytes->begin(), bytes->end()), file_id, std::nullopt};
  *bytes = std::string();
  out.created = m.encode();
  return out;
}

void SendAhead::ask_histories(const FileSyncContext& ctx, std::vector<std::string> rels, const asio::any_io_executor& ex) {
  std::vector<HistoryAsk> asked;
  for (auto& rel : rels) {
    if (histories_.contains(rel)) continue;
    auto [tx, rx] = async::oneshot<History>();
    histories_.emplace(rel, std::move(rx));
    asked.push_back(HistoryAsk{std::move(rel), std::move(tx)});
  }
  if (!asked.empty()) asio::co_spawn(ex, fetch(ctx.registry, std::move(asked)), asio::detached);
}

void SendAhead::ask_files(const FileSyncContext& ctx, std::vector<FileAsk> files) {
  std::vector<std::pair<FileAsk, async::OneShotSender<FileRead>>> jobs;
  for (auto& file : files) {
    if (files_.contains(file.rel)) continue;
    auto [tx, rx] = async::oneshot<FileRead>();
    files_.emplace(file.rel, std::move(rx));
    jobs.emplace_back(std::move(file), std::move(tx));
  }
  // Rounded up so that two jobs suffice: 5 files split into 3 and 2. With no files half is 0, but
  // the loop below then does not run.
  const std::size_t half = (jobs.size() + 1) / 2;
  auto& pool = async::default_blocking_pool();
  const bool kept_whole_possible = ctx.tier2 && ctx.kept_whole;
  for (std::size_t from = 0; from < jobs.size(); from += half) {
    const auto to = jobs.begin() + static_cast<std::ptrdiff_t>(std::min(jobs.size(), from + half));
    std::vector<std::pair<FileAsk, async::OneShotSender<FileRead>>> part(
        std::make_move_iterator(jobs.begin() + static_cast<std::ptrdiff_t>(from)), std::make_move_iterator(to));
    // Answers go out one by one, so the first file can be sent while the rest of the part is still
    // being read.
    asio::post(pool, [ctx, part = std::move(part), kept_whole_possible]() mutable {
      for (auto& [file, out] : part) out.send(read_for_sending(ctx, file.rel, file.file_id, kept_whole_possible));
    });
  }
}

asio::awaitable<void> SendAhead::fetch(std::shared_ptr<watcher::ActorRegistry> registry, std::vector<HistoryAsk> asked) {
  std::vector<std::optional<actors::RequestSender>> senders;
  {
    // The registry stays locked only while the senders are collected, not while the actors answer.
    auto op = registry->lock();
    auto locked = co_await std::move(op);
    for (const auto& ask : asked) senders.push_back(watcher::ActorRegistry::sender_of(locked.map(), ask.rel));
  }
  std::vector<std::optional<asio::awaitable<Result<Bytes>>>> answers;
  for (auto& sender : senders)
    answers.push_back(sender ? std::optional(crdt::actor::ActorClient(std::move(*sender)).full_state()) : std::nullopt);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (!answers[i]) {
      asked[i].out.send(std::nullopt);
      continue;
    }
    auto answer = co_await std::move(*answers[i]);
    // An actor's error is passed on unencoded; the send turn reports it.
    if (answer) answer = SyncMessage(SyncMessage::FileUpdate{asked[i].rel, std::move(*answer)}).encode();
    asked[i].out.send(std::move(answer));
  }
}

}  // namespace tarv::sync::manager::file_sync::handshake
