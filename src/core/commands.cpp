/*
 * Turns requests and responses into JSON and back by walking the name, key list and member tuple
 * that each record type declares, so a new record built with the same macros needs no code here.
 * Writing goes from the variant to its record to each field, and the templates call each other
 * again for nested records, lists and optionals. Reading text checks the nesting depth, parses,
 * picks the alternative by its tag and then fills its fields. The first failure ends a read and
 * comes back as a message; no exception is thrown here for a wrong type or a missing field.
 */
#include "core/commands.h"

#include <fmt/format.h>

#include <cmath>
#include <type_traits>
#include <utility>

namespace tarv::core {

std::vector<std::string> detail::split_keys(std::string_view list) {
  std::vector<std::string> keys;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto part = list.substr(0, comma);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) keys.emplace_back(part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

namespace {

using json::Json;

// These traits let the field code choose a branch at compile time; a plain type falls to
// false_type and only the specialization matches.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Holds for a type with a static kName and a tie() callable on a const object, which is what both
// record macros supply.
template <class T>
concept Record = requires(const T& t) {
  T::kName;
  t.tie();
};

using json::wrong_type;

// ---- writing ----

template <class T>
Json write_value(const T& value);

template <Record T>
Json write_record(const T& record) {
  Json object = Json::object();
  const auto& keys = T::keys();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    // The tuple holds references to the members, so nothing is copied before the conversion.
    auto fields = record.tie();
    ((object[keys[I]] = write_value(std::get<I>(fields))), ...);
    (void)fields;
    (void)keys;
  }(std::make_index_sequence<std::tuple_size_v<decltype(record.tie())>>{});
  return object;
}

template <class T>
Json write_value(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) {
    return Json(value);
  } else if constexpr (std::is_same_v<T, double>) {
    // JSON has no NaN or infinity, so such a value is written as 0.0 and the field stays a number.
    return Json(std::isfinite(value) ? value : 0.0);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional still yields a null, so the key is present in the written object.
    return value ? write_value(*value) : Json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    Json array = Json::array();
    for (const auto& item : value) array.push_back(write_value(item));
    return array;
  } else if constexpr (std::is_same_v<T, trash::Listed>) {
    return trash::listed_to_json(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else {
    return write_record(value);
  }
}

// With unit_as_string, an alternative without fields becomes its bare name, such as "ListSpaces";
// otherwise it becomes an object whose one key is the name. An alternative with fields takes the
// object form either way.
template <class Variant>
Json write_variant(const Variant& v, bool unit_as_string) {
  return std::visit(
      [&](const auto& alt) -> Json {
        using A = std::decay_t<decltype(alt)>;
        if (unit_as_string && A::keys().empty()) return Json(std::string(A::kName));
        Json object = Json::object();
        object[std::string(A::kName)] = write_record(alt);
        return object;
      },
      v);
}

// ---- reading ----

template <class T>
Status read_value(const Json& v, T& out, std::string_view owner);

// Accepts an object looked up by key, where unknown keys are ignored, or an array taken by
// position. For CreateSpace, {"name":"x"} leaves path empty, but ["x"] fails with length 1 against
// 2 elements; the array form needs ["x",null]. On failure, fields read before the bad one keep
// their new values, so callers must discard `out`.
template <Record T>
Status read_record(const Json& v, T& out, std::string_view description) {
  const auto& keys = T::keys();
  auto fields = out.tie();
  constexpr std::size_t n = std::tuple_size_v<decltype(out.tie())>;
  // Starts as success, which is also the result for a record with no fields, since the fold below
  // then runs nothing.
  Status status;
  if (v.is_object()) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
        auto& field = std::get<J>(fields);
        using F = std::decay_t<decltype(field)>;
        auto it = v.find(keys[J]);
        if (it == v.end()) {
          // An absent optional reads the same as an explicit null; any other absent field is an
          // error.
          if constexpr (IsOptional<F>::value) {
            field.reset();
            return true;
          } else {
            status = fail(fmt::format("missing field `{}`", keys[J]));
            return false;
          }
        }
        status = read_value(*it, field, description);
        // Returning false stops the && fold, so the status of the first bad field isn't
        // overwritten by a later one.
        return status.has_value();
      };
      (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<n>{});
    return status;
  }
  if (v.is_array()) {
    if (v.size() < n)
      return fail(fmt::format("invalid length {}, expected {} with {} elements", v.size(),
                              description, n));
    if (v.size() > n)
      return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
        status = read_value(v[J], std::get<J>(fields), description);
        return status.has_value();
      };
      (void)(one(std::integral_constant<std::size_t, I>{}) && ...);
    }(std::make_index_sequence<n>{});
    return status;
  }
  return wrong_type(v, description);
}

