// Where each file of a receive round goes: its folder checked beneath the root without
// following a link, made when missing, and held open, and the space it lies in found, once
// per folder of the round rather than once per file. A folder on the way that is a link or
// no folder refuses the peer's path, in the checked join's words; a folder that is fine but
// cannot be held open leaves its files to the path-based write, which checks again, and
// to actors that look for their space themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/folder.h"
#include "sync/manager/file_sync/receive_round.h"

namespace tarv::sync::manager::file_sync::handshake {

struct RoundPlaces {
  std::vector<std::optional<std::string>> refused;  // per file: the refusal, if any
  std::vector<std::optional<std::string>> failed;   // per file: why its folder could not be made
  std::vector<int> folder;                          // per file: index into `held`, or -1
  std::vector<fs::Folder> held;
  std::vector<std::optional<std::filesystem::path>> space_root;  // per entry of `held`: crdt::actor::space_root_of

  // Blocking.
  static RoundPlaces find(const std::filesystem::path& root, const ReceiveBatch& batch);

  const fs::Folder* folder_of(std::size_t i) const {
    return folder[i] < 0 ? nullptr : &held[static_cast<std::size_t>(folder[i])];
  }
  std::optional<std::filesystem::path> space_root_of(std::size_t i) const {
    return folder[i] < 0 ? std::nullopt : space_root[static_cast<std::size_t>(folder[i])];
  }
  // The path's folders, "/"-separated, without empty or "." components; "" for the root.
  static std::string parent_of(std::string_view rel);
  static std::string name_of(std::string_view rel);
};

}  // namespace tarv::sync::manager::file_sync::handshake
