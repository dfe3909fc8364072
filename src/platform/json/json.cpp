/*
 * Parses JSON text through nlohmann's event interface and reads typed values out of the result,
 * with conversion failures returned as text. Both parsers feed a Builder that assembles the tree
 * itself and differ only in whether a repeated key is refused. The field getters look a key up,
 * convert its value and add the field's name to a conversion error; the optional ones give an
 * empty optional for an absent key, while a present null still goes to the conversion and fails.
 * Pointers handed out point into the document passed in, which must outlive them.
 */
#include "platform/json/json.h"

#include <fmt/format.h>

#include <limits>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace tarv::json {
namespace {

// Builds the value from the reader's events. An object's members are appended in the order
// read and its keys kept in a hash map, so that a repeated key is found, and the object
// built, in linear time (the ordered object's own insert searches all earlier members). A
// repeated key is an error, or keeps its first place and takes the later value.
class Builder {
 public:
  explicit Builder(bool refuse_repeats) : refuse_repeats_(refuse_repeats) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& k) {
    Open& o = open_.back();
    // try_emplace stores the place a new member would take, or finds the earlier one. Reading keys
    // `a`, `b`, `a` leniently, the third finds place 0, so its value overwrites the first and the
    // order stays `a`, `b`. It copies `k`, which is still needed for the message and the move
    // below.
    auto [at, fresh] = o.keys.try_emplace(k, members(o).size());
    if (!fresh && refuse_repeats_) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    o.replace = fresh ? kAppend : at->second;
    o.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  static constexpr std::size_t kAppend = SIZE_MAX;
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> keys;  // key -> its member's place
    std::string key;                                     // of the member whose value comes next
    std::size_t replace = kAppend;                       // place of that member when repeated
  };
  // Views the object as its plain container, whose emplace_back appends without searching for an
  // equal key.
  static Json::object_t::Container& members(Open& o) {
    return static_cast<Json::object_t::Container&>(*o.value->get_ptr<Json::object_t*>());
  }

  // Each open value is the last member of the one that holds it, and nothing is added to
  // a holder while a value inside it is open, so these pointers stay valid.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Open& o = open_.back();
    if (o.value->is_array()) {
      o.value->push_back(std::move(v));
      return &o.value->back();
    }
    auto& m = members(o);
    if (o.replace != kAppend) {
      m[o.replace].second = std::move(v);
      return &m[o.replace].second;
    }
    m.emplace_back(std::move(o.key), std::move(v));
    return &m.back().second;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    // The empty container is put in its final place first and filled there, so closing it only
    // pops the stack.
    Json* at = place(std::move(v));
    open_.push_back({at, {}, {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  bool refuse_repeats_;
  Json root_;
  std::vector<Open> open_;
  std::string error_;
};

Result<Json> parse_with(std::string_view text, bool refuse_repeats) {
  Builder builder(refuse_repeats);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // sax_parse gives false only after a refused key or parse_error, and both have set the error
  // text.
  if (!ok) return fail(builder.error());
  return std::move(builder.root());
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_with(text, true); }

Result<Json> parse_lenient(std::string_view text) { return parse_with(text, false); }

// Invalid UTF-8 in a string is written as the replacement character; the default handler would
// throw.
std::string to_pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// An indent of -1 puts everything on one line.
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

std::unexpected<std::string> wrong_type(const Json& v, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", type_name(v), expected));
}

// Accepts the two spellings of an enum value: the string `A` gives the tag `A` with no content,
// and `{"A": 5}` gives `A` with a pointer to the 5 inside `v`. An object with no keys or several
// is refused by its length.
Result<EnumTag> enum_tag(const Json& v, std::string_view type_name) {
  if (v.is_string()) return EnumTag{v.get<std::string>(), nullptr};
  if (!v.is_object()) return wrong_type(v, fmt::format("enum {}", type_name));
  if (v.size() != 1) return fail(fmt::format("invalid length {}, expected map with a single key", v.size()));
  return EnumTag{v.begin().key(), &v.begin().value()};
}

namespace {

// The result points into `object`. A key whose value is null counts as present.
Result<const Json*> member(const Json& object, std::string_view key) {
  if (!object.is_object()) return wrong_type(object, "a map");
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing field `{}`", key));
  return &*it;
}

// A lookup error passes unchanged; a conversion error gains the field, as in "invalid type:
// string, expected u64 for field `n`".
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
  // The parser stores integers without a minus sign as unsigned and those too large for 64 bits as
  // floating point; like `1.0`, the latter are refused at the end.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Values built in code with a signed literal are number_integer even when non-negative.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_integer()) return fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return wrong_type(v, "u64");
}

Result<std::int64_t> as_i64(const Json& v) {
  // Unsigned values go first because is_number_integer is true for them as well, and the plain
  // read further down would turn 9223372036854775808 into a negative number.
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
  // Checked before the cast, which would turn 4294967296 into 0. The field is named here because
  // the get_u64 conversion has already succeeded.
  if (*v > std::numeric_limits<std::uint32_t>::max())
    return fail(fmt::format("invalid value: integer `{}`, expected u32 for field `{}`", *v, k));
  return static_cast<std::uint32_t>(*v);
}

// The first element that is not a string fails the whole list, and the message names the field,
// not the element's position. An empty array gives an empty list.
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

// No copy is made: typed hands the lambda a reference to the member itself, so the address stays
// good as long as `o` is neither changed nor destroyed.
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

// With `{"k": null}` this fails with "invalid type: null, expected a string for field `k`";
// leaving `k` out gives the empty optional.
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
