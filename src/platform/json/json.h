// Strict JSON reading and the stored-file writing style.
//
// Stored files are read strictly: a key given twice anywhere, trailing non-space text or a
// syntax error makes the text unusable. Typed getters report a missing key or a value of
// the wrong JSON type (null included) as an error; keys nobody asks for are ignored.
// Writing is pretty with a two-space indent and no line break at the end.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/result.h"

namespace tarv::json {

using Json = nlohmann::ordered_json;

// Parses one JSON value; anything but white space after it is an error.
Result<Json> parse_strict(std::string_view text);
// The same, but a repeated key is no error: it keeps its first place and its last value,
// as the JSON library's own reader does. Both read in time linear in the text.
Result<Json> parse_lenient(std::string_view text);

// Two-space indent, UTF-8 as is, no final line break.
std::string to_pretty(const Json& value);
// One line, no spaces.
std::string to_compact(const Json& value);

// The JSON type name used in error texts: "null", "boolean", "number", "string", ...
std::string type_name(const Json& value);

// "invalid type: TYPE, expected WHAT", as a failure.
std::unexpected<std::string> wrong_type(const Json& value, std::string_view expected);

// An externally tagged enum value, `"Name"` or `{"Name": content}`: its name, and its content
// (none for the bare name). Anything else is "invalid type: TYPE, expected enum TYPE_NAME", or
// for a map of other than one key "invalid length N, expected map with a single key".
struct EnumTag {
  std::string name;
  const Json* content = nullptr;
};
Result<EnumTag> enum_tag(const Json& value, std::string_view type_name);

// Typed member access on an object. Errors read "missing field `KEY`" or
// "invalid type: TYPE, expected WHAT" (for field KEY).
Result<std::string> get_string(const Json& object, std::string_view key);
Result<bool> get_bool(const Json& object, std::string_view key);
Result<std::uint64_t> get_u64(const Json& object, std::string_view key);
Result<std::uint32_t> get_u32(const Json& object, std::string_view key);
Result<std::int64_t> get_i64(const Json& object, std::string_view key);
Result<std::vector<std::string>> get_string_list(const Json& object, std::string_view key);
Result<const Json*> get_object(const Json& object, std::string_view key);
Result<const Json*> get_array(const Json& object, std::string_view key);

// As above, but an absent key gives std::nullopt; a present key of the wrong type
// (null included) is still an error.
Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key);
Result<std::optional<std::uint64_t>> get_optional_u64(const Json& object, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key);

// Value conversions used by the getters, for array elements.
Result<std::string> as_string(const Json& value);
Result<std::uint64_t> as_u64(const Json& value);
Result<std::int64_t> as_i64(const Json& value);

}  // namespace tarv::json
