// The names of a space's own folders, spelled here once: `.tarv` beside the space's files
// holds what the program keeps about them, and `states` inside it the CRDT sidecars.
// Constants only: any thread.
#pragma once

#include <string_view>

namespace tarv {

inline constexpr char kTarvDirName[] = ".tarv";
inline constexpr char kStatesDirName[] = "states";

}  // namespace tarv
