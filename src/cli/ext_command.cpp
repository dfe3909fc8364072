#include "cli/ext_command.h"

namespace tarv::cli::ext {

Status run_ext_command(const ExtCommand& /*command*/, CliContext& /*ctx*/) {
  return fail("extension management is not available in this build of tarv");
}

}  // namespace tarv::cli::ext
