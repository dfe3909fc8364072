// The control-plane commands that reach into the peer sessions, as operations on the
// manager: answering a PIN, answering a space offer and withdrawing trust from a peer.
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

// "Space offer accepted." / "Space offer declined."
asio::awaitable<Result<std::string>> respond_to_space_offer(SharedManager manager, std::string peer_id,
                                                            bool accepted, std::optional<std::string> target_path);

// "Trust withdrawn from <peer>; it must pair again."
asio::awaitable<Result<std::string>> revoke_trusted_peer(SharedManager manager, std::string peer_id);

}  // namespace tarv::sync::manager
