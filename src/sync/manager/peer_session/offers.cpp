/*
 * Takes a space offer from the question to the user through to a folder set up for syncing. A
 * folder is chosen from a given path or derived from the offered name, which comes from the peer
 * and is therefore reduced to a single usable path component. The question waits on a one-shot
 * slot stored per peer in the manager, where the answer is delivered. Accepting checks or writes
 * the folder's configuration first and only then updates the shared state, the member record, the
 * registry and the listeners, so a refused folder leaves no trace in them.
 */
#include "sync/manager/peer_session/offers.h"

#include <array>
#include <cctype>

#include "paths/unicode_text.h"
#include "platform/async/runtime.h"
#include "platform/log/log.h"
#include "sync/manager/helpers/membership.h"
#include "sync/manager/helpers/probe.h"
#include "workspace/registry.h"
#include "workspace/workspace_config.h"

namespace tarv::sync::manager::peer_session {
namespace {

// Windows device names, which it reserves in any letter case and also with an extension.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// The cast matters because toupper is undefined for negative values, and the bytes of non-ASCII
// UTF-8 text can be negative as plain char.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::u32string trim32(std::u32string_view s) { return std::u32string(paths::unicode::trim(s)); }

}  // namespace

// For example, "team/Q1: plan. " gives the piece "Q1: plan.", then "Q1_ plan." once the colon is
// replaced, and finally "Q1_ plan" without the closing dot.
std::string default_space_folder_name(std::string_view space_name) {
  const std::u32string chars = paths::unicode::decode_lossy(space_name);
  // The last piece, split at "/" and "\", that is neither empty nor "." nor "..".
  std::u32string candidate;
  std::size_t end = chars.size();
  // Walks the pieces from the end. Each turn moves `end` back by at least one, so size + 1 turns
  // are enough even for a name made of separators.
  for (std::size_t guard = 0; guard <= chars.size(); ++guard) {
    std::size_t start = end;
    while (start > 0 && chars[start - 1] != U'/' && chars[start - 1] != U'\\') --start;
    std::u32string piece = trim32(std::u32string_view(chars).substr(start, end - start));
    // For "a/.." the last piece is passed over and "a" is taken, so the result cannot climb out of
    // the base folder.
    if (!piece.empty() && piece != U"." && piece != U"..") {
      candidate = std::move(piece);
      break;
    }
    // The first piece has been tried; going on would make start - 1 wrap around.
    if (start == 0) break;
    end = start - 1;
  }
  // Covers the control characters and those Windows forbids in names. The two slashes need no
  // test, as the split has already removed them.
  for (char32_t& c : candidate) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'*' || c == U':' || c == U'<' || c == U'>' ||
        c == U'?' || c == U'|')
      c = U'_';
  }
  candidate = trim32(candidate);
  while (!candidate.empty() && (candidate.back() == U'.' || candidate.back() == U' ')) candidate.pop_back();
  candidate = trim32(candidate);
  // Reached by names such as "///", where no piece qualifies, and "...", where the piece loses all
  // its dots.
  if (candidate.empty()) return "Shared Space";
  std::string name = paths::unicode::encode(candidate);
  // Only the part before the first dot is compared: "con.txt" has the stem "con" and becomes
  // "_con.txt", while "console" stays as it is. Without a dot the whole name is the stem.
  const std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  for (auto reserved : kReservedNames)
    if (equals_ignoring_ascii_case(stem, reserved)) return "_" + name;
  return name;
}

std::string default_space_folder(const SpaceSyncManager& manager, std::string_view space_name) {
  const std::filesystem::path base = manager.settings.documents_dir ? *manager.settings.documents_dir : manager.data_dir;
  return paths::unicode::to_utf8_lossy((base / "Tarv" / default_space_folder_name(space_name)).string());
}

std::string choose_space_folder(const SpaceSyncManager& manager, const std::optional<std::string>& target_path,
                                std::string_view space_name) {
  if (target_path && !target_path->empty()) return *target_path;
  return default_space_folder(manager, space_name);
}

asio::awaitable<bool> offer_suppressed(SharedManager manager, std::string peer) {
  // The key is the peer alone, so a decline holds for any space this peer offers, not just the one
  // declined.
  auto op = manager->declined_offers.with([&](auto& s) { return s.contains(peer); });
  co_return co_await std::move(op);
}

asio::awaitable<void> record_decline(SharedManager manager, std::string peer) {
  auto op = manager->declined_offers.with([&](auto& s) { s.insert(peer); });
  co_await std::move(op);
}

