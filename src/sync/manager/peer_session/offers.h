// Space offers: a peer announces a space this device does not hold, and the user decides
// whether to take it. Shared by both sides of the space handshake: the per-run memory of
// declined offers, the answer slot, "sync-space-offer" with its wait, the default folder
// of an accepted space, and the recording of an accepted space.
//
// An offered space never lands in a folder that holds another space: a folder whose
// configuration names another id, or cannot be read, is refused with a clear error, and
// "sync-space-acquired" follows only a configuration that is really in place.
#pragma once

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "sync/manager/state.h"
#include "protocol/message.h"

namespace tarv::sync::manager::peer_session {

// The folder name for an offered space name: its last meaningful piece, cleaned of
// characters no file system takes, never a reserved device name; "Shared Space" when
// nothing is left.
std::string default_space_folder_name(std::string_view space_name);
// <documents or data directory>/Tarv/<folder name>, as text.
std::string default_space_folder(const SpaceSyncManager& manager, std::string_view space_name);
// The dialling side's rule: a target path that is not empty, else the default folder.
std::string choose_space_folder(const SpaceSyncManager& manager, const std::optional<std::string>& target_path,
                                std::string_view space_name);

// True (and nothing else happens) when the user declined this peer's offer in this run.
asio::awaitable<bool> offer_suppressed(SharedManager manager, std::string peer);
asio::awaitable<void> record_decline(SharedManager manager, std::string peer);

// Stores a fresh answer slot, logs `log_line`, emits "sync-space-offer" and waits for the
// answer ("Space offer timed out", "Space offer response channel closed").
asio::awaitable<Result<SpaceOfferAnswer>> ask_user_about_offer(SharedManager manager, std::string peer,
                                                               protocol::SyncMessage::SpaceHello hello,
                                                               std::string log_line);

// Whether the folder may receive the offered space: true when its configuration must be
// written, false when it already holds that space; an error when it holds another space
// or a configuration that cannot be read.
Result<bool> folder_accepts_space(const std::filesystem::path& folder, const std::string& space_id,
                                  const std::string& space_name);

// Puts the offered space in place in `folder` and records it: configuration (kept when it
// already names the space, else written), the `side`'s log line, `active_space`, the
// member record and "sync-space-acquired". Fails, before any of that is recorded, when
// the folder is refused or the configuration cannot be written.
asio::awaitable<Status> accept_offered_space(SharedManager manager, std::string side, std::string peer,
                                             protocol::SyncMessage::SpaceHello hello, std::string folder);

// Debug form of an optional path: None, or Some("...").
std::string debug_target(const std::optional<std::string>& target);

}  // namespace tarv::sync::manager::peer_session
