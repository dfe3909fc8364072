/*
 * Builds a folder's comparison key by decoding, unifying separators and lower-casing, and turns
 * either kind of id set into peer entries through one shared template.
 */
#include "workspace/folder_keys.h"

#include "paths/lower_case.h"
#include "paths/unicode_text.h"

namespace tarv::workspace {
namespace {

template <class Ids>
std::vector<PeerInfo> entries_of(const Ids& ids) {
  std::vector<PeerInfo> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(PeerInfo{id, id.substr(0, 8), true});
  return out;
}

}  // namespace

std::string folder_path_key(std::string_view path) {
  std::string text = paths::unicode::to_utf8_lossy(path);
  // Separators are unified before the trailing ones are cut, so "C:\Docs\" ends as "c:/docs".
  for (char& c : text)
    if (c == '\\') c = '/';
  while (!text.empty() && text.back() == '/') text.pop_back();
  return paths::unicode::to_lower_full(text);
}

std::vector<PeerInfo> connected_peer_entries(const std::unordered_set<std::string>& ids) { return entries_of(ids); }
std::vector<PeerInfo> connected_peer_entries(const std::set<std::string>& ids) { return entries_of(ids); }

}  // namespace tarv::workspace
