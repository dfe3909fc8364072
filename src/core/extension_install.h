// The leader's handling of `InstallExtension`: opens the package at the path as given (a
// relative path resolves against this process's working folder) and installs it into the
// extensions folder. Needs neither a current space nor a running sync.
#pragma once

#include <filesystem>

#include "core/channel.h"

namespace tarv::core {

// Success "Extension '<id>' installed successfully." or a command error carrying the
// opening failure's system text or the installer's text unchanged.
CommandResult install_extension(const request::InstallExtension& request,
                                const std::filesystem::path& extensions_dir);

}  // namespace tarv::core
