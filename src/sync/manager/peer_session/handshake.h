// The space handshake on the session's one stream, which settles who hosts the space:
//
// - the dialler holds a space: it sends SpaceHello and hosts when the peer accepts;
// - the dialler holds none: it sends GuestHello, the accepting side answers with its own
//   SpaceHello and hosts, and the dialler becomes the guest (at once for a space it holds
//   already, else once its user accepted the offer).
//
// Then file synchronisation takes the stream (FileSyncHooks::run). The result is that
// run's result, or the first error text on the way; "NO_SHARED_SPACE", "OFFER_DECLINED",
// "OFFER_SUPPRESSED" and "Peer rejected space offer" are produced exactly, with nothing
// added, because the runners compare whole texts to decide on a reconnect.
#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "platform/quic/endpoint.h"
#include "platform/util/result.h"
#include "sync/manager/state.h"
#include "protocol/message.h"

namespace tarv::sync::manager::peer_session {

inline constexpr char kNoSharedSpace[] = "NO_SHARED_SPACE";
inline constexpr char kOfferDeclined[] = "OFFER_DECLINED";
inline constexpr char kOfferSuppressed[] = "OFFER_SUPPRESSED";
inline constexpr char kPeerRejectedOffer[] = "Peer rejected space offer";

// Files (entries whose path does not end in "/") and the sum of their sizes.
std::pair<std::uint32_t, std::uint64_t> count_manifest_totals(const std::vector<protocol::FileManifestEntry>& entries);

// The dialling side. `explicit_share`: the user asked for this connection (true), or it
// was redialled automatically (false), when a peer that is neither a member nor has a
// pending consent is refused.
asio::awaitable<Status> handle_outgoing_peer(SharedManager manager, quic::Connection connection, std::string peer,
                                             bool explicit_share);

// The accepting side. `explicit_share`: the peer was paired by PIN on this very connection.
asio::awaitable<Status> handle_incoming_peer(SharedManager manager, quic::Connection connection, std::string peer,
                                             bool explicit_share);

}  // namespace tarv::sync::manager::peer_session
