// Where a test finds the source tree and the build it belongs to. They are looked up when
// the test runs, never compiled in, so that the compiled tests do not depend on where the
// tree lies and a build cache serves every clone of it. A test program lives in
// <build>/tests; the build records its source tree and the `tarv` executable in files of
// its own folder (tests/CMakeLists.txt).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace tarv::test {

namespace build_paths_detail {

inline std::filesystem::path recorded(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) throw std::runtime_error("the build records nothing in " + file.string());
  return text;
}

}  // namespace build_paths_detail

// The build folder: the parent of the folder that holds this test program.
inline const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
  return dir;
}

inline const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = build_paths_detail::recorded(binary_dir() / "tarv-source-dir");
  return dir;
}

// The `tarv` executable of this build.
inline const std::string& tarv_exe() {
  static const std::string exe = build_paths_detail::recorded(binary_dir() / "tarv-exe").string();
  return exe;
}

// The extension test back ends, built from their WAT sources.
inline std::filesystem::path wasm_fixtures() { return binary_dir() / "tests" / "extensions" / "fixtures"; }

}  // namespace tarv::test
