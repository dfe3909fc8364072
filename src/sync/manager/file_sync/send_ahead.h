// What the send turn needs of files a few steps ahead of their turn, asked for a block at
// a time so that it is ready when their turn comes: histories from their actors (which
// answer side by side), and files to send read and encoded on the blocking pool. Only the
// writing follows the plan one step at a time. Each hand-off to another thread costs a
// wake-up, so a block's files are read by two pool jobs and its histories are asked by one
// task, with one look-up in the registry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/async/channel.h"
#include "platform/util/result.h"
#include "sync/manager/file_sync/context.h"
#include "protocol/message.h"

namespace tarv::sync::manager::file_sync::handshake {

// A file to send as it was found a few files ahead of its turn: its size, and unless
// its size keeps it from going in one message, its FileCreated message encoded (or why
// it could not be read). What it found is reported only at its turn, in plan order.
struct FileRead {
  std::optional<std::string> stat_error;
  std::uint64_t size = 0;
  bool whole = false;  // it goes as chunks once the handshake is done
  Result<protocol::Bytes> created = fail("not read");
};

// Reads and encodes one file to send (FileRead). With `kept_whole_possible`, a file too
// large for one message or recorded whole is only sized, and a version that is not text
// is recorded as sent whole. Blocking.
FileRead read_for_sending(const FileSyncContext& ctx, const std::string& rel, const std::optional<std::string>& file_id,
                          bool kept_whole_possible);

class SendAhead {
 public:
  // A file's FileUpdate message made of what its actor answered, or the answer's error;
  // none when the file has no actor.
  using History = std::optional<Result<protocol::Bytes>>;
  // A file to read and encode: its path and our id for it.
  struct FileAsk {
    std::string rel;
    std::optional<std::string> file_id;
  };

  // The histories of the files, asked of their actors by a task of their own.
  void ask_histories(const FileSyncContext& ctx, std::vector<std::string> rels, const asio::any_io_executor& ex);
  // Reads the files, in order, in two jobs of the blocking pool: the first files are ready
  // soon, and two threads read side by side.
  void ask_files(const FileSyncContext& ctx, std::vector<FileAsk> files);
  // The answers asked for earlier, or none when they were not asked.
  std::optional<async::OneShotReceiver<History>> take_history(const std::string& rel) { return take(histories_, rel); }
  std::optional<async::OneShotReceiver<FileRead>> take_file(const std::string& rel) { return take(files_, rel); }

 private:
  struct HistoryAsk {
    std::string rel;
    async::OneShotSender<History> out;
  };
  template <class T>
  static std::optional<T> take(std::unordered_map<std::string, T>& asked, const std::string& rel) {
    auto it = asked.find(rel);
    if (it == asked.end()) return std::nullopt;
    auto rx = std::move(it->second);
    asked.erase(it);
    return rx;
  }
  // Sends every request before it awaits the first answer, so the actors work side by side,
  // and encodes each message here, off the turn that writes it.
  static asio::awaitable<void> fetch(std::shared_ptr<watcher::ActorRegistry> registry, std::vector<HistoryAsk> asked);

  std::unordered_map<std::string, async::OneShotReceiver<History>> histories_;
  std::unordered_map<std::string, async::OneShotReceiver<FileRead>> files_;
};

}  // namespace tarv::sync::manager::file_sync::handshake
