/*
 * Opens the archive read-only and passes the descriptor to the store's installer; a failed open
 * and a refused install both come back as command errors, and only the refusal is logged here.
 */
#include "core/extension_install.h"

#include <fcntl.h>

#include <cerrno>

#include "extensions/installer.h"
#include "platform/log/log.h"

namespace tarv::core {

CommandResult install_extension(const request::InstallExtension& request,
                                const std::filesystem::path& extensions_dir) {
  int fd = ::open(request.archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is read straight after the failed open, before another call can change it.
  if (fd < 0) return std::unexpected(CoreError::command(os_error_text(errno)));
  auto id = extensions::store::install_archive(fd, extensions_dir);
  if (!id) {
    log::warn("[CORE] install_extension: refused",
              {{"op", "install_extension"}, {"archive_path", request.archive_path}, {"error", id.error()}});
    return std::unexpected(CoreError::command(id.error()));
  }
  return response::Success{"Extension '" + *id + "' installed successfully."};
}

}  // namespace tarv::core
