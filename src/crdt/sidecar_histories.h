// The doctor report's source of histories: each file's CRDT history read from the
// sidecar that the CRDT actor saved. Holds no state: any thread, any number at once.
#pragma once

#include "workspace/fingerprint.h"

namespace tarv::crdt::bridge {

class SidecarHistories final : public workspace::fingerprint::HistorySource {
 public:
  // The state vector of the document in ROOT/.tarv/states/ID.crdt as history text.
  Result<std::optional<std::string>> history_text(const std::filesystem::path& space_root,
                                                  std::string_view file_id) const override;
};

}  // namespace tarv::crdt::bridge
