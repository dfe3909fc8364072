/*
 * Pulls the error code out of an S3 error body by plain text search, with no XML parsing.
 */
#include "platform/objstore/s3_error.h"

#include <algorithm>
#include <cctype>

namespace tarv::objstore {

std::string error_code_of(std::string_view body) {
  const auto open = body.find("<Code>");
  if (open == std::string_view::npos) return {};
  // Skips the 6 characters of the opening tag.
  const auto start = open + 6;
  const auto close = body.find("</Code>", start);
  if (close == std::string_view::npos || close - start > 64) return {};
  std::string code(body.substr(start, close - start));
  if (!std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) return {};
  return code;
}

}  // namespace tarv::objstore
