// How sessions come about and end: dialling a peer (connect_to_peer), taking a connection
// that arrived (accept_sync_connection, and handle_accepted_connection which routes by
// protocol identifier), the three runners, and the end of a session with its reconnect
// decision.
//
// Every runner ends a session the same way: the pairing-incomplete check where it applies,
// the outcome's classification and one log line, unregistering by generation,
// "sync-peer-disconnected" only when the registry entry was still its own, and a reconnect
// request for a trusted peer unless the outcome was final (a whole-text match).
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "sync/manager/state.h"

namespace tarv::sync::manager::peer_session {

enum class Runner { Outgoing, Incoming, Reconnected };

// True when `error` is, as a whole, one of the runner's final outcomes.
bool is_final_outcome(Runner runner, const std::string& error);

// Resolves the text against the discovered peers, dials, pairs by PIN when the peer is not
// trusted, registers the session and starts run_outgoing_session; returns once it runs.
asio::awaitable<Status> connect_to_peer(SharedManager manager, std::string peer_text);

// The accepting side of one "/tarv-sync/1" connection: trust check, PIN pairing for an
// untrusted peer, then the session (run_incoming_session) as a task of its own.
asio::awaitable<void> accept_sync_connection(SharedManager manager, quic::Connection connection);
// Routes an accepted connection by its protocol identifier (sync, probe; others closed).
asio::awaitable<void> handle_accepted_connection(SharedManager manager, quic::Connection connection);

asio::awaitable<void> run_outgoing_session(SharedManager manager, std::string peer, quic::Connection connection,
                                           std::uint64_t generation);
asio::awaitable<void> run_incoming_session(SharedManager manager, std::string peer, quic::Connection connection,
                                           std::uint64_t generation, bool was_trusted);
asio::awaitable<void> run_reconnected_session(SharedManager manager, std::string peer, quic::Connection connection,
                                              std::uint64_t generation);

// Queues a redial one reconnect delay from now, for a trusted peer whose key is given or
// discovered; resets the attempt count.
asio::awaitable<void> schedule_reconnect(SharedManager manager, std::string peer,
                                         std::optional<quic::EndpointId> key = std::nullopt);

// Registers a session for the peer and starts `runner` on it as a task the registry can
// abort. (The dial, the accept side and the reconnect loop share this.)
asio::awaitable<void> start_session(SharedManager manager, std::string peer, quic::Connection connection,
                                    Runner runner, bool was_trusted);

}  // namespace tarv::sync::manager::peer_session
