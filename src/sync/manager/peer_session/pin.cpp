/*
 * Proves to two devices that they derived the same PIN, then combines their users' answers into
 * one outcome. Both sides run the same steps in mirrored order: the dialler sends its challenge
 * and its answer first, and the acceptor reads each before it sends its own. The challenges must
 * match before either user is asked, and `wait_for_pin_answer` then parks the coroutine until the
 * answer arrives through `pending_pin_answers` on the shared manager. The acceptor's reply already
 * combines both answers, so the two sides reach the same verdict when that last message arrives.
 */
#include "sync/manager/peer_session/pin.h"

#include <nettle/hmac.h>

#include <cstdio>

#include "platform/async/runtime.h"
#include "platform/hash/hash.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/probe.h"
#include "sync/manager/session_io.h"

namespace tarv::sync::manager::peer_session {
namespace {

using protocol::SyncMessage;
using session_io::kUntrustedMessageLimit;

// An asio awaitable is lazy: nothing is written until the caller awaits the result. The stream is
// held by reference, so it has to outlive that await.
asio::awaitable<Status> send(quic::SendStream& stream, SyncMessage message) {
  auto op = session_io::write_message(stream, std::move(message));
  co_return co_await std::move(op);
}

asio::awaitable<Result<SyncMessage>> receive(quic::RecvStream& stream) {
  auto op = session_io::read_message(stream, kUntrustedMessageLimit);
  co_return co_await std::move(op);
}

// Reads the peer's challenge and checks it against ours.
asio::awaitable<Status> expect_challenge(quic::RecvStream& stream, protocol::Hash ours) {
  auto read = receive(stream);
  auto message = co_await std::move(read);
  if (!message) co_return fail(message.error());
  const auto* challenge = message->get_if<SyncMessage::PinChallenge>();
  if (!challenge) co_return fail("Expected PinChallenge");
  if (challenge->pin_hash != ours) co_return fail("PIN hash mismatch — peer computed a different PIN");
  co_return Status{};
}

// A declining peer is a successful result holding false; an error means that the read failed or
// another message came. Callers therefore test the result first and its value second.
asio::awaitable<Result<bool>> expect_response(quic::RecvStream& stream) {
  auto read = receive(stream);
  auto message = co_await std::move(read);
  if (!message) co_return fail(message.error());
  const auto* response = message->get_if<SyncMessage::PinResponse>();
  if (!response) co_return fail("Expected PinResponse");
  co_return response->accepted;
}

}  // namespace

// Ordering the ids by plain string comparison makes the PIN independent of who calls: (own, peer)
// on one device and (peer, own) on the other give the same message. Both devices also need the
// same key and the same spelling of the ids, or the challenge check fails.
std::string derive_pairing_pin(std::string_view key, std::string_view a, std::string_view b) {
  const std::string_view s = a <= b ? a : b;
  const std::string_view l = a <= b ? b : a;
  const std::string message = std::string(s) + ":" + std::string(l);
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
  hmac_sha256_update(&ctx, message.size(), reinterpret_cast<const std::uint8_t*>(message.data()));
  std::uint8_t mac[SHA256_DIGEST_SIZE];
  hmac_sha256_digest(&ctx, sizeof mac, mac);
  // Each byte is widened to an unsigned 32-bit value before the shift, so a high bit in the first
  // byte cannot reach a signed integer's sign bit.
  const std::uint32_t n = (std::uint32_t{mac[0]} << 24) | (std::uint32_t{mac[1]} << 16) |
                          (std::uint32_t{mac[2]} << 8) | std::uint32_t{mac[3]};
  char pin[8];
  // MAC bytes 00 01 23 45 give n = 74565 and the PIN "074565"; FF FF FF FF gives 4294967295 and
  // "967295". Six digits and the terminator take 7 of the 8 bytes.
  std::snprintf(pin, sizeof pin, "%06u", static_cast<unsigned>(n % 1'000'000));
  return pin;
}

// The challenge carries this digest of the PIN's text, leading zeros included, and not the digits
// themselves. The copy needs `protocol::Hash` to be at least as long as the digest.
protocol::Hash hash_pin(std::string_view pin) {
  const auto digest = hash::sha256(pin);
  protocol::Hash out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

// A standard exception from the sink or the payload is swallowed, so it does not end the pairing:
// the caller still waits for an answer until its time runs out.
void emit_sync_pin_verify(workspace::EventSink& sink, const std::string& peer, const std::string& short_name,
                          const std::string& pin) {
  try {
    json::Json payload = json::Json::object();
    payload["peer_id"] = peer;
    payload["short_name"] = short_name;
    payload["pin"] = pin;
    sink.emit("sync-pin-verify", payload);
  } catch (const std::exception&) {
  }
}

asio::awaitable<Result<bool>> wait_for_pin_answer(SharedManager manager, std::string peer, std::string pin) {
  auto [sender, receiver] = async::oneshot<bool>();
  const std::uint64_t token = manager->next_token();
  {
    // The slot is stored before the event goes out, so an answer given at once finds it. The block
    // releases the lock before the long wait, during which other pairings and the answering side
    // need the map.
    auto op = manager->pending_pin_answers.lock();
    auto pending = co_await std::move(op);
    pending->insert_or_assign(peer, PendingPin{token, std::move(sender)});  // an older wait ends "channel closed"
  }
  emit_sync_pin_verify(*manager->event_sink, peer, helpers::short_name_of(peer), pin);
  auto wait = receiver.recv_for(manager->settings.timings.pin_answer);
  auto answer = co_await std::move(wait);
  {
    // Whatever ended the wait, this pairing's entry goes: an answer given later must not
    // find it (and must not grant trust through it).
    auto op = manager->pending_pin_answers.lock();
    auto pending = co_await std::move(op);
    // The token tells this wait's entry from a newer one for the same peer. If token 7 was
    // replaced by token 8, wait 7 finds 8 here and leaves it for the newer pairing.
    if (auto it = pending->find(peer); it != pending->end() && it->second.token == token) pending->erase(it);
  }
  // Two layers are unwrapped: an empty outer value means the time ran out, an empty inner one that
  // the sender went away without answering. What remains is the user's yes or no.
  if (!answer) co_return fail("PIN verification timed out");
  if (!*answer) co_return fail("PIN response channel closed");
  co_return **answer;
}

asio::awaitable<Result<PinOutcome>> pair_as_dialler(SharedManager manager, quic::Connection& connection,
                                                    std::string peer) {
  // Every wait on the peer is bounded, as on the accepting side: a peer that goes silent
  // ends the pairing instead of holding the dial for good.
  const SessionTimings& t = manager->settings.timings;
  auto open = async::with_timeout(connection.open_bi(), t.handshake_stream);
  auto opened = co_await std::move(open);
  // The time-out wrapper and the operation fail separately: an empty wrapper is a time-out, while
  // the result inside carries the operation's own error. The later bounded reads are unpacked the
  // same way.
  if (!opened) co_return fail("open_bi for PIN failed: timed out");
  auto& stream = *opened;
  if (!stream) co_return fail("open_bi for PIN failed: " + stream.error());
  const std::string pin = derive_pairing_pin(manager->settings.pairing_key, manager->own_id(), peer);
  const protocol::Hash h = hash_pin(pin);
  // The dialler has to send before it reads, because the acceptor sends nothing until it has
  // checked this challenge.
  auto challenge = send(stream->send, SyncMessage::PinChallenge{h});
  if (auto sent = co_await std::move(challenge); !sent) co_return fail(sent.error());
  auto check = async::with_timeout(expect_challenge(stream->recv, h), t.pin_message);
  auto checked = co_await std::move(check);
  if (!checked) co_return fail("PIN challenge timed out");
  if (!*checked) co_return fail(checked->error());
  // The user is asked only after the hashes matched, so the PIN shown here is the one the peer
  // derived too.
  auto wait = wait_for_pin_answer(manager, peer, pin);
  auto ours = co_await std::move(wait);
  if (!ours) co_return fail(ours.error());
  // A no is sent as well, so the acceptor learns of it instead of waiting out its time limit. If
  // the local wait itself failed, the function has already returned and no response goes out.
  auto respond = send(stream->send, SyncMessage::PinResponse{*ours});
  if (auto sent = co_await std::move(respond); !sent) co_return fail(sent.error());
  // The peer answers once its own user has: up to the answer time plus one message.
  auto read = async::with_timeout(expect_response(stream->recv), t.pin_answer + t.pin_message);
  auto read_result = co_await std::move(read);
  if (!read_result) co_return fail("PIN response timed out");
  auto& theirs = *read_result;
  if (!theirs) co_return fail(theirs.error());
  if (*theirs) {
    auto finish = stream->send.finish();
    (void)co_await std::move(finish);
  }
  // The acceptor's reply is true only if both users agreed, yet the local answer is still required
  // here, so a peer's yes cannot override a local no.
  co_return (*theirs && *ours) ? PinOutcome::Accepted : PinOutcome::Rejected;
}

asio::awaitable<Result<PinOutcome>> pair_as_acceptor(SharedManager manager, quic::Connection& connection,
                                                     std::string peer) {
  // Every wait on the peer is bounded, so a silent peer gives up its pairing slot.
  auto accept = async::with_timeout(connection.accept_bi(), manager->settings.timings.handshake_stream);
  auto accepted = co_await std::move(accept);
  if (!accepted) co_return fail("accept_bi for PIN failed: timed out");
  auto& stream = *accepted;
  if (!stream) co_return fail("accept_bi for PIN failed: " + stream.error());
  const std::string pin = derive_pairing_pin(manager->settings.pairing_key, manager->own_id(), peer);
  const protocol::Hash h = hash_pin(pin);
  // The peer's challenge is checked before ours is sent, so on a mismatch the dialler gets no
  // challenge back.
  auto check = async::with_timeout(expect_challenge(stream->recv, h), manager->settings.timings.pin_message);
  auto checked = co_await std::move(check);
  if (!checked) co_return fail("PIN challenge timed out");
  if (!*checked) co_return fail(checked->error());
  auto challenge = send(stream->send, SyncMessage::PinChallenge{h});
  if (auto sent = co_await std::move(challenge); !sent) co_return fail(sent.error());
  auto wait = wait_for_pin_answer(manager, peer, pin);
  auto ours = co_await std::move(wait);
  if (!ours) co_return fail(ours.error());
  // This limit starts only once the local user has answered, so the time spent on that answer does
  // not use it up. The dialler's response may already be waiting on the stream.
  auto read = async::with_timeout(expect_response(stream->recv),
                                  manager->settings.timings.pin_answer + manager->settings.timings.pin_message);
  auto read_result = co_await std::move(read);
  if (!read_result) co_return fail("PIN response timed out");
  auto& theirs = *read_result;
  if (!theirs) co_return fail(theirs.error());
  // The reply is the joint verdict, not just the local answer: theirs yes and ours no sends false,
  // and both sides end with Rejected. It can be sent only after the dialler's response was read.
  auto respond = send(stream->send, SyncMessage::PinResponse{*theirs && *ours});
  if (auto sent = co_await std::move(respond); !sent) co_return fail(sent.error());
  if (*theirs) {
    auto finish = stream->send.finish();
    (void)co_await std::move(finish);
  }
  co_return (*theirs && *ours) ? PinOutcome::Accepted : PinOutcome::Rejected;
}

}  // namespace tarv::sync::manager::peer_session
