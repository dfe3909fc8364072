// The `tarv` process from its arguments to its exit status: start-up (data directory,
// settings, logging, the election of the directory's leader), then the dispatch of the one
// command the user gave.
#pragma once

#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "cli/command_tree.h"
#include "cli/environment.h"
#include "platform/util/result.h"

namespace tarv::cli {

// The whole process: returns the exit status.
int run_main(const std::vector<std::string>& args, const Environment& env, std::istream& in,
             std::ostream& out, std::ostream& err);

}  // namespace tarv::cli
