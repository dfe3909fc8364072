// Names for the copy of a file that this device sets aside so that a peer's version can
// take the file's place: "notes (conflict from Alice).md", then "..., 2)" and up while
// the caller finds the name taken. The label is cleaned so that any device name gives a
// single safe file-name component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tarv::paths {

// Stem and extension of a file name; the extension keeps its leading "." and is empty
// when the only "." is the first character (".env") or there is none.
std::pair<std::string, std::string> split_file_name_extension(std::string_view file_name);

// The copy's file name for the n-th try (n of 0 and 1 both give the plain form).
std::string conflict_copy_name(std::string_view file_name, std::string_view device_label,
                               std::uint32_t n);

}  // namespace tarv::paths
