// Two small text operations for other subsystems: the comparison key of a folder path
// (so that two spellings of one folder compare equal when running file handshakes are
// registered), and the peer-list entries of the connected peers.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "workspace/event_sink.h"

namespace tarv::workspace {

// "\" read as "/", trailing "/" removed, full Unicode lower case; ill-formed UTF-8 is
// U+FFFD. Only compared, never shown or stored. "/" gives the empty text.
std::string folder_path_key(std::string_view path);

// One connected PeerInfo per endpoint id, named by its first 8 characters.
std::vector<PeerInfo> connected_peer_entries(const std::unordered_set<std::string>& endpoint_ids);
std::vector<PeerInfo> connected_peer_entries(const std::set<std::string>& endpoint_ids);

}  // namespace tarv::workspace
