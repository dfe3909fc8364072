// `--skill`: Markdown instructions for AI agents on the whole command line or one word of it.
// Answered before the command line is parsed; touches no data directory, log or lock.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tarv::cli::skill {

// True when some argument is exactly "--skill".
bool wants_skill(const std::vector<std::string>& args);

// Answers the request in `args` (the words after the program name) and returns the exit
// status (0 whatever was found).
int answer_skill_request(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tarv::cli::skill
