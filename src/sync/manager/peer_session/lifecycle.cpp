/*
 * Turns a dialled or accepted connection into a registered session task, and the end of that task
 * into a possible queued redial. Dial and accept both check trust, pair by PIN where it is missing
 * and then meet in start_session, which registers the session before it spawns the runner. The
 * generation from that registration travels through the runner to end_session, where it shows
 * whether the registry entry still belongs to this session. Trust, disconnects, failure counts and
 * discovered peers are shared through the manager, each behind its own guard, so they can change
 * between one await and the next.
 */
#include "sync/manager/peer_session/lifecycle.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/probe.h"
#include "sync/manager/helpers/trusted_peers.h"
#include "sync/manager/peer_session/handshake.h"
#include "sync/manager/peer_session/pin.h"

namespace tarv::sync::manager::peer_session {
namespace {

// Application codes a session closes its connection with.
constexpr std::uint64_t kClosePinRejected = 1;
// Pairing broke off with an error, while code 1 means that it ran through and ended in a
// rejection.
constexpr std::uint64_t kClosePinFailed = 2;
// Shared by two refusals: a peer the user disconnected, and a protocol identifier that is not
// served.
constexpr std::uint64_t kCloseIgnored = 3;
constexpr std::uint64_t kCloseCrossedDial = 6;

// Standard exceptions from building or emitting the payload stop here, because the callers are
// session coroutines and a failed notification must not cut short their registration or clean-up.
void emit_peer_event(workspace::EventSink& sink, std::string_view name, const std::string& peer) {
  try {
    json::Json payload = json::Json::object();
    payload["peer_id"] = peer;
    sink.emit(name, payload);
  } catch (const std::exception&) {
  }
}

// Only the reconnected runner has two words, so that the log reads "reconnect peer ..." for a
// final outcome and "reconnected peer ... session error" for an ordinary one.
std::string_view runner_word(Runner r, bool final_line) {
  switch (r) {
    case Runner::Outgoing: return "outgoing";
    case Runner::Incoming: return "incoming";
    case Runner::Reconnected: return final_line ? "reconnect" : "reconnected";
  }
  return "";
}

// Counts a session that failed soon after it began; true when the peer has had its last
// retry. Any other end clears the count.
asio::awaitable<bool> futile_again(SharedManager manager, const std::string& peer, bool futile) {
  // `peer` is a reference into the caller's frame, so this coroutine must be awaited while that
  // string lives, as end_session does.
  auto op = manager->futile_sessions.with([&](auto& counts) {
    if (!futile) {
      counts.erase(peer);
      return false;
    }
    // A peer without an entry starts at zero, so the call that brings the count to
    // kFutileSessionLimit is the first to return true. The entry stays at the limit, and a further
    // quick failure returns true again until a better end or a new connect_to_peer erases it.
    return ++counts[peer] >= kFutileSessionLimit;
  });
  co_return co_await std::move(op);
}

// The hint shows the first eight characters of the id because resolve_peer takes a prefix, as long
// as it fits one discovered peer. A shorter id is shown whole.
void emit_reconnect_stopped(workspace::EventSink& sink, const std::string& peer, const std::string& error) {
  try {
    json::Json payload = json::Json::object();
    payload["peer_id"] = peer;
    payload["error"] = error + " (not retrying; 'connect " + peer.substr(0, 8) + "' tries again)";
    sink.emit("sync-connect-failed", payload);
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> end_session(SharedManager manager, Runner runner, std::string peer, std::uint64_t generation,
                                  Status outcome, std::chrono::steady_clock::time_point began) {
  // A session that ended without an error also leaves this true: success is no reason to stay
  // apart, and only a final outcome or the retry limit turns it off.
  bool reconnect = true;
  if (!outcome) {
    if (is_final_outcome(runner, outcome.error())) {
      log::info("[SYNC] " + std::string(runner_word(runner, true)) + " peer " + peer +
                ": offer declined/suppressed — skipping reconnect", {{"op", "session_ended_offer_declined"}});
      reconnect = false;
    } else {
      log::warn("[SYNC] " + std::string(runner_word(runner, false)) + " peer " + peer +
                " session error: " + outcome.error(), {{"op", "session_ended_with_error"}});
    }
  }
  auto unregister = manager->unregister_session(peer, generation);
  // When a newer session has taken the entry, this one leaves quietly: a disconnect event, a
  // change to the failure count or a redial from here would disturb the session that replaced it.
  if (!co_await std::move(unregister)) co_return;
  emit_peer_event(*manager->event_sink, "sync-peer-disconnected", peer);
  // The span runs from the start of the runner, so dialling and PIN pairing do not count towards
  // it. A final outcome has already cleared `reconnect`, so it is not futile and resets the count.
  const bool futile = reconnect && !outcome && std::chrono::steady_clock::now() - began < kFutileSessionSpan;
  auto count = futile_again(manager, peer, futile);
  // True comes back only for a futile session, which implies a failed outcome, so reading
  // outcome.error() below is valid.
  if (co_await std::move(count)) {
    log::warn("[SYNC] " + std::string(runner_word(runner, false)) + " peer " + peer + ": " +
                  std::to_string(kFutileSessionLimit) + " sessions in a row failed at once; no longer reconnecting",
              {{"op", "reconnect_stopped"}, {"peer", peer}, {"error", outcome.error()}});
    emit_reconnect_stopped(*manager->event_sink, peer, outcome.error());
    reconnect = false;
  }
  if (reconnect) {
    auto schedule = schedule_reconnect(manager, peer);
    co_await std::move(schedule);
  }
}

// `error` is written through a reference into the caller's frame and is set only when nothing is
// returned. The lock on the discovered map is held until the function returns, so the iterators
// and the candidate search see one state.
asio::awaitable<std::optional<quic::EndpointId>> resolve_peer(SharedManager manager, std::string text,
                                                              std::string& error) {
  auto op = manager->discovered.lock();
  auto map = co_await std::move(op);
  // An exact match wins before prefixes are tried, so a full id is not called ambiguous because
  // another id begins with it.
  if (auto it = map->find(text); it != map->end()) co_return it->second;
  std::vector<quic::EndpointId> candidates;
  // With "ab12cd" and "ab12ff" discovered, "ab12c" gives one candidate and is resolved, while
  // "ab12" gives two and is refused.
  for (const auto& [id, key] : *map)
    if (id.starts_with(text)) candidates.push_back(key);
  if (candidates.empty()) {
    error = "Peer " + text + " not found in discovered list";
    co_return std::nullopt;
  }
  if (candidates.size() > 1) {
    error = "Ambiguous peer ID '" + text + "' matches " + std::to_string(candidates.size()) +
            " peers. Use the full endpoint ID.";
    co_return std::nullopt;
  }
  co_return candidates.front();
}

// Once erased, the peer can no longer be resolved by connect_to_peer, and schedule_reconnect
// without a key queues nothing for it, until discovery lists it again.
asio::awaitable<void> expire_peer(SharedManager manager, std::string peer) {
  auto op = manager->discovered.with([&](auto& m) { m.erase(peer); });
  co_await std::move(op);
  emit_peer_event(*manager->event_sink, "sync-peer-expired", peer);
}

// A session task aborted on purpose ends with the cancelled operation's error.
bool was_aborted(const std::exception_ptr& e) {
  // Rethrowing is how an exception_ptr is inspected. It must not be null here, since rethrowing a
  // null pointer is undefined; the completion handler checks that first.
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool is_final_outcome(Runner runner, const std::string& error) {
  if (error == kOfferDeclined || error == kOfferSuppressed) return true;
  // The same text can be final for one runner and not for another: NO_SHARED_SPACE stops an
  // incoming or reconnected session, but after an outgoing one the peer is still redialled. The
  // comparison covers the whole text, so an error with anything added to it counts as an ordinary
  // failure.
  switch (runner) {
    case Runner::Outgoing: return error == kPeerRejectedOffer;
    case Runner::Incoming: return error == kNoSharedSpace;
    case Runner::Reconnected: return error == kNoSharedSpace || error == kPeerRejectedOffer;
  }
  return false;
}

asio::awaitable<void> start_session(SharedManager manager, std::string peer, quic::Connection connection,
                                    Runner runner, bool was_trusted) {
  std::uint64_t generation = 0;
  // Only an incoming session can be refused at registration. Nothing has been registered or
  // announced at that point, so closing the connection is all the clean-up there is.
  if (runner == Runner::Incoming) {
    auto register_op = manager->register_incoming_session(peer);
    const std::optional<std::uint64_t> registered = co_await std::move(register_op);
    if (!registered) {
      log::info("[SYNC] accept_loop: " + peer + " dialled while our own dial to it was starting; keeping ours",
                {{"op", "crossed_dial_refused"}, {"peer", peer}});
      connection.close(kCloseCrossedDial, "crossed dial");
      co_return;
    }
    generation = *registered;
  } else {
    auto register_op = manager->register_session(peer, true);
    generation = co_await std::move(register_op);
  }
  // The dialled runner announces the connection itself, once it runs.
  if (runner != Runner::Outgoing) emit_peer_event(*manager->event_sink, "sync-peer-connected", peer);
  auto handle = std::make_shared<SessionTaskHandle>(manager->executor);
  // The lambda is not a coroutine itself; it runs at once and returns the runner's awaitable. Its
  // reference captures do not outlive this statement, because the runners take their parameters by
  // value and keep them in their own frames.
  asio::awaitable<void> task = [&]() {
    switch (runner) {
      case Runner::Outgoing: return run_outgoing_session(manager, peer, std::move(connection), generation);
      case Runner::Incoming:
        return run_incoming_session(manager, peer, std::move(connection), generation, was_trusted);
      case Runner::Reconnected: break;
    }
    return run_reconnected_session(manager, peer, std::move(connection), generation);
  }();
  // The completion handler keeps the handle, so the cancellation signal outlives the task
  // even after the registry released it.
  asio::co_spawn(handle->executor(), std::move(task),
                 asio::bind_cancellation_slot(handle->slot(), [keep = handle, peer](std::exception_ptr e) {
                   if (!e) return;
                   // An abort that gets this far has unwound the runner, so the steps of
                   // end_session it had not reached do not run, and whoever replaced or dropped
                   // the session has the last word.
                   if (was_aborted(e)) {
                     log::debug("[SYNC] a replaced or dropped session stopped", {{"op", "session_aborted"}, {"peer", peer}});
                     return;
                   }
                   log::error("[SYNC] a session task ended with an exception", {{"op", "session_task_failed"}});
                 }));
  // The generation ties the handle to the entry registered above, so that it is not mistaken for
  // the task of a later session with the same peer.
  auto attach = manager->attach_session_task(peer, generation, handle);
  co_await std::move(attach);
}

asio::awaitable<Status> connect_to_peer(SharedManager manager, std::string peer_text) {
  std::string error;
  auto resolve = resolve_peer(manager, peer_text, error);
  const std::optional<quic::EndpointId> key = co_await std::move(resolve);
  if (!key) co_return fail(error);
  // From here on the full id stands in for the typed text, which may be a mere prefix; the
  // trusted, disconnected and failure records are all looked up by full id.
  const std::string peer = key->to_string();
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  const bool trusted = co_await std::move(trusted_op);
  // Connecting by hand takes back an earlier disconnect. Without this, accept_sync_connection
  // would go on ignoring connections that come from the peer.
  auto undisconnect = manager->explicitly_disconnected.with([&](auto& s) { s.erase(peer); });
  co_await std::move(undisconnect);
  // Gives the peer a full set of retries. With the old count left at the limit, one quick failure
  // would stop the reconnecting again.
  auto retry = manager->futile_sessions.with([&](auto& counts) { counts.erase(peer); });
  co_await std::move(retry);
  log::info("[SYNC] connect_to_peer: connecting to " + peer + " backend_trusted=" + (trusted ? "true" : "false"),
            {{"op", "connect_to_peer_started"}});
  // The result has two layers: the outer one is empty when the time ran out, the inner one holds
  // the connection or the dial error. Hence the two checks below and the double dereference after
  // them.
  auto dial = async::with_timeout(manager->endpoint.connect(*key, kSyncAlpn), manager->settings.timings.connect);
  auto connected = co_await std::move(dial);
  if (!connected) {
    log::warn("[SYNC] connect_to_peer: connection timed out for " + peer, {{"op", "connect_to_peer_timed_out"}});
    auto expire = expire_peer(manager, peer);
    co_await std::move(expire);
    co_return fail("Connection timed out (stale network record). Wait for them to click 'Scan' and reappear on your list.");
  }
  if (!*connected) {
    log::warn("[SYNC] connect_to_peer: connection error for " + peer + ": " + connected->error(),
              {{"op", "connect_to_peer_failed"}});
    auto expire = expire_peer(manager, peer);
    co_await std::move(expire);
    co_return fail("Peer is unreachable (they may have closed the app).");
  }
  quic::Connection connection = std::move(**connected);
  log::info("[SYNC] connect_to_peer: connected to " + peer, {{"op", "connect_to_peer_connected"}});
  // Pairing, the trust grant and the session use the id the connection itself reports; the log
  // lines keep the resolved one.
  const std::string remote = connection.remote_id().to_string();
  if (!trusted) {
    log::info("[SYNC] connect_to_peer: starting PIN flow with " + peer, {{"op", "connect_to_peer_pin_started"}});
    auto pair = pair_as_dialler(manager, connection, remote);
    auto outcome = co_await std::move(pair);
    if (!outcome) {
      connection.close(kClosePinFailed, "pairing failed");
      co_return fail(outcome.error());
    }
    if (*outcome == PinOutcome::Rejected) {
      log::info("[SYNC] connect_to_peer: PIN rejected by " + peer, {{"op", "connect_to_peer_pin_rejected"}});
      connection.close(kClosePinRejected, "pairing rejected");
      co_return fail("PIN verification rejected");
    }
    log::info("[SYNC] connect_to_peer: PIN accepted, saving trusted peer " + peer,
              {{"op", "connect_to_peer_pin_accepted"}});
    // Trust must be stored before the session starts, because schedule_reconnect drops peers that
    // are not trusted and a session may end quickly.
    auto grant = helpers::grant_trust(manager, remote);
    co_await std::move(grant);
  }
  log::info("[SYNC] connect_to_peer: registering " + peer + " as connected, spawning session handler",
            {{"op", "connect_to_peer_registered"}});
  // The last argument has no effect here, as start_session passes it on to the incoming runner
  // alone.
  auto start = start_session(manager, remote, std::move(connection), Runner::Outgoing, trusted);
  co_await std::move(start);
  co_return Status{};
}

asio::awaitable<void> accept_sync_connection(SharedManager manager, quic::Connection connection) {
  const std::string peer = connection.remote_id().to_string();
  // Checked ahead of trust, because a peer the user disconnected may still be in the trusted set
  // and would otherwise walk straight into a session.
  auto disconnected_op = manager->explicitly_disconnected.with([&](auto& s) { return s.contains(peer); });
  if (co_await std::move(disconnected_op)) {
    log::info("[SYNC] accept_loop: peer " + peer + " was explicitly disconnected. Ignoring.",
              {{"op", "accept_peer_disconnected_ignored"}});
    connection.close(kCloseIgnored, "disconnected");
    co_return;
  }
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  // Read before pairing and kept, since grant_trust changes the answer. A false value later tells
  // run_incoming_session that the peer was paired on this very connection.
  const bool was_trusted = co_await std::move(trusted_op);
  log::info("[SYNC] accept_loop: peer " + peer + " trusted=" + (was_trusted ? "true" : "false"),
            {{"op", "accept_peer_trust_checked"}});
  if (!was_trusted) {
    log::info("[SYNC] accept_loop: starting PIN flow for " + peer, {{"op", "accept_peer_pin_started"}});
    auto pair = pair_as_acceptor(manager, connection, peer);
    auto outcome = co_await std::move(pair);
    if (!outcome) {
      log::warn("[SYNC] accept_loop: PIN flow error for " + peer + ": " + outcome.error(),
                {{"op", "accept_peer_pin_failed"}});
      connection.close(kClosePinFailed, "pairing failed");
      co_return;
    }
    if (*outcome == PinOutcome::Rejected) {
      log::info("[SYNC] accept_loop: PIN rejected for " + peer, {{"op", "accept_peer_pin_rejected"}});
      connection.close(kClosePinRejected, "pairing rejected");
      co_return;
    }
    log::info("[SYNC] accept_loop: PIN accepted for " + peer, {{"op", "accept_peer_pin_accepted"}});
    // Consent is recorded here for a newly paired peer only; the dialling side records it in
    // run_outgoing_session for every dial the user asked for.
    helpers::record_pending_consent(manager->space_path, peer);
    auto grant = helpers::grant_trust(manager, peer);
    co_await std::move(grant);
  }
  auto start = start_session(manager, peer, std::move(connection), Runner::Incoming, was_trusted);
  co_await std::move(start);
}

asio::awaitable<void> handle_accepted_connection(SharedManager manager, quic::Connection connection) {
  if (connection.alpn() == kSyncAlpn) {
    auto op = accept_sync_connection(manager, std::move(connection));
    co_await std::move(op);
  } else if (connection.alpn() == kProbeAlpn) {
    auto op = helpers::handle_probe_incoming(manager, std::move(connection));
    co_await std::move(op);
  } else {
    connection.close(kCloseIgnored, "not served here");
  }
}

asio::awaitable<void> run_outgoing_session(SharedManager manager, std::string peer, quic::Connection connection,
                                           std::uint64_t generation) {
  const auto began = std::chrono::steady_clock::now();
  // The announcement comes from inside the task, and start_session leaves it out for this runner,
  // so listeners get it once.
  emit_peer_event(*manager->event_sink, "sync-peer-connected", peer);
  helpers::record_pending_consent(manager->space_path, peer);
  auto handshake = handle_outgoing_peer(manager, std::move(connection), peer, true);
  Status outcome = co_await std::move(handshake);
  helpers::warn_pairing_incomplete(manager->space_path, peer);
  auto end = end_session(manager, Runner::Outgoing, peer, generation, std::move(outcome), began);
  co_await std::move(end);
}

asio::awaitable<void> run_incoming_session(SharedManager manager, std::string peer, quic::Connection connection,
                                           std::uint64_t generation, bool was_trusted) {
  const auto began = std::chrono::steady_clock::now();
  // `explicit_share` is the reverse of the earlier trust: a peer that was already trusted did not
  // pair on this connection.
  auto handshake = handle_incoming_peer(manager, std::move(connection), peer, !was_trusted);
  Status outcome = co_await std::move(handshake);
  helpers::warn_pairing_incomplete(manager->space_path, peer);
  auto end = end_session(manager, Runner::Incoming, peer, generation, std::move(outcome), began);
  co_await std::move(end);
}

asio::awaitable<void> run_reconnected_session(SharedManager manager, std::string peer, quic::Connection connection,
                                              std::uint64_t generation) {
  const auto began = std::chrono::steady_clock::now();
  // An automatic redial passes false and records no consent, so it cannot widen what the user
  // agreed to; the handshake then refuses a peer that is neither a member nor has a pending
  // consent.
  auto handshake = handle_outgoing_peer(manager, std::move(connection), peer, false);
  Status outcome = co_await std::move(handshake);
  auto end = end_session(manager, Runner::Reconnected, peer, generation, std::move(outcome), began);
  co_await std::move(end);
}

asio::awaitable<void> schedule_reconnect(SharedManager manager, std::string peer, std::optional<quic::EndpointId> key) {
  auto trusted_op = manager->trusted.with([&](auto& s) { return s.contains(peer); });
  if (!co_await std::move(trusted_op)) co_return;
  if (!key) {
    // The key is copied out under the guard, so no iterator into the map survives the call. A peer
    // that has expired meanwhile yields nothing and is not queued.
    auto lookup = manager->discovered.with([&](auto& m) -> std::optional<quic::EndpointId> {
      if (auto it = m.find(peer); it != m.end()) return it->second;
      return std::nullopt;
    });
    key = co_await std::move(lookup);
    if (!key) co_return;
  }
  const auto due = std::chrono::steady_clock::now() + manager->settings.timings.reconnect_delay;
  // The queue holds one entry per peer, so a second request replaces the first: it moves the due
  // time and starts the attempts again at 0.
  auto queue_op = manager->reconnect_queue.with([&](auto& q) { q[peer] = ReconnectEntry{due, *key, 0}; });
  co_await std::move(queue_op);
}

}  // namespace tarv::sync::manager::peer_session
