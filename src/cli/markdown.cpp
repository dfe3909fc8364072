#include "cli/markdown.h"

namespace tarv::cli {

Result<std::string> markdown_to_html(std::string_view /*markdown*/) {
  return fail("the Markdown renderer is not built in yet");
}

}  // namespace tarv::cli
