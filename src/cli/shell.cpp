#include "cli/shell.h"

namespace tarv::cli {

Status run_shell(CliContext& /*ctx*/, std::istream& /*in*/) {
  return fail("the interactive shell is not built in yet");
}

}  // namespace tarv::cli
