// The payload of the space manifest message: the entries, then the optional deletions
// ("TRDL"), file-id ("TRID") and renames ("TRRN") sections, in that order. Internal to the
// message codec.
#pragma once

#include <span>

#include "platform/util/result.h"
#include "protocol/message.h"
#include "protocol/wire.h"

namespace tarv::protocol {

void write_manifest_payload(WireWriter& out, const SyncMessage::SpaceManifest& manifest);
Result<SyncMessage::SpaceManifest> read_manifest_payload(std::span<const std::uint8_t> payload);

}  // namespace tarv::protocol
