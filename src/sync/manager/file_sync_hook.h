// Where a peer session hands over to file synchronisation. The space handshake settles who
// hosts and on which folder; file synchronisation then walks the folder (before the hello
// or the accepting reply is written, so that the counts and the entries agree) and, at the
// handshake's tail, takes the session's one stream: manifest exchange, file handshake as
// host or guest, then the live session until the stream ends.
//
// The sessions call file synchronisation only through FileSyncHooks, given to the manager
// when it is made; tests give a stub that records the call.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/channel.h"
#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "sync/manager/file_sync/feed.h"
#include "protocol/message.h"
#include "watcher/local_delta.h"
#include "workspace/event_sink.h"

namespace tarv::sync::manager {

class SpaceSyncManager;

// LocalDeltaFeed and subscribe_local_changes: sync/manager/file_sync/feed.h.

// The host sent SpaceHello and received an accepting reply; the guest is the other side.
enum class SpaceRole { Host, Guest };

// What the handshake has at its tail, moved into file synchronisation.
struct FileSyncSession {
  quic::Connection connection;
  quic::BiStream stream;  // the session's one stream; the handshake is done with it
  SpaceRole role;
  std::string space_id;
  std::filesystem::path space_folder;
  std::string peer;                    // the peer's endpoint id text
  std::filesystem::path data_dir;      // root of the chunk store and of the live session
  file_sync::LocalDeltaFeed feed;
  std::vector<protocol::FileManifestEntry> entries;  // this device's walk of the folder
  std::shared_ptr<workspace::EventSink> event_sink;
  std::shared_ptr<SpaceSyncManager> manager;  // actors, anti-loop, endpoint, broadcast
  // Logged at info once the file handshake is done, before the live session starts.
  std::string handshake_complete_line;
};

struct FileSyncHooks {
  // The manifest walk of a space folder, off the session's task (blocking pool); the
  // walk's error text on failure.
  using Walk = std::function<asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>>(std::filesystem::path)>;
  Walk walk;
  // The start's listing: what walk gives, ids included, without reading any file (content
  // and history hashes zero). Starting sync needs only the paths, and the session's walk
  // hashes the files when a peer comes. When unset, the start takes walk.
  Walk list;
  // Manifest exchange, file handshake and live session; success when the live session
  // ended, else the first error text met on the way.
  std::function<asio::awaitable<Status>(FileSyncSession)> run;
};

}  // namespace tarv::sync::manager
