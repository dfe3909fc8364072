// What start-up reads from the environment, and the data directory it names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_tree.h"
#include "platform/util/result.h"

namespace tarv::cli {

// The environment variables start-up reads; unset or not valid UTF-8 counts as absent.
struct Environment {
  OptText data_dir;         // TARV_DATA_DIR
  OptText log_path;         // TARV_LOG_PATH
  OptText relay_url;        // TARV_RELAY_URL
  OptText xdg_data_home;    // XDG_DATA_HOME
  OptText xdg_runtime_dir;  // XDG_RUNTIME_DIR
  OptText home;             // HOME, else (from_process only) the user database's home directory
  OptText log_filter;       // SPDLOG_LEVEL
  // The variables alone: `home` is HOME when set and not empty, with no look-up in the user
  // database (which a statically linked program cannot do safely).
  static Environment from_variables();
  // The variables, and the user database's home directory when HOME is unset or empty.
  static Environment from_process();
  // True when the data directory's place depends on the home folder: neither TARV_DATA_DIR
  // nor an absolute XDG_DATA_HOME is set.
  bool needs_home() const;
};

// The XDG data directory: XDG_DATA_HOME when absolute, else HOME/.local/share; none without.
std::optional<std::filesystem::path> data_home(const Environment& env);

// TARV_DATA_DIR (made absolute), else "tarv" under the XDG data directory, else under the
// per-user runtime directory. Never a shared temporary folder: with neither it refuses.
Result<std::filesystem::path> resolve_data_dir(const Environment& env);

}  // namespace tarv::cli
