// How answers of the core are shown: one compact JSON line for programs, or short text for
// people. Text answers go to `out`, except error answers in text mode, which go to `err`.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/command_tree.h"
#include "core/commands.h"

namespace tarv::cli::output {

// Json: the response's JSON form on one line; Md or none: the text form.
void print_response(const core::CommandResponse& response, std::optional<OutputFormat> format,
                    std::ostream& out, std::ostream& err);
void render_text(const core::CommandResponse& response, std::ostream& out, std::ostream& err);

// 0B, 1023B, 1.0K, 1.5K, 1.0M, 5.0G.
std::string human_size(std::uint64_t bytes);

// Json: {"command": WORD, "skill_markdown": TEXT} pretty-printed; otherwise the text itself.
void print_skill(std::string_view command, std::string_view markdown,
                 std::optional<OutputFormat> format, std::ostream& out);

// A failed command: in json mode {"error": TEXT} on `out`, otherwise "Error: TEXT" on `err`.
void print_failure(std::string_view text, bool json, std::ostream& out, std::ostream& err);

}  // namespace tarv::cli::output
