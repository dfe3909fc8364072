// Markdown to HTML: CommonMark with tables, strikethrough and task lists.
#pragma once

#include <string>
#include <string_view>

#include "platform/util/result.h"

namespace tarv::cli {

Result<std::string> markdown_to_html(std::string_view markdown);

}  // namespace tarv::cli
