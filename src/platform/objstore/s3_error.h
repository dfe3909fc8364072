// What an S3 error response may tell its caller: the text of the body's <Code> element,
// and nothing else a server sent.
#pragma once

#include <string>
#include <string_view>

namespace tarv::objstore {

// The <Code> element's text when it is 1 to 64 ASCII letters and digits; else empty.
std::string error_code_of(std::string_view body);

}  // namespace tarv::objstore
