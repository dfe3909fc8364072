// The control-plane commands that reach into the peer sessions, as operations on the
// manager: answering a PIN, answering a space offer, withdrawing trust from a peer and
// disconnecting one.
// Each reply is the text the user sees; errors are texts too.
//
// A PIN answer only delivers the user's yes or no to the pairing that waits for it: trust
// follows when both users said yes, inside the pairing. An answer names the peer by its
// whole endpoint id or by a beginning shared by exactly one waiting entry; an empty id is
// refused.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "platform/util/result.h"
#include "sync/manager/state.h"

namespace tarv::sync::manager {

// "PIN accepted." / "PIN rejected."
asio::awaitable<Result<std::string>> respond_to_pin(SharedManager manager, std::string peer_id, bool accepted);

// "Space offer accepted. Downloading space…" / "Space offer rejected."
asio::awaitable<Result<std::string>> respond_to_space_offer(SharedManager manager, std::string peer_id,
                                                            bool accepted, std::optional<std::string> target_path);

// "Trust withdrawn from <peer>; it must pair again." The peer is named by its whole id; one
// that is not trusted is an error. Every session with it ends at once, and it is not
// redialled: a peer that dials in meets the pairing again.
asio::awaitable<Result<std::string>> revoke_trusted_peer(SharedManager manager, std::string peer_id);

// "Disconnected from <peer>." Ends the session and any redial of the peer (whole id), and
// keeps it from coming back until the user connects to it; a peer neither connected,
// queued for a redial nor trusted is an error.
asio::awaitable<Result<std::string>> disconnect_peer(SharedManager manager, std::string peer_id);

// Drops the peer's redial and ends its session, with the record and event of a disconnect;
// true when there was either.
asio::awaitable<bool> end_sessions_with(SharedManager manager, std::string peer);

}  // namespace tarv::sync::manager
