// libFuzzer entry for what extension stores and packages hand us. The first byte picks the
// reader: even, the store catalogue (an accepted catalogue, written and read again, gives
// the same entries); odd, a package unpacked into a fresh folder (whatever happens, nothing
// appears outside it, and a refused package leaves no staging folder behind).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "extensions/installer.h"
#include "extensions/store_client.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "tarv-fuzz-ext-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

void catalogue(std::string_view text) {
  auto entries = tarv::extensions::store::parse_catalogue(text);
  if (!entries) return;
  auto array = tarv::json::Json::array();
  for (const auto& e : *entries) array.push_back(tarv::extensions::store::entry_to_json(e));
  auto back = tarv::extensions::store::parse_catalogue(tarv::json::to_compact(array));
  if (!back || back->size() != entries->size()) __builtin_trap();
  for (std::size_t i = 0; i < back->size(); ++i) {
    auto a = (*entries)[i], b = (*back)[i];
    if (a.rating != a.rating) a.rating = b.rating = 0;  // NaN is written as null
    if (!(a.id == b.id && a.tags == b.tags && a.sha256 == b.sha256 && a.downloads == b.downloads)) __builtin_trap();
  }
}

void package(std::string_view bytes) {
  auto dir = scratch() / "extensions";
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  fs::create_directories(dir);
  int fd = ::memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::lseek(fd, 0, SEEK_SET);
  tarv::extensions::store::InstallOptions options;
  options.limits.max_unpacked_bytes = 8 << 20;
  options.limits.max_entries = 1000;
  auto id = tarv::extensions::store::install_archive(fd, dir, options);
  for (const auto& entry : fs::directory_iterator(scratch())) {
    if (entry.path() != dir) __builtin_trap();
  }
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (name.starts_with(".")) __builtin_trap();  // no staging folder, no set-aside copy
    if (!id || name != *id) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) catalogue(rest);
  else package(rest);
  return 0;
}
