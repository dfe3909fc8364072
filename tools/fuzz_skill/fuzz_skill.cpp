// libFuzzer entry for what an installed package's own texts hand the skill index and the
// update check: the input, split at its first NUL, is an extension's SKILL.md and its
// manifest.json. The index and the installed-extensions resource are built from them (each
// index line ends in a line feed, a front-matter value holds no line end), and the
// manifest's version is compared with itself (never newer than itself).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "agents/skill.h"
#include "extensions/store_client.h"

namespace {

namespace fs = std::filesystem;

const fs::path& extensions() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tarv-fuzz-skill-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    fs::create_directories(fs::path(pattern) / "extensions" / "demo");
    return fs::path(pattern) / "extensions";
  }();
  return root;
}

void put(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const auto skill = input.substr(0, cut);
  const auto manifest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  for (const char* key : {"description", "name", "version"}) {
    auto value = tarv::agents::skill::front_matter_field(skill, key);
    if (value && value->find('\n') != std::string::npos) __builtin_trap();
  }
  put(extensions() / "demo" / "SKILL.md", skill);
  put(extensions() / "demo" / "manifest.json", manifest);
  const std::string index = tarv::agents::skill::skill_index_markdown(extensions());
  if (!index.empty() && index.back() != '\n') __builtin_trap();
  (void)tarv::agents::skill::installed_extension_skills_json(tarv::agents::skill::installed_extension_skills(extensions()));

  const auto installed = tarv::extensions::store::installed_versions(extensions());
  for (const auto& [id, version] : installed) {
    tarv::extensions::store::StoreEntry same;
    same.id = id;
    same.version = version;
    if (tarv::extensions::store::store_version_is_newer(installed, same)) __builtin_trap();
    (void)tarv::extensions::store::version_numbers(version);
  }
  return 0;
}