template <class T>
Status read_value(const Json& v, T& out, std::string_view /*owner*/) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong_type(v, "a boolean");
    out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto r = json::as_u64(v);
    if (!r) return fail(r.error());
    out = *r;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return wrong_type(v, "f64");
    out = v.get<double>();
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    // Read into a separate value so that `out` changes only once the inner read has succeeded.
    typename T::value_type inner{};
    if (auto s = read_value(v, inner, ""); !s) return s;
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    // Old elements go first, so the list holds just what the array has; a bad item leaves the ones
    // before it in place.
    out.clear();
    for (const auto& item : v) {
      typename T::value_type element{};
      if (auto s = read_value(item, element, ""); !s) return s;
      out.push_back(std::move(element));
    }
  } else if constexpr (std::is_same_v<T, trash::Listed>) {
    if (auto id = v.is_object() ? v.find("id") : v.end(); id == v.end() || !id->is_string()) {
      // Neither shape can fit without a text id; report why the record failed.
      auto entry = trash::Entry::from_json(v);
      if (!entry) return fail("data did not match any variant of untagged enum Listed");
      out = std::move(*entry);
      return {};
    }
    auto listed = trash::listed_from_json(v);
    if (!listed) return fail("data did not match any variant of untagged enum Listed");
    out = std::move(*listed);
  } else if constexpr (std::is_same_v<T, Json>) {
    // Raw JSON is copied without looking inside, so the request nested in RunInSpace is not
    // checked when the outer one is read.
    out = v;
  } else {
    return read_record(v, out, fmt::format("struct {}", T::kName));
  }
  return {};
}

template <class Variant>
std::string variant_names() {
  std::string names;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((names += fmt::format("{}`{}`", I == 0 ? "" : ", ",
                           std::variant_alternative_t<I, Variant>::kName)),
     ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  return names;
}

// Tries the alternatives in declaration order until one has the tag's name.
// {"ReadFile":{"path":"a"}} matches index 0 and its content is read as that record. A half-filled
// record never gets out, because `alt` is local and moved into the result only on success.
template <class Variant>
Result<Variant> read_variant(const Json& v, std::string_view type_name) {
  auto tag = json::enum_tag(v, type_name);
  if (!tag) return std::unexpected(std::move(tag.error()));
  const std::string& name = tag->name;
  const Json* content = tag->content;
  // Stays empty until a name matches, which keeps an unknown name apart from a known name whose
  // content is bad.
  std::optional<Result<Variant>> result;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) -> bool {
      using A = std::variant_alternative_t<J, Variant>;
      if (name != A::kName) return false;
      A alt{};
      // A unit alternative takes no content or a null; anything else is a type error.
      if (A::keys().empty()) {
        if (content && !content->is_null())
          result = wrong_type(*content, "unit variant");
        else
          result = Variant(std::in_place_index<J>, alt);
        return true;
      }
      auto description = fmt::format("struct variant {}::{}", type_name, A::kName);
      if (!content) {
        result = fail(fmt::format("invalid type: unit variant, expected {}", description));
        return true;
      }
      if (auto s = read_record(*content, alt, description); !s)
        result = fail(s.error());
      else
        result = Variant(std::in_place_index<J>, std::move(alt));
      return true;
    };
    (void)(one(std::integral_constant<std::size_t, I>{}) || ...);
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
  if (!result)
    return fail(fmt::format("unknown variant `{}`, expected one of {}", name,
                            variant_names<Variant>()));
  return std::move(*result);
}


}  // namespace

// Scans once without recursion, so deep input can't exhaust the stack here. With limit 1, "[["
// fails at byte 2, counted from 1. It doesn't check that brackets match; that is left to the
// parser.
Status check_depth(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" doesn't end the string and brackets after it aren't
      // counted.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return fail(fmt::format("recursion limit exceeded at byte {}", i + 1));
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

Result<json::Json> parse_value(std::string_view text) {
  // Must come before the parse: 127 open levels pass and the 128th is refused.
  if (auto s = check_depth(text, 127); !s) return fail(s.error());
  return json::parse_strict(text);
}

// Requests write unit alternatives as bare strings, responses always as one-key objects; the
// reader accepts both forms for requests.
json::Json to_json(const CommandRequest& request) { return write_variant(request, true); }
json::Json to_json(const CommandResponse& response) { return write_variant(response, false); }
std::string to_json_text(const CommandRequest& request) { return json::to_compact(to_json(request)); }
std::string to_json_text(const CommandResponse& response) {
  return json::to_compact(to_json(response));
}

Result<CommandRequest> request_from_json(const json::Json& value) {
  return read_variant<CommandRequest>(value, "CommandRequest");
}
Result<CommandResponse> response_from_json(const json::Json& value) {
  return read_variant<CommandResponse>(value, "CommandResponse");
}

Result<CommandRequest> parse_request(std::string_view text) {
  auto value = parse_value(text);
  if (!value) return fail(value.error());
  return request_from_json(*value);
}

Result<CommandResponse> parse_response(std::string_view text) {
  auto value = parse_value(text);
  if (!value) return fail(value.error());
  return response_from_json(*value);
}

// The view refers to a static constant of the type, so it stays valid after the request is gone.
std::string_view request_name(const CommandRequest& request) {
  return std::visit([](const auto& alt) { return std::decay_t<decltype(alt)>::kName; }, request);
}

}  // namespace tarv::core
