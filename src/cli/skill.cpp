#include "cli/skill.h"

#include <algorithm>

namespace tarv::cli::skill {

bool wants_skill(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--skill") != args.end();
}

int answer_skill_request(const std::vector<std::string>& /*args*/, std::ostream& /*out*/,
                         std::ostream& err) {
  err << "Error: skill texts are not available in this build of tarv\n";
  return 0;
}

}  // namespace tarv::cli::skill
