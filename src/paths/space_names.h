// The names of a space's own folders, spelled here once: `.tarv` beside the space's files
// holds what the program keeps about them, and `states` inside it the CRDT sidecars.
// Constants only: any thread.
#pragma once

#include <string_view>

namespace tarv::paths {

inline constexpr char kTarvDirName[] = ".tarv";
inline constexpr char kStatesDirName[] = "states";
// The states folder relative to the space root, as the beneath-the-root calls take it.
inline constexpr std::string_view kStatesRelativeDir = ".tarv/states";
static_assert(kStatesRelativeDir.starts_with(kTarvDirName) && kStatesRelativeDir.ends_with(kStatesDirName) &&
              kStatesRelativeDir.size() == std::string_view(kTarvDirName).size() + 1 + std::string_view(kStatesDirName).size());

}  // namespace tarv::paths
