// What file synchronisation needs of the session that hands it a stream: the space, the
// peer, the space's shared pieces (actor registry, anti-loop credits, local-change
// broadcast and its replay ring, event sink) and the kept-whole file puller. One value
// per session; the shared pieces are shared with the space's other sessions and the
// local watcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "platform/quic/identity.h"
#include "platform/util/result.h"
#include "protocol/message.h"
#include "watcher/actor_registry.h"
#include "watcher/anti_loop.h"
#include "watcher/local_delta.h"
#include "workspace/event_sink.h"

namespace tarv::sync::manager::file_sync {

class NoRoom;

// Moves kept-whole files as chunks. The live session starts a pull for each announced
// version and never waits for it; the puller fetches the missing chunks from the peer,
// lands the file and reports its own outcome by logs and events.
//
// A file too large for one sync message is kept whole: the handshake names it instead of
// sending it, and once the handshake is done the session publishes it (its chunks put
// into this device's chunk store, where the chunk server finds them, and its chunk
// hashes recorded as the file's stored chunk manifest) and announces the hashes.
class OpaquePuller {
 public:
  virtual ~OpaquePuller() = default;
  // `landing_failed`, when given, is called on the blocking pool if the file could not be
  // put in place, with the least number of bytes it takes: the session notes it for a
  // retry when the disk lacks room for that many (NoRoom).
  virtual void pull_opaque_file(const quic::EndpointId& peer, std::string space_id,
                                std::filesystem::path space_root, std::string relative_path,
                                std::vector<protocol::Hash> chunk_hashes,
                                std::function<void(std::uint64_t)> landing_failed) = 0;
  // The chunk hashes of this device's copy, every chunk in the store; a file that is not
  // a regular file beneath the root, or that changed while it was read, is refused. With
  // `record`, the hashes become the file's stored chunk manifest (the version the peers
  // are taken to hold from now on).
  virtual asio::awaitable<Result<std::vector<protocol::Hash>>> publish_opaque_file(std::filesystem::path space_root,
                                                                                  std::string relative_path,
                                                                                  bool record = true) {
    (void)space_root;
    (void)relative_path;
    (void)record;
    co_return fail("files kept whole are not moved here");
  }
  // Records `bytes`, a version of a file that is not text which went to or came from a peer
  // whole in one message, as the file's stored chunk manifest, cut and hashed as a publish
  // cuts it (its chunks are not stored): both devices then know it as the version they share.
  // Blocking.
  virtual Status record_sent_whole(const std::filesystem::path& space_root, std::string_view relative_path,
                                   std::span<const std::uint8_t> bytes) {
    (void)space_root;
    (void)relative_path;
    (void)bytes;
    return Status{};
  }
};

struct FileSyncContext {
  std::string space_id;
  std::filesystem::path space_root;
  std::string peer_id;  // the peer's endpoint id as text
  std::shared_ptr<workspace::EventSink> event_sink;
  watcher::LocalChangeSender broadcast;
  watcher::SharedReplayRing ring;
  std::shared_ptr<watcher::anti_loop::AntiLoop> anti_loop;
  watcher::SharedActorRegistry registry;
  std::shared_ptr<OpaquePuller> tier2;  // none: kept-whole files are neither pulled nor announced
  // Authors the documents of actors started here instead of the device id (one process
  // standing in for two devices in tests).
  std::optional<std::uint64_t> client_id;
  // Logged at info once the file handshake is done (the session's own line); empty: a
  // line of file synchronisation's own.
  std::string handshake_complete_line;
  // The files the handshake left to announce as chunks (too large for one message), in
  // plan order; made by run_file_sync for each session.
  std::shared_ptr<std::vector<std::string>> kept_whole;
  // Tests only: runs after each file the receive turn writes, before the ids of its round
  // are recorded (a process that ends there has died in the middle of a round). The
  // files of a round are written side by side: it may run on several threads at once.
  std::function<void()> after_received_write;
  // The peer's files this session could not write for lack of room (no_room.h); made by
  // run_file_sync for each session.
  std::shared_ptr<NoRoom> no_room;

  std::filesystem::path full_path(std::string_view relative_path) const { return space_root / relative_path; }
};

}  // namespace tarv::sync::manager::file_sync
