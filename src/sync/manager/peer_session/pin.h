// PIN pairing of two devices that do not trust each other yet, on a bidirectional stream of
// its own on the sync connection, before the space handshake's stream. Both derive the same
// six-digit PIN from the two endpoint ids, check over the wire that they derived the same
// one, show it to their users and go on only when both users said yes.
//
// Trust is never granted here: the caller grants it on an Accepted outcome only, so a
// decline, an error or a time-out on either side leaves no trust on both. The waiting entry
// in `pending_pin_answers` is taken out when the wait ends, so a late answer finds nothing.
// Every message is read with the small limit for peers that are not trusted yet, and every
// wait on the peer, on either side, is bounded by the session timings.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "platform/quic/endpoint.h"
#include "sync/manager/state.h"
#include "protocol/message.h"

namespace tarv::sync::manager::peer_session {

enum class PinOutcome { Accepted, Rejected };

// HMAC-SHA256 (pairing key, smaller id + ":" + larger id); the first 4 bytes big-endian,
// mod 1,000,000, zero-padded to six digits.
std::string derive_pairing_pin(std::string_view pairing_key, std::string_view a, std::string_view b);
protocol::Hash hash_pin(std::string_view pin);
void emit_sync_pin_verify(workspace::EventSink& sink, const std::string& peer, const std::string& short_name,
                          const std::string& pin);

// Stores the answer slot, emits "sync-pin-verify" and waits for the local user's answer
// ("PIN verification timed out", "PIN response channel closed"); the slot is removed
// when the wait ends, unless a newer pairing with the peer replaced it.
asio::awaitable<Result<bool>> wait_for_pin_answer(SharedManager manager, std::string peer, std::string pin);

// The dialling side: opens the PIN stream and speaks first.
asio::awaitable<Result<PinOutcome>> pair_as_dialler(SharedManager manager, quic::Connection& connection,
                                                    std::string peer);
// The accepting side: accepts the PIN stream and answers.
asio::awaitable<Result<PinOutcome>> pair_as_acceptor(SharedManager manager, quic::Connection& connection,
                                                     std::string peer);

}  // namespace tarv::sync::manager::peer_session
