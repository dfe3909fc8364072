#include "workspace/file_ids.h"

namespace tarv {

bool is_valid_file_id(std::string_view) { return false; }
Status check_file_id(std::string_view) { return fail("not yet"); }
Result<std::filesystem::path> file_id_path(const std::filesystem::path&, std::string_view,
                                           std::string_view) {
  return fail("not yet");
}

namespace id_allocator {
std::string next_file_id(const std::filesystem::path&) { return {}; }
std::string machine_name() { return "unknown-host"; }
}  // namespace id_allocator
}  // namespace tarv
