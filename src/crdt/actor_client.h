// The one way to talk to a file's CRDT actor from a task: `co_await client.local_change(text)`
// and so on. Each call builds the request around a fresh one-shot reply channel and sends
// it at once (so requests reach the actor in the order of the calls); the awaitable it
// gives waits for the answer. A request that cannot be sent, or whose reply channel closes
// without an answer, fails with the text its `Wording` gives for that. Requests
// whose reply is itself a result pass the actor's error text through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crdt/actor.h"

namespace tarv::crdt::actor {

// Whose words a call fails with when the actor does not answer.
enum class Wording : std::uint8_t {
  Short,    // the file synchronisation and most requesters
  Watcher,  // the local watcher's modified-file handler
  Load,     // starting an actor for a file
};
// How a request went unanswered: it was not delivered, or its reply channel closed first.
enum class Unanswered : std::uint8_t { NotSent, Closed };

// Short: "CRDT actor shut down", "Reply channel closed"; Watcher: kActorGone, "Actor reply
// channel closed"; Load: kActorGone, "actor died while loading".
constexpr std::string_view unanswered_text(Wording wording, Unanswered how) {
  if (how == Unanswered::NotSent) return wording == Wording::Short ? "CRDT actor shut down" : kActorGone;
  switch (wording) {
    case Wording::Short: return "Reply channel closed";
    case Wording::Watcher: return "Actor reply channel closed";
    case Wording::Load: return "actor died while loading";
  }
  return "Reply channel closed";
}

class ActorClient {
 public:
  explicit ActorClient(RequestSender sender, std::optional<std::string> trace_id = std::nullopt,
                       Wording wording = Wording::Short)
      : sender_(std::move(sender)), trace_id_(std::move(trace_id)), wording_(wording) {}

  const RequestSender& sender() const { return sender_; }

  asio::awaitable<Result<Bytes>> load_file(std::string path, std::optional<std::string> given_id = std::nullopt,
                                           bool from_peer = false,
                                           std::optional<std::filesystem::path> space_root = std::nullopt) {
    return ask<Result<Bytes>>([path = std::move(path), given_id = std::move(given_id), from_peer,
                               space_root = std::move(space_root)](Reply<Result<Bytes>> reply) mutable {
      return CrdtRequest::LoadFile{std::move(path), std::move(given_id), from_peer, std::move(reply), std::nullopt,
                                   std::move(space_root)};
    });
  }
  asio::awaitable<Result<Bytes>> local_change(std::string text) {
    return ask<Result<Bytes>>([text = std::move(text)](Reply<Result<Bytes>> reply) mutable {
      return CrdtRequest::LocalChange{std::move(text), std::move(reply)};
    });
  }
  asio::awaitable<Result<ApplyRemoteReply>> apply_remote(Bytes update, bool peer_update) {
    return ask<Result<ApplyRemoteReply>>(
        [update = std::move(update), peer_update](Reply<Result<ApplyRemoteReply>> reply) mutable {
          return CrdtRequest::ApplyRemote{std::move(update), peer_update, std::move(reply)};
        });
  }
  asio::awaitable<Result<Bytes>> state_vector() {
    return ask<Bytes>([](Reply<Bytes> reply) { return CrdtRequest::StateVector{std::move(reply)}; });
  }
  asio::awaitable<Result<Bytes>> encode_update(Bytes state_vector) {
    return ask<Result<Bytes>>([sv = std::move(state_vector)](Reply<Result<Bytes>> reply) mutable {
      return CrdtRequest::EncodeUpdate{std::move(sv), std::move(reply)};
    });
  }
  asio::awaitable<Result<Bytes>> full_state() {
    return ask<Bytes>([](Reply<Bytes> reply) { return CrdtRequest::FullState{std::move(reply)}; });
  }
  asio::awaitable<Result<std::string>> document_text() {
    return ask<std::string>([](Reply<std::string> reply) { return CrdtRequest::DocumentText{std::move(reply)}; });
  }
  asio::awaitable<Result<std::vector<ItemConflict>>> list_board_conflicts() {
    return ask<std::vector<ItemConflict>>(
        [](Reply<std::vector<ItemConflict>> reply) { return CrdtRequest::ListBoardConflicts{std::move(reply)}; });
  }
  asio::awaitable<Status> resolve_board_conflict(std::string key, ConflictChoice choice) {
    return ask<Status>([key = std::move(key), choice](Reply<Status> reply) mutable {
      return CrdtRequest::ResolveBoardConflict{std::move(key), choice, std::move(reply)};
    });
  }
  asio::awaitable<Status> persist_and_write(std::string path) {
    return ask<Status>([path = std::move(path)](Reply<Status> reply) mutable {
      return CrdtRequest::PersistAndWrite{std::move(path), std::move(reply)};
    });
  }
  asio::awaitable<Result<AdoptOutcome>> adopt_entry(Bytes update) {
    return ask<Result<AdoptOutcome>>([update = std::move(update)](Reply<Result<AdoptOutcome>> reply) mutable {
      return CrdtRequest::AdoptEntry{std::move(update), std::move(reply)};
    });
  }
  asio::awaitable<Result<CrdtPerfCounters>> perf_stats() {
    return ask<CrdtPerfCounters>([](Reply<CrdtPerfCounters> reply) { return CrdtRequest::PerfStats{std::move(reply)}; });
  }
  asio::awaitable<Result<std::string>> file_id() {
    return ask<std::string>([](Reply<std::string> reply) { return CrdtRequest::FileId{std::move(reply)}; });
  }
  // No reply: fails only when the actor has ended.
  Status path_moved(std::string new_path) const {
    if (!send(CrdtRequest{CrdtRequest::PathMoved{std::move(new_path)}}))
      return fail(std::string(unanswered_text(wording_, Unanswered::NotSent)));
    return {};
  }

 private:
  template <class T>
  struct Flat {
    using type = Result<T>;
  };
  template <class U>
  struct Flat<Result<U>> {
    using type = Result<U>;
  };

  bool send(CrdtRequest request) const {
    RequestSender sender = sender_;
    return sender.send(CrdtRequestEnvelope{trace_id_, std::move(request)});
  }

  // Sends the request `make` builds around the reply sender now, and gives the wait for
  // its answer.
  template <class T, class Make>
  asio::awaitable<typename Flat<T>::type> ask(Make make) {
    auto [reply, replied] = async::oneshot<T>();
    const bool sent = send(CrdtRequest{make(std::move(reply))});
    return answer_of(sent, std::move(replied), wording_);
  }

  template <class T>
  static asio::awaitable<typename Flat<T>::type> answer_of(bool sent, async::OneShotReceiver<T> replied,
                                                           Wording wording) {
    if (!sent) co_return fail(std::string(unanswered_text(wording, Unanswered::NotSent)));
    auto wait = replied.recv();
    std::optional<T> answer = co_await std::move(wait);
    if (!answer) co_return fail(std::string(unanswered_text(wording, Unanswered::Closed)));
    co_return std::move(*answer);
  }

  RequestSender sender_;
  std::optional<std::string> trace_id_;
  Wording wording_;
};

}  // namespace tarv::crdt::actor
