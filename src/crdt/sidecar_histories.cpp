/*
 * Loads a file's saved sidecar state, rebuilds the CRDT document from it and returns that
 * document's history as text.
 */
#include "crdt/sidecar_histories.h"

#include "crdt/bridge.h"
#include "crdt/document.h"

namespace tarv::crdt::bridge {

Result<std::optional<std::string>> SidecarHistories::history_text(const std::filesystem::path& space_root,
                                                                  std::string_view file_id) const {
  auto state = sidecar_state_bytes(space_root, file_id);
  if (!state) return std::unexpected(state.error());
  // A missing state gives an empty optional, so callers can tell it from a failure.
  if (!*state) return std::optional<std::string>{};
  auto doc = CrdtDocument::from_saved_state(**state);
  if (!doc) return std::unexpected(doc.error());
  return std::optional<std::string>(doc->history_text());
}

}  // namespace tarv::crdt::bridge
