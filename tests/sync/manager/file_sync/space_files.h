// What a space holds as the tests of device processes look at it: its data files and
// the ids its manifest records.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "workspace/manifest.h"

namespace tarv::sync::manager::file_sync::testing {

namespace stdfs = std::filesystem;

// The data files of a space (the `.tarv` folder and other dot names left out), found
// from the folders alone.
inline std::vector<stdfs::path> data_files(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.push_back(it->path());
  }
  return out;
}

// relative path -> content of each data file.
inline std::map<std::string, std::string> files_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& p : data_files(root)) out[p.lexically_relative(root).string()] = test::read_file(p);
  return out;
}

// How many data files the space holds, without reading them.
inline std::size_t count_files(const stdfs::path& root) { return data_files(root).size(); }

// path -> file id, from the space's manifest.
inline std::map<std::string, std::string> ids_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  auto m = workspace::SpaceManifest::load(root);
  if (!m || !*m) return out;
  for (const auto& [path, meta] : (**m).files) out[path] = meta.crdt_id;
  return out;
}

}  // namespace tarv::sync::manager::file_sync::testing