asio::awaitable<Result<SpaceOfferAnswer>> ask_user_about_offer(SharedManager manager, std::string peer,
                                                               protocol::SyncMessage::SpaceHello hello,
                                                               std::string log_line) {
  auto [sender, receiver] = async::oneshot<SpaceOfferAnswer>();
  // Marks this question's slot, because the map has one slot per peer and a later question may
  // take it over.
  const std::uint64_t token = manager->next_token();
  {
    // The block ends the lock before the wait; held any longer, it would keep the answering side
    // from reaching the slot.
    auto op = manager->pending_offer_answers.lock();
    auto pending = co_await std::move(op);
    pending->insert_or_assign(peer, PendingOffer{token, std::move(sender)});  // the slot is stored before the user is told
  }
  log::info(log_line, {{"op", "space_offer_asked"}});
  try {
    json::Json payload = json::Json::object();
    payload["peer_id"] = peer;
    payload["short_name"] = helpers::short_name_of(peer);
    payload["space_id"] = hello.space_id;
    payload["space_name"] = hello.space_name;
    payload["file_count"] = hello.file_count;
    payload["total_size"] = hello.total_size;
    manager->event_sink->emit("sync-space-offer", payload);
  } catch (const std::exception&) {
  }
  auto wait = receiver.recv_for(manager->settings.timings.offer_answer);
  auto answer = co_await std::move(wait);
  {
    // A slot whose wait is over reaches nobody; take it out so that a late answer is told so.
    auto op = manager->pending_offer_answers.lock();
    auto pending = co_await std::move(op);
    // Without the token check, a question that ran out of time could remove the slot of a newer
    // one for the same peer.
    if (auto it = pending->find(peer); it != pending->end() && it->second.token == token) pending->erase(it);
  }
  // An empty outer value means the time ran out; an empty inner one means the sender went away
  // without answering.
  if (!answer) co_return fail("Space offer timed out");
  if (!*answer) co_return fail("Space offer response channel closed");
  co_return std::move(**answer);
}

Result<bool> folder_accepts_space(const std::filesystem::path& folder, const std::string& space_id,
                                  const std::string& space_name) {
  std::error_code ec;
  const auto config_path = workspace::WorkspaceConfig::path_in(folder);
  // symlink_status looks at the entry itself, so a link whose target is gone counts as present and
  // goes on to be loaded, instead of the folder passing for a free one.
  const bool present = std::filesystem::exists(std::filesystem::symlink_status(config_path, ec));
  if (!present) return true;
  auto config = workspace::WorkspaceConfig::load(folder);
  if (!config)
    return fail("Cannot accept space '" + space_name + "' into " + folder.string() +
                ": the folder's space configuration cannot be read (" + config.error() + ")");
  // The id alone decides; a space that goes by another name locally is still the same space.
  if (config->id != space_id)
    return fail("Cannot accept space '" + space_name + "' into " + folder.string() +
                ": the folder already holds another space ('" + config->name + "', " + config->id + ")");
  return false;
}

asio::awaitable<Status> accept_offered_space(SharedManager manager, std::string side, std::string peer,
                                             protocol::SyncMessage::SpaceHello hello, std::string folder) {
  auto needs_config = folder_accepts_space(folder, hello.space_id, hello.space_name);
  if (!needs_config) {
    log::warn("[SYNC] " + side + ": " + needs_config.error(), {{"op", "offer_folder_refused"}, {"peer", peer}});
    co_return fail(needs_config.error());
  }
  if (*needs_config) {
    workspace::WorkspaceConfig config;
    config.id = hello.space_id;
    config.name = hello.space_name;
    config.icon = "";
    config.created_at = helpers::epoch_seconds_text();
    workspace::SyncConfig section;
    section.enabled = true;
    // The offering peer is entered both as the origin and as the first trusted peer of the new
    // configuration.
    section.origin_device_id = peer;
    section.paired_at = helpers::epoch_seconds_text();
    section.trusted_peers = {peer};
    config.sync = std::move(section);
    // A failed save returns before active_space is touched, so no session can treat a
    // half-prepared folder as the shared space.
    if (auto saved = config.save(folder); !saved) {
      const std::string text = "Could not set up the accepted space '" + hello.space_name + "' in " + folder + ": " +
                               saved.error();
      log::error("[SYNC] " + side + ": " + text, {{"op", "accepted_space_config_failed"}, {"peer", peer}});
      co_return fail(text);
    }
  }
  log::info("[SYNC] " + side + ": recording acquired space '" + hello.space_id + "' at '" + folder + "'",
            {{"op", "accepted_space_recorded"}});
  {
    // The lock covers this one assignment, so code reached through the event or the callback below
    // can take it.
    auto op = manager->active_space.lock();
    auto active = co_await std::move(op);
    *active = std::pair{hello.space_id, folder};
  }
  // Also runs when an existing configuration was kept, which may not list this peer yet.
  helpers::record_space_member(folder, peer);
  // Registered as a space made here is, so that it is listed and a later start resumes it.
  if (!manager->data_dir.empty()) {
    if (auto added = workspace::SpacesRegistry::add_space(manager->data_dir, folder); !added)
      log::warn("[SYNC] " + side + ": the accepted space syncs now but could not be registered, so a restart will not "
                "resume it: " + added.error(),
                {{"op", "accepted_space_register_failed"}, {"peer", peer}, {"space", folder}});
  }
  try {
    json::Json payload = json::Json::object();
    payload["space_path"] = folder;
    manager->event_sink->emit("sync-space-acquired", payload);
  } catch (const std::exception&) {
  }
  // Comes last, so the callback finds the configuration, active_space and the member record in
  // place.
  if (manager->on_space_acquired) manager->on_space_acquired(hello.space_id, folder);
  co_return Status{};
}

// Some("") and None stay distinguishable in the log, although choose_space_folder falls back to
// the default folder for both.
std::string debug_target(const std::optional<std::string>& target) {
  if (!target) return "None";
  return "Some(\"" + *target + "\")";
}

}  // namespace tarv::sync::manager::peer_session
