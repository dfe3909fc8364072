// Where the application keeps per-user data: the main data directory (registry, device
// identity, log, control-channel files) and the extension data root with its
// `extensions` folder. `TARV_DATA_DIR`, when set to valid UTF-8, is used unchanged for
// both (an empty value is the working folder). Otherwise each has its own default under
// the platform data directory (`XDG_DATA_HOME` when absolute, else ~/.local/share).
// Nothing is cached: every call reads the environment afresh. Nothing is created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarv::paths {

// The fixed reverse-domain name that names the extension data root.
inline constexpr char kApplicationIdentifier[] = "dev.tarv.Tarv";

// `XDG_DATA_HOME` when it is an absolute path, else the home folder's .local/share;
// none without a home folder.
std::optional<std::filesystem::path> platform_data_dir();

// `TARV_DATA_DIR`, else platform data directory / "tarv", else "tarv".
std::filesystem::path main_data_dir();

// `TARV_DATA_DIR`, else platform data directory / identifier, else the identifier;
// joined with "extensions".
std::filesystem::path extensions_dir();

// extensions_dir() / id. Does not check the id: callers refuse any id that fails
// is_valid_extension_id before they make a folder name from it.
std::filesystem::path extension_dir(std::string_view id);

// 1 to 128 characters, each an ASCII letter, digit, "-" or "_".
bool is_valid_extension_id(std::string_view id);

}  // namespace tarv::paths
