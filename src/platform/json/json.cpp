#include "platform/json/json.h"

#include <fmt/format.h>

#include <limits>

namespace tarv::json {
namespace {

// Throws out of the parser when an object repeats a key; the key stack tracks the keys
// seen in each open object.
struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  std::vector<std::vector<std::string>> open_objects;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& keys = open_objects.back();
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& k : keys)
          if (k == key) throw DuplicateKey{key};
        keys.push_back(key);
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                       /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::string to_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "binary";
    case Json::value_t::discarded: return "discarded";
  }
  return "unknown";
}

namespace {

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

Result<const Json*> member(const Json& object, std::string_view key) {
  if (!object.is_object()) return wrong_type(object, "a map");
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

template <class T, class F>
Result<T> typed(const Json& object, std::string_view key, F convert) {
  auto m = member(object, key);
  if (!m) return std::unexpected(m.error());
  auto v = convert(**m);
  if (!v) return fail(fmt::format("{} for field `{}`", v.error(), key));
  return v;
}

template <class T, class F>
Result<std::optional<T>> optional_typed(const Json& object, std::string_view key, F convert) {
  if (!object.is_object()) return wrong_type(object, "a map");
  auto it = object.find(key);
  if (it == object.end()) return std::optional<T>{};
  auto v = convert(*it);
  if (!v) return fail(fmt::format("{} for field `{}`", v.error(), key));
  return std::optional<T>(std::move(*v));
}

Result<bool> as_bool(const Json& v) {
  if (!v.is_boolean()) return wrong_type(v, "a boolean");
  return v.get<bool>();
}

}  // namespace

Result<std::string> as_string(const Json& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.get<std::string>();
}

Result<std::uint64_t> as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Values built in code with a signed literal are number_integer even when non-negative.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return wrong_type(v, "u64");
}

Result<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return wrong_type(v, "i64");
}

Result<std::string> get_string(const Json& o, std::string_view k) { return typed<std::string>(o, k, as_string); }
Result<bool> get_bool(const Json& o, std::string_view k) { return typed<bool>(o, k, as_bool); }
Result<std::uint64_t> get_u64(const Json& o, std::string_view k) { return typed<std::uint64_t>(o, k, as_u64); }
Result<std::int64_t> get_i64(const Json& o, std::string_view k) { return typed<std::int64_t>(o, k, as_i64); }

Result<std::uint32_t> get_u32(const Json& o, std::string_view k) {
  auto v = get_u64(o, k);
  if (!v) return std::unexpected(v.error());
  if (*v > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", *v, k));
  return static_cast<std::uint32_t>(*v);
}

Result<std::vector<std::string>> get_string_list(const Json& o, std::string_view k) {
  return typed<std::vector<std::string>>(o, k, [](const Json& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto s = as_string(e);
      if (!s) return std::unexpected(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  });
}

Result<const Json*> get_object(const Json& o, std::string_view k) {
  return typed<const Json*>(o, k, [](const Json& v) -> Result<const Json*> {
    if (!v.is_object()) return wrong_type(v, "a map");
    return &v;
  });
}

Result<const Json*> get_array(const Json& o, std::string_view k) {
  return typed<const Json*>(o, k, [](const Json& v) -> Result<const Json*> {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    return &v;
  });
}

Result<std::optional<std::string>> get_optional_string(const Json& o, std::string_view k) {
  return optional_typed<std::string>(o, k, as_string);
}
Result<std::optional<std::uint64_t>> get_optional_u64(const Json& o, std::string_view k) {
  return optional_typed<std::uint64_t>(o, k, as_u64);
}
Result<std::optional<bool>> get_optional_bool(const Json& o, std::string_view k) {
  return optional_typed<bool>(o, k, as_bool);
}

}  // namespace tarv::json
