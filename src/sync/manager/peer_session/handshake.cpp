/*
 * Settles which side of a connection hosts a space and which receives it, then passes the stream
 * to file sync. The dialler opens the stream and speaks first: with a space folder it offers that
 * space, without one it sends GuestHello and waits for an offer. The accepting side takes the
 * opposite role from that first message. A host passes the announce gate and lists its files
 * before offering; a guest takes the space it already holds, or asks its user, and lists its files
 * before saying yes. The connection and stream move from step to step and end up in the file sync
 * session, while a failure on the way comes back as the Status.
 */
#include "sync/manager/peer_session/handshake.h"

#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/file_sync_hook.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/peer_session/offers.h"
#include "sync/manager/session_io.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::peer_session {
namespace {

using helpers::AnnounceDecision;
using protocol::SyncMessage;

// Borrows the stream, so the caller must keep it in place until the awaitable has finished; the
// message is taken by value and lives in this coroutine's frame.
asio::awaitable<Status> send(quic::SendStream& stream, SyncMessage message) {
  auto op = session_io::write_message(stream, std::move(message));
  co_return co_await std::move(op);
}

// Borrows the stream just as `send` does. One call gives one message, and the roles below rely on
// strict turns: a hello, then its reply.
asio::awaitable<Result<SyncMessage>> receive(quic::RecvStream& stream) {
  auto op = session_io::read_message(stream);
  co_return co_await std::move(op);
}

// Writes a refusing reply and gives `text`, or the write's error instead.
asio::awaitable<Status> refuse_with(quic::SendStream& stream, std::string text) {
  // The reply carries just the refusal. `text` is not put into it and stays on this side as the
  // session's error.
  auto op = send(stream, SyncMessage::SpaceHelloReply{false, std::nullopt});
  auto sent = co_await std::move(op);
  // Even when the write succeeds the outcome is a failure, so a caller can return this status
  // directly and the session ends there.
  if (!sent) co_return fail(sent.error());
  co_return fail(std::move(text));
}

// Manager and folder are taken by value, so both stay alive in this frame while the walk is
// suspended.
asio::awaitable<Result<std::vector<protocol::FileManifestEntry>>> walk(SharedManager manager, std::string folder) {
  auto op = manager->file_sync->walk(std::filesystem::path(folder));
  co_return co_await std::move(op);
}

// What the host and guest paths hand to file sync at their end. `feed` must have been subscribed
// before `entries` were walked: a change made during the walk then reaches the feed, even if the
// list was already past that file.
struct Tail {
  SpaceRole role;
  std::string space_id;
  std::string folder;
  file_sync::LocalDeltaFeed feed;
  std::vector<protocol::FileManifestEntry> entries;
  std::string complete_line;
};

// Takes over the connection and the stream, so a caller can neither read nor write on them
// afterwards. Whatever the handshake has to say must be said before this call.
asio::awaitable<Status> hand_over(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                  std::string peer, Tail tail) {
  // The values are matched by position, so their order must follow FileSyncSession. `role` is
  // copied; the id, feed, entries and closing line are moved out of `tail`, which is spent after
  // this.
  FileSyncSession session{std::move(connection),
                          std::move(stream),
                          tail.role,
                          std::move(tail.space_id),
                          std::filesystem::path(tail.folder),
                          std::move(peer),
                          manager->data_dir,
                          std::move(tail.feed),
                          std::move(tail.entries),
                          manager->event_sink,
                          manager,
                          std::move(tail.complete_line)};
  // Awaited to its end, so the status that the two handle functions finally give is that of the
  // whole sync run, not just of the handshake.
  auto op = manager->file_sync->run(std::move(session));
  co_return co_await std::move(op);
}

// The guest's tail, both sides: subscribe, walk (a failed walk ends the handshake: an empty
// list would let the host overwrite this device's files), accept, hand over.
asio::awaitable<Status> guest_tail(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                   std::string peer, std::string space_id, std::string folder,
                                   std::string complete_line) {
  // Subscribed before the walk starts. The other way round, a file changed after the walk had
  // passed it but before the subscription could be missing from both.
  file_sync::LocalDeltaFeed feed = file_sync::subscribe_local_changes(manager->local_changes, manager->replay_ring, peer);
  auto walk_op = walk(manager, folder);
  auto entries = co_await std::move(walk_op);
  if (!entries) {
    log::warn("[SYNC] could not list the files of " + folder + " for " + peer + "; ending the handshake: " +
                  entries.error(),
              {{"op", "guest_walk_failed"}, {"peer", peer}, {"space", folder}});
    co_return fail(entries.error());
  }
  // The host hears yes only now that the list exists. Once it has this reply it goes straight into
  // its own file sync, so nothing that can still refuse the space belongs after this line.
  auto reply = send(stream.send, SyncMessage::SpaceHelloReply{true, std::nullopt});
  if (auto sent = co_await std::move(reply); !sent) co_return fail(sent.error());
  auto run = hand_over(manager, std::move(connection), std::move(stream), peer,
                       Tail{SpaceRole::Guest, std::move(space_id), std::move(folder), std::move(feed),
                            std::move(*entries), std::move(complete_line)});
  co_return co_await std::move(run);
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

// What a hosting side has ready before its SpaceHello.
struct HostListing {
  // Kept beyond the check because the caller needs it again after the guest's answer: membership
  // is recorded for Allowed alone.
  AnnounceDecision gate;
  file_sync::LocalDeltaFeed feed;
  std::vector<protocol::FileManifestEntry> entries;
};

// Prepares an offer in the order gate, feed, walk. A decision that is neither Refused nor Allowed
// also gets through, and the session then runs without the peer being recorded as a member.
asio::awaitable<Result<HostListing>> list_hosted_space(SharedManager manager, std::string space_path, std::string peer,
                                                       bool explicit_share) {
  // Comes before the walk and before any hello, so a refused peer costs no listing and is told
  // neither the space's id and name nor its file counts.
  const AnnounceDecision gate = helpers::may_announce_space(space_path, peer, explicit_share);
  if (gate == AnnounceDecision::Refused) co_return fail(kNoSharedSpace);
  file_sync::LocalDeltaFeed feed = file_sync::subscribe_local_changes(manager->local_changes, manager->replay_ring, peer);
  auto walk_op = walk(manager, space_path);
  auto entries = co_await std::move(walk_op);
  if (!entries) co_return fail(entries.error());
  co_return HostListing{gate, std::move(feed), std::move(*entries)};
}

// Sends the host's SpaceHello and gives whether the guest accepted it; `not_a_reply` is the
// error when the guest answers with another message.
asio::awaitable<Result<bool>> offer_space(quic::BiStream& stream, SyncMessage::SpaceHello hello,
                                          std::string not_a_reply) {
  // Three outcomes must be kept apart: an error when writing or reading fails or the message is of
  // another kind, false when the guest declines, true when it accepts. The stream is only
  // borrowed, because the host still needs it for file sync after a yes.
  auto send_op = send(stream.send, std::move(hello));
  if (auto sent = co_await std::move(send_op); !sent) co_return fail(sent.error());
  // The guest may be asking its user or walking its folder before it replies, so this read can
  // wait much longer than a network round trip.
  auto read = receive(stream.recv);
  auto message = co_await std::move(read);
  if (!message) co_return fail(message.error());
  const auto* reply = message->get_if<SyncMessage::SpaceHelloReply>();
  if (!reply) co_return fail(std::move(not_a_reply));
  co_return reply->accepted;
}

// A declined offer is remembered for this run, so that the peer's redials do not ask again.
asio::awaitable<Status> decline_offer(SharedManager manager, quic::BiStream& stream, std::string peer) {
  // Recorded before the refusal is written: the decline holds even if that write fails, and a
  // redial prompted by the refusal already finds it.
  auto decline = record_decline(manager, std::move(peer));
  co_await std::move(decline);
  auto refuse = refuse_with(stream.send, kOfferDeclined);
  co_return co_await std::move(refuse);
}

// Takes the offered space into `folder`; a failure is refused to the host and given back.
asio::awaitable<Status> take_offered_space(SharedManager manager, quic::BiStream& stream, std::string side,
                                           std::string peer, SyncMessage::SpaceHello hello, std::string folder) {
  auto accept = accept_offered_space(manager, std::move(side), std::move(peer), std::move(hello), std::move(folder));
  // Nothing is written to the host on success. The accepting reply comes later from `guest_tail`,
  // so the host gets exactly one answer to its offer.
  if (auto accepted = co_await std::move(accept); !accepted) {
    auto refuse = refuse_with(stream.send, accepted.error());
    co_return co_await std::move(refuse);
  }
  co_return Status{};
}

// The space's id and name as its folder records them now; the manager's copy may be stale.
std::pair<std::string, std::string> outgoing_space_identity(const SpaceSyncManager& manager) {
  // The manager's values are the fallback for a folder whose identity cannot be read. The manager
  // is const here, so a stale copy is bypassed for this session and not corrected.
  std::string space_id = manager.space_id;
  std::string space_name = manager.space_name;
  if (auto identity = helpers::read_space_identity(manager.space_path)) {
    // Only a differing id is logged; a changed name is taken over silently.
    if (identity->first != space_id)
      log::info("[SYNC] this manager's cached space id was stale; using the folder's",
                {{"op", "space_identity_refreshed"}, {"stale", space_id}, {"actual", identity->first}});
    space_id = identity->first;
    space_name = identity->second;
  }
  return {std::move(space_id), std::move(space_name)};
}

// The handshake's stream, opened or accepted by `op` after the handshake's pause and within
// its time; `timed_out` is the error past that time, `failed` the prefix of op's own error.
asio::awaitable<Result<quic::BiStream>> handshake_stream(SharedManager manager,
                                                         asio::awaitable<Result<quic::BiStream>> op,
                                                         std::string timed_out, std::string failed) {
  // The pause lies outside the time limit. With a pause of 1 s and a limit of 10 s, for example,
  // the caller may wait up to 11 s before it gets the timeout error.
  auto pause = async::sleep_for(manager->settings.timings.handshake_pause);
  co_await std::move(pause);
  auto bounded = async::with_timeout(std::move(op), manager->settings.timings.handshake_stream);
  auto stream = co_await std::move(bounded);
  // The result has two layers: an empty outer value means the time ran out, an error in the inner
  // one is the operation's own failure. Both must be checked before the double dereference below.
  if (!stream) co_return fail(std::move(timed_out));
  if (!*stream) co_return fail(failed + stream->error());
  co_return std::move(**stream);
}

// A plain function that returns the awaitable, not a coroutine. `connection` is borrowed for the
// operation, so the caller may move it on only after the await has finished.
asio::awaitable<Result<quic::BiStream>> open_handshake_stream(SharedManager manager, quic::Connection& connection) {
  return handshake_stream(std::move(manager), connection.open_bi(), "Timed out opening space handshake stream",
                          "open_bi failed: ");
}

// The dialler as host. The id and name come in from `handle_outgoing_peer`, which read them before
// the stream was opened.
asio::awaitable<Status> host_outgoing(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                      std::string peer, bool explicit_share, std::string space_id,
                                      std::string space_name) {
  // Copied once, so that the gate, the listing, the member record and the session all speak of the
  // same folder across the awaits between them.
  const std::string space_path = manager->space_path;
  auto list = list_hosted_space(manager, space_path, peer, explicit_share);
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(listing.error());
  const auto [file_count, total_size] = count_manifest_totals(listing->entries);
  log::info("[SYNC] handle_outgoing_peer: we have space '" + space_name + "' (" + std::to_string(file_count) +
            " files) — sending SpaceHello as host to " + peer, {{"op", "outgoing_space_hello_sent"}});
  // The offer carries the totals, and its last two fields stay empty. The file list itself goes to
  // the session through the tail.
  auto offer = offer_space(stream, SyncMessage::SpaceHello{space_id, space_name, file_count, total_size, {}, {}},
                           "Expected SpaceHelloReply message");
  auto accepted = co_await std::move(offer);
  if (!accepted) co_return fail(accepted.error());
  log::info("[SYNC] handle_outgoing_peer: got SpaceHelloReply from " + peer + ": accepted=" + bool_text(*accepted),
            {{"op", "outgoing_space_hello_reply"}});
  if (!*accepted) {
    log::info("[SYNC] handle_outgoing_peer: " + peer + " rejected space offer",
              {{"op", "outgoing_space_offer_rejected"}});
    co_return fail(kPeerRejectedOffer);
  }
  // Waits for the guest's yes, so a peer that declined is not entered as a member of the space.
  if (listing->gate == AnnounceDecision::Allowed) helpers::record_space_member(space_path, peer);
  // The entries date from before the offer, and the guest may have taken long to answer. Changes
  // made since then are left to the feed, which has been subscribed all along.
  auto run = hand_over(manager, std::move(connection), std::move(stream), peer,
                       Tail{SpaceRole::Host, space_id, space_path, std::move(listing->feed), std::move(listing->entries),
                            "Space handshake complete with " + peer});
  co_return co_await std::move(run);
}

// The dialler's answer to a space it does not hold yet: its user decides.
asio::awaitable<Status> answer_outgoing_offer(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                              std::string peer, SyncMessage::SpaceHello hello) {
  // Has to send exactly one reply once the user has answered: a decline and a failed takeover
  // write a refusal, and success leaves the reply to `guest_tail`.
  auto ask = ask_user_about_offer(manager, peer, hello,
                                  "[SYNC] handle_outgoing_peer: emitting sync-space-offer for " + peer + " (space='" +
                                      hello.space_name + "', " + std::to_string(hello.file_count) + " files, " +
                                      std::to_string(hello.total_size) + " bytes)");
  auto answer = co_await std::move(ask);
  if (!answer) co_return fail(answer.error());
  log::info("[SYNC] handle_outgoing_peer: user responded to space offer: accepted=" + bool_text(answer->accepted) +
            ", target_path=" + debug_target(answer->target_path), {{"op", "outgoing_offer_answered"}});
  if (!answer->accepted) {
    log::info("[SYNC] handle_outgoing_peer: user declined offer from " + peer + " — recording decline",
              {{"op", "outgoing_offer_declined"}});
    auto decline = decline_offer(manager, stream, peer);
    co_return co_await std::move(decline);
  }
  // Serves only the log line: a missing path and an empty one both count as not given. The folder
  // itself is picked by `choose_space_folder`, which gets the answer as it came.
  const bool given = answer->target_path && !answer->target_path->empty();
  const std::string folder = choose_space_folder(*manager, answer->target_path, hello.space_name);
  if (!given) log::info("[SYNC] handle_outgoing_peer: no target_path from user, using default: " + folder,
                        {{"op", "outgoing_default_target_path"}});
  // Must come before `guest_tail`, which walks this folder and then accepts. `peer` and `hello`
  // are passed as copies because both are needed again below.
  auto take = take_offered_space(manager, stream, "handle_outgoing_peer", peer, hello, folder);
  if (auto taken = co_await std::move(take); !taken) co_return fail(taken.error());
  auto tail = guest_tail(manager, std::move(connection), std::move(stream), peer, hello.space_id, folder,
                         "[SYNC] space handshake complete with " + peer + " (outgoing guest)");
  co_return co_await std::move(tail);
}

// The dialler without a space folder. The order of its checks matters: a space already held is
// taken without asking, then an earlier decline is honoured, and only then is the user asked.
asio::awaitable<Status> guest_outgoing(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                       std::string peer) {
  log::info("[SYNC] handle_outgoing_peer: no space — sending GuestHello to " + peer,
            {{"op", "outgoing_guest_hello_sent"}});
  auto guest_hello = send(stream.send, SyncMessage::GuestHello{});
  if (auto sent = co_await std::move(guest_hello); !sent) co_return fail(sent.error());
  auto read = receive(stream.recv);
  auto message = co_await std::move(read);
  if (!message) co_return fail(message.error());
  const auto* offered = message->get_if<SyncMessage::SpaceHello>();
  if (!offered) co_return fail("Expected SpaceHello or GuestHello message");
  // `offered` points into `message`; the copy gives the later steps a hello of their own.
  const SyncMessage::SpaceHello hello = *offered;
  log::info("[SYNC] handle_outgoing_peer: got SpaceHello from " + peer + ": space='" + hello.space_name + "' (" +
            std::to_string(hello.file_count) + " files, " + std::to_string(hello.total_size) + " bytes)",
      {{"op", "outgoing_space_hello_received"}});
  // Copies the pair out, so the guarded value is not held while the handshake waits on the network
  // or the user.
  auto active_op = manager->active_space.with([](auto& a) { return a; });
  const auto active = co_await std::move(active_op);
  // With an active pair of "s1" and "/data/notes", an offer of "s1" syncs straight into
  // "/data/notes"; an offer of "s2" goes on to the decline check.
  if (active && active->first == hello.space_id) {
    log::info("[SYNC] handle_outgoing_peer: already have space '" + hello.space_name + "' at '" + active->second +
              "' — auto-accepting reconnect, no dialog", {{"op", "outgoing_space_already_held"}});
    auto tail = guest_tail(manager, std::move(connection), std::move(stream), peer, active->first, active->second,
                           "[SYNC] space sync complete with " + peer + " (outgoing guest, reconnect auto-accept)");
    co_return co_await std::move(tail);
  }
  // Tested after the held space, so an old decline cannot block a reconnect to it. The lookup gets
  // the peer and no space id, so it does not tell one offered space from another.
  auto suppressed_op = offer_suppressed(manager, peer);
  if (co_await std::move(suppressed_op)) {
    log::info("[SYNC] handle_outgoing_peer: suppressing repeat offer from " + peer + " (declined this session)",
              {{"op", "outgoing_repeat_offer_suppressed"}});
    auto refuse = refuse_with(stream.send, kOfferSuppressed);
    co_return co_await std::move(refuse);
  }
  auto answer = answer_outgoing_offer(manager, std::move(connection), std::move(stream), peer, hello);
  co_return co_await std::move(answer);
}

// The accepting counterpart of `open_handshake_stream`, with the same pause and limit and the same
// rule that `connection` must stay in place until the await is done.
asio::awaitable<Result<quic::BiStream>> accept_handshake_stream(SharedManager manager, quic::Connection& connection) {
  return handshake_stream(std::move(manager), connection.accept_bi(), "Timed out waiting for space handshake stream",
                          "accept_bi failed: ");
}

// Reached when the dialler sent GuestHello, which makes this side the only possible host.
asio::awaitable<Status> host_incoming(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                      std::string peer, bool explicit_share) {
  const std::string space_path = manager->space_path;
  log::info("[SYNC] handle_incoming_peer: received GuestHello from " + peer + " — we are host",
            {{"op", "incoming_guest_hello_received"}});
  // The dialler has just said that it has no space, so an empty path here leaves nobody to host.
  if (space_path.empty()) co_return fail("Both peers have no space — cannot sync");
  auto list = list_hosted_space(manager, space_path, peer, explicit_share);
  auto listing = co_await std::move(list);
  if (!listing) co_return fail(listing.error());
  const auto [file_count, total_size] = count_manifest_totals(listing->entries);
  // The folder's own identity, read now: the manager's copy may be stale.
  std::string space_id = manager->space_id;
  std::string space_name = manager->space_name;
  // Either both values come from the folder or both stay the manager's, so the offer never pairs
  // the id of one source with the name of the other.
  if (auto identity = helpers::read_space_identity(space_path)) {
    space_id = identity->first;
    space_name = identity->second;
  }
  log::info("[SYNC] handle_incoming_peer: sending SpaceHello to " + peer + " (" + std::to_string(file_count) +
            " files, counts only)", {{"op", "incoming_space_hello_sent"}});
  auto offer = offer_space(stream, SyncMessage::SpaceHello{space_id, space_name, file_count, total_size, {}, {}},
                           "Expected SpaceHelloReply from guest");
  auto accepted = co_await std::move(offer);
  if (!accepted) co_return fail(accepted.error());
  log::info("[SYNC] handle_incoming_peer: guest " + peer + " replied accepted=" + bool_text(*accepted),
            {{"op", "incoming_space_hello_reply"}});
  if (!*accepted) co_return fail("Guest rejected space offer");
  // As on the dialling side, this waits for the yes and applies to Allowed alone; a peer let
  // through by another decision syncs unrecorded.
  if (listing->gate == AnnounceDecision::Allowed) helpers::record_space_member(space_path, peer);
  auto run = hand_over(manager, std::move(connection), std::move(stream), peer,
                       Tail{SpaceRole::Host, space_id, space_path, std::move(listing->feed), std::move(listing->entries),
                            "Space handshake complete with " + peer + " (incoming host)"});
  co_return co_await std::move(run);
}

// The accepting side's answer to a space it does not hold: its user decides.
asio::awaitable<Status> answer_incoming_offer(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                              std::string peer, SyncMessage::SpaceHello hello) {
  const std::string space_path = manager->space_path;
  auto ask = ask_user_about_offer(manager, peer, hello,
                                  "[SYNC] handle_incoming_peer: emitting sync-space-offer for " + peer + " (space='" +
                                      hello.space_name + "', " + std::to_string(hello.file_count) + " files, " +
                                      std::to_string(hello.total_size) + " bytes)");
  auto answer = co_await std::move(ask);
  if (!answer) co_return fail(answer.error());
  log::info("[SYNC] handle_incoming_peer: user response to offer from " + peer + ": accepted=" +
            bool_text(answer->accepted) + ", target_path=" + debug_target(answer->target_path),
      {{"op", "incoming_offer_answered"}});
  if (!answer->accepted) {
    log::info("[SYNC] handle_incoming_peer: user declined offer from " + peer +
              " — recording decline to suppress reconnect loop", {{"op", "incoming_offer_declined"}});
    auto decline = decline_offer(manager, stream, peer);
    co_return co_await std::move(decline);
  }
  // Three choices in order: the user's path, this device's own folder if it is not a space yet,
  // then a default named after the offer. Without a user path, an own folder "/home/notes" is used
  // while it is no space; once it is one, using it would mix two spaces, so the default is taken.
  std::string folder;
  if (answer->target_path && !answer->target_path->empty()) {
    folder = *answer->target_path;
  } else if (!space_path.empty() && !workspace::is_space_dir(space_path)) {
    folder = space_path;
  } else {
    // This device's own space folder holds another space: the offered one goes beside it.
    folder = default_space_folder(*manager, hello.space_name);
    log::info("[SYNC] handle_incoming_peer: no target_path from user, using default: " + folder,
              {{"op", "incoming_default_target_path"}});
  }
  auto take = take_offered_space(manager, stream, "handle_incoming_peer", peer, hello, folder);
  if (auto taken = co_await std::move(take); !taken) co_return fail(taken.error());
  auto tail = guest_tail(manager, std::move(connection), std::move(stream), peer, hello.space_id, folder,
                         "Space handshake complete with " + peer);
  co_return co_await std::move(tail);
}

// The accepting side as guest, which may well have a space of its own. It first decides whether
// the offer is that same space, since only a different one needs the user's answer.
asio::awaitable<Status> guest_incoming(SharedManager manager, quic::Connection connection, quic::BiStream stream,
                                       std::string peer, bool explicit_share, SyncMessage::SpaceHello hello) {
  const std::string space_path = manager->space_path;
  log::info("[SYNC] handle_incoming_peer: got SpaceHello from " + peer + ": space='" + hello.space_name + "' (" +
            std::to_string(hello.file_count) + " files, " + std::to_string(hello.total_size) + " bytes)",
      {{"op", "incoming_space_hello_received"}});
  auto active_op = manager->active_space.with([](auto& a) { return a; });
  const auto active = co_await std::move(active_op);
  // The id is looked for in order of freshness: the folder's record, then the manager's copy, then
  // the active space. If the folder says "s2" while the manager still holds "s1", an offer of "s2"
  // counts as the same space.
  std::string own_id;
  if (auto identity = helpers::read_space_identity(space_path)) own_id = identity->first;
  if (own_id.empty()) own_id = manager->space_id;
  if (own_id.empty() && active) own_id = active->first;
  // The test for an empty id matters: without it, a device with no id would match a hello with an
  // empty one and skip the user's consent.
  const bool is_same_space = !own_id.empty() && own_id == hello.space_id;
  log::info("[SYNC] handle_incoming_peer: is_same_space=" + bool_text(is_same_space) + " (effective_own_id='" +
            own_id + "', remote_id='" + hello.space_id + "')", {{"op", "incoming_same_space_decided"}});

  if (is_same_space) {
    // This device's own folder goes before the active one, even when the id was found through the
    // active space.
    const std::string folder = !space_path.empty() ? space_path : active ? active->second : std::string();
    // No user is asked on this path, so the gate decides whether the peer may join. It runs before
    // any reply, and an Allowed peer is recorded at once because this side does the accepting
    // itself.
    const AnnounceDecision gate = helpers::may_announce_space(folder, peer, explicit_share);
    if (gate == AnnounceDecision::Refused) co_return fail(kNoSharedSpace);
    if (gate == AnnounceDecision::Allowed) helpers::record_space_member(folder, peer);
    log::info("[SYNC] handle_incoming_peer: reconnect with same space '" + hello.space_name + "', path='" + folder +
              "'", {{"op", "incoming_same_space_reconnect"}});
    auto tail = guest_tail(manager, std::move(connection), std::move(stream), peer, own_id, folder,
                           "Space handshake complete with " + peer);
    co_return co_await std::move(tail);
  }

  // Comes after the same-space check, so a decline does not stop a reconnect to the space held
  // here. No reply is written in this case, whereas the dialling guest sends a refusal first.
  auto suppressed_op = offer_suppressed(manager, peer);
  if (co_await std::move(suppressed_op)) {
    log::info("[SYNC] handle_incoming_peer: suppressing repeat offer from " + peer + " (already declined this session)",
              {{"op", "incoming_repeat_offer_suppressed"}});
    co_return fail(kOfferSuppressed);
  }
  auto answer = answer_incoming_offer(manager, std::move(connection), std::move(stream), peer, std::move(hello));
  co_return co_await std::move(answer);
}

}  // namespace

// Paths ending in a slash are left out of both totals. Entries "a/", "a/x.txt" of 10 bytes and
// "b.txt" of 5 bytes give a count of 2 and a size of 15; an empty list gives zeros.
std::pair<std::uint32_t, std::uint64_t> count_manifest_totals(const std::vector<protocol::FileManifestEntry>& entries) {
  std::uint32_t count = 0;
  std::uint64_t size = 0;
  for (const auto& e : entries) {
    if (e.relative_path.ends_with('/')) continue;
    ++count;
    size += e.size;
  }
  return {count, size};
}

// The role hangs on the space folder alone: a dialler with a path hosts, even if its id is empty,
// and one without a path asks as guest.
asio::awaitable<Status> handle_outgoing_peer(SharedManager manager, quic::Connection connection, std::string peer,
                                             bool explicit_share) {
  auto [space_id, space_name] = outgoing_space_identity(*manager);
  log::info("[SYNC] handle_outgoing_peer: starting session with " + peer + " (our space='" + space_name +
            "', path='" + manager->space_path + "')", {{"op", "outgoing_session_started"}});
  // The connection is lent here and moved into the chosen role only after the await, since the
  // pending open still refers to it.
  auto open = open_handshake_stream(manager, connection);
  auto opened = co_await std::move(open);
  if (!opened) co_return fail(opened.error());
  if (!manager->space_path.empty()) {
    auto host = host_outgoing(manager, std::move(connection), std::move(*opened), std::move(peer), explicit_share,
                              std::move(space_id), std::move(space_name));
    co_return co_await std::move(host);
  }
  auto guest = guest_outgoing(manager, std::move(connection), std::move(*opened), std::move(peer));
  co_return co_await std::move(guest);
}

// The first message decides the role, whatever this side holds. A dialler with a space hosts even
// if this side has one too; a dialler without one makes this side the host, and if neither has a
// folder the session fails.
asio::awaitable<Status> handle_incoming_peer(SharedManager manager, quic::Connection connection, std::string peer,
                                             bool explicit_share) {
  log::info("[SYNC] handle_incoming_peer: starting session with " + peer + " (our space='" + manager->space_name +
            "', path='" + manager->space_path + "')", {{"op", "incoming_session_started"}});
  auto accept = accept_handshake_stream(manager, connection);
  auto accepted = co_await std::move(accept);
  if (!accepted) co_return fail(accepted.error());
  quic::BiStream stream = std::move(*accepted);
  log::info("[SYNC] handle_incoming_peer: opened bi-stream with " + peer + ", waiting for first message",
            {{"op", "incoming_stream_opened"}});
  auto read = receive(stream.recv);
  auto first = co_await std::move(read);
  if (!first) co_return fail(first.error());
  // A GuestHello has no content that is needed later, so testing its kind is enough; a SpaceHello
  // is fetched below because the guest path works from its fields.
  if (first->is<SyncMessage::GuestHello>()) {
    auto host = host_incoming(manager, std::move(connection), std::move(stream), std::move(peer), explicit_share);
    co_return co_await std::move(host);
  }
  const auto* offered = first->get_if<SyncMessage::SpaceHello>();
  if (!offered) co_return fail("Expected SpaceHello or GuestHello message");
  // `offered` points into `first`; passing it by value gives the guest path its own copy.
  auto guest = guest_incoming(manager, std::move(connection), std::move(stream), std::move(peer), explicit_share,
                              *offered);
  co_return co_await std::move(guest);
}

}  // namespace tarv::sync::manager::peer_session
