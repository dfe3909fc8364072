/*
 * Splits board text into lines keyed by what each describes, puts them back together in one order,
 * and converts change notes and conflicts to and from compact JSON. The keyed map holds raw line
 * text, so rendering parses each line again to find its type, page and sort value. Incoming text
 * passes through parse_bounded, and a record that does not fit comes back as none. Writers and
 * readers of records share rev_members and read_rev, so their member names must change together.
 * The one piece of mutable shared state is the author label, which Rev::now reads through
 * current_author.
 */
#include "crdt/board_format.h"

#include "platform/util/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/diff/myers.h"
#include "platform/hash/hash.h"
#include "platform/util/time.h"

namespace tarv::crdt::board {
namespace {

using Json = json::Json;

// An indent of -1 keeps the output on one line, which the one-object-per-line format depends on.
// The replace handler writes U+FFFD for invalid UTF-8, where the library's default would throw.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Lines and records come from peers. The JSON reader recurses once per level of nesting,
// so a line nested deeper than any board needs is refused before it is parsed: it would
// otherwise overflow the actor thread's stack.
constexpr int kMaxNesting = 128;

// Scans without recursion, so the check itself cannot exhaust the stack. It measures depth only
// and leaves mismatched brackets to the parser: 128 nested arrays pass, and the 129th opening
// bracket returns false.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skipping the byte after a backslash keeps an escaped quote from ending the string early;
      // brackets in the rest of the string would otherwise be counted as nesting.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// Text nested too deep and text that does not parse give the same discarded value, so callers need
// one is_discarded check before they use the result.
Json parse_bounded(std::string_view text) {
  if (!nesting_within_limit(text)) return Json(Json::value_t::discarded);
  auto parsed = json::parse_lenient(text);
  return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

std::optional<Json> parse_object(std::string_view text) {
  Json value = parse_bounded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// The unsigned char parameter matters: std::isspace is undefined for negative values, which bytes
// of non-ASCII text can be. An empty view counts as blank, so an empty author label falls back to
// the host name.
bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c); });
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing or non-numeric sort value sorts after every number.
double sort_value(const Json& object) {
  auto it = object.find("order");
  // Infinity lets lines without a usable number compare equal to each other, so render_lines falls
  // through to its tie-break for them.
  if (it == object.end() || !it->is_number()) return std::numeric_limits<double>::infinity();
  return it->get<double>();
}

std::string lossy_utf8(std::string_view bytes) {
  const diff::CharSplit split = diff::split_chars(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < split.tokens.size(); ++i) {
    // A token above the last Unicode code point stands for bytes that are no valid character, and
    // becomes U+FFFD; other tokens are copied byte for byte from their offsets.
    if (split.tokens[i] > 0x10FFFF) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(split.offsets[i], split.offsets[i + 1] - split.offsets[i]));
    }
  }
  return out;
}

// Adds the members beside those already in the object instead of nesting them, which is where
// read_rev looks for them.
Json rev_members(Json object, const Rev& rev) {
  object["device"] = rev.device;
  object["at"] = rev.at;
  return object;
}

std::optional<Rev> read_rev(const Json& object) {
  auto device = object.find("device");
  auto at = object.find("at");
  if (device == object.end() || !device->is_string()) return std::nullopt;
  // The library keeps signed and unsigned integers as different types, so a signed value is
  // accepted too when it is not negative. A time of -1, 1.5 or "5" makes the whole record
  // unreadable.
  if (at == object.end() || !at->is_number_unsigned()) {
    if (at == object.end() || !at->is_number_integer() || at->get<std::int64_t>() < 0) return std::nullopt;
  }
  return Rev{device->get<std::string>(), at->get<std::uint64_t>()};
}

// A member that must be present and a string or null.
bool read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  // A missing member is a failure while null is a valid "none", so a truncated record is not
  // mistaken for one about an absent line.
  if (it == object.end()) return false;
  if (it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

Json version_json(const Version& v) {
  Json object = Json::object();
  object["line"] = v.line ? Json(*v.line) : Json(nullptr);
  return rev_members(std::move(object), v.rev);
}

std::optional<Version> read_version(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Version v;
  // Looser than a change note: a version with no "line" member reads as the line's absence, just
  // like null. A member of another type still refuses the version.
  if (value.contains("line") && !read_optional_text(value, "line", v.line)) return std::nullopt;
  auto rev = read_rev(value);
  if (!rev) return std::nullopt;
  v.rev = *rev;
  return v;
}

// Guards g_label; readers share it and set_author_label takes it exclusively.
std::shared_mutex g_label_mu;
std::string g_label;

}  // namespace

bool is_board_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A name that starts with its only dot has no extension, so "dir/.yxwb" is no board while
  // "dir/a.YXWB" is one.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "yxwb" || ext == "yxdc";
}

// The number 7 and the string "7" give the same text, so a shape whose pageId is 7 still finds the
// page whose id is "7".
std::optional<std::string> id_text(const Json& value) {
  if (value.is_string()) {
    auto text = value.get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value.is_number()) return dump_compact(value);
  return std::nullopt;
}

// {"type":"page","id":7} gets "page:7", and a shape takes its id from the nested "shape" object.
// Whatever lacks a usable type or id is keyed by its full text, so editing such a line changes its
// key: to the map that is one entry removed and another added.
std::string line_key(const Json& object, std::string_view line_text) {
  const auto fallback = [&] { return "line:" + std::string(line_text); };
  const auto type = string_member(object, "type");
  if (!type) return fallback();
  if (*type == "document") return "document";
  if (*type == "page") {
    auto it = object.find("id");
    if (it == object.end()) return fallback();
    auto id = id_text(*it);
    return id ? "page:" + *id : fallback();
  }
  if (*type == "shape") {
    auto shape = object.find("shape");
    if (shape == object.end() || !shape->is_object()) return fallback();
    auto it = shape->find("id");
    if (it == shape->end()) return fallback();
    auto id = id_text(*it);
    return id ? "shape:" + *id : fallback();
  }
  return fallback();
}

ParsedLines parse_lines(std::string_view text) {
  ParsedLines parsed;
  for (std::string_view line : split_lines(text, TrailingCr::Always)) {
    // Every CR at the end goes: a line kept with one would lose it when its rendered text
    // is read again, and with it change its text and key.
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (is_blank(line)) continue;
    auto object = parse_object(line);
    if (!object) {
      ++parsed.skipped;
      continue;
    }
    // The text is stored as it was read, not written anew from the parsed object, so member order
    // and spacing survive a round trip.
    parsed.lines[line_key(*object, line)] = std::string(line);
  }
  return parsed;
}

std::string render_lines(const Lines& lines) {
  struct Placed {
    double order;
    const std::string* tie;  // id for pages, key for shapes
    const std::string* text;
  };
  const std::string* document = nullptr;
  std::map<std::string, Placed> pages;                      // page id -> page line
  std::map<std::string, std::vector<Placed>> shapes_of;     // page id -> its shapes
  std::vector<std::pair<std::string, Placed>> shape_lines;  // (page id, shape)
  std::vector<std::pair<const std::string*, const std::string*>> rest;  // (key, text)
  std::vector<std::string> page_ids;
  page_ids.reserve(lines.size());

  for (const auto& [key, text] : lines) {
    auto object = parse_object(text);
    const auto type = object ? string_member(*object, "type") : std::nullopt;
    // Type and key must agree before a line gets a special place. A line that does not parse, or
    // whose key tells another story, goes to the rest and is still written out.
    if (type == "document" && key == "document") {
      document = &text;
    } else if (type == "page" && key.starts_with("page:")) {
      page_ids.push_back(key.substr(5));
      pages.emplace(page_ids.back(), Placed{sort_value(*object), nullptr, &text});
    } else if (type == "shape" && key.starts_with("shape:") && object->contains("pageId") &&
               id_text((*object)["pageId"])) {
      auto shape = object->find("shape");
      double order = (shape != object->end() && shape->is_object()) ? sort_value(*shape)
                                                                    : std::numeric_limits<double>::infinity();
      shape_lines.push_back({*id_text((*object)["pageId"]), Placed{order, &key, &text}});
    } else {
      rest.push_back({&key, &text});
    }
  }
  // The ties point at the map's own keys, which do not move. They must be set before page_order
  // copies the entries below, because the sort dereferences them.
  for (auto& [id, page] : pages) page.tie = &id;
  for (auto& [page_id, shape] : shape_lines) {
    // Pages are all known by now, so a shape naming a page the board does not hold can be told
    // apart; it joins the rest under its key instead of vanishing from the file.
    if (pages.count(page_id)) {
      shapes_of[page_id].push_back(shape);
    } else {
      rest.push_back({shape.tie, shape.text});
    }
  }

  const auto by_order = [](const Placed& a, const Placed& b) {
    // Shapes with orders 2, 1 and none come out as 1, 2, none. Equal orders are settled by id or
    // key bytes, so the result does not depend on the order of insertion.
    if (a.order != b.order) return a.order < b.order;
    return *a.tie < *b.tie;
  };
  std::vector<Placed> page_order;
  for (const auto& [id, page] : pages) page_order.push_back(page);
  std::sort(page_order.begin(), page_order.end(), by_order);
  std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });

  std::string out;
  bool first = true;
  const auto emit = [&](const std::string& line) {
    if (!first) out += '\n';
    out += line;
    first = false;
  };
  if (document) emit(*document);
  for (const Placed& page : page_order) {
    emit(*page.text);
    auto it = shapes_of.find(*page.tie);
    if (it == shapes_of.end()) continue;
    std::sort(it->second.begin(), it->second.end(), by_order);
    for (const Placed& shape : it->second) emit(*shape.text);
  }
  for (const auto& [key, text] : rest) emit(*text);
  return out;
}

std::string line_hash(std::string_view text) {
  return hash::hex(hash::blake3({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
      .substr(0, 16);
}

Rev Rev::now() {
  const std::int64_t millis = unix_millis_now();
  // A clock set before 1970 gives a negative time, which the cast alone would turn into a huge
  // one; it becomes 0.
  return Rev{current_author(), millis < 0 ? 0 : static_cast<std::uint64_t>(millis)};
}

std::string to_json_text(const RevNote& note) {
  Json object = Json::object();
  // Both members are written even when empty, as null, because parse_rev_note refuses a note that
  // lacks either.
  object["replaced"] = note.replaced ? Json(*note.replaced) : Json(nullptr);
  object["hash"] = note.hash ? Json(*note.hash) : Json(nullptr);
  return dump_compact(rev_members(std::move(object), note.rev));
}

std::string to_json_text(const ItemConflict& conflict) {
  Json object = Json::object();
  object["key"] = conflict.key;
  object["kept"] = version_json(conflict.kept);
  object["lost"] = version_json(conflict.lost);
  return dump_compact(object);
}

std::optional<RevNote> parse_rev_note(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::nullopt;
  RevNote note;
  if (!read_optional_text(*object, "replaced", note.replaced)) return std::nullopt;
  if (!read_optional_text(*object, "hash", note.hash)) return std::nullopt;
  auto rev = read_rev(*object);
  if (!rev) return std::nullopt;
  note.rev = *rev;
  return note;
}

std::optional<ItemConflict> parse_item_conflict(std::string_view text) {
  Json value = parse_bounded(text);
  if (value.is_discarded()) return std::nullopt;
  const Json* key = nullptr;
  const Json* kept = nullptr;
  const Json* lost = nullptr;
  if (value.is_object()) {
    // Presence is checked first because operator[] on a mutable object inserts a missing key. The
    // three pointers refer into `value`, which must stay unchanged until the versions are read.
    if (!value.contains("key") || !value.contains("kept") || !value.contains("lost")) return std::nullopt;
    key = &value["key"], kept = &value["kept"], lost = &value["lost"];
  } else if (value.is_array() && value.size() == 3) {
    key = &value[0], kept = &value[1], lost = &value[2];
  } else {
    return std::nullopt;
  }
  if (!key->is_string()) return std::nullopt;
  auto kept_version = read_version(*kept);
  auto lost_version = read_version(*lost);
  if (!kept_version || !lost_version) return std::nullopt;
  return ItemConflict{key->get<std::string>(), *kept_version, *lost_version};
}

std::optional<std::pair<std::string, std::string>> copy_shape_line(std::string_view line) {
  auto object = parse_object(line);
  if (!object || string_member(*object, "type") != "shape") return std::nullopt;
  auto shape = object->find("shape");
  if (shape == object->end() || !shape->is_object() || !shape->contains("id")) return std::nullopt;
  auto id = id_text((*shape)["id"]);
  if (!id) return std::nullopt;
  // The hash is taken from the line as passed in, so the new id depends on nothing else: every
  // device copying the same text gets the same id, and copying it again does too. A numeric id 7
  // becomes a string starting "7-copy-".
  const std::string new_id = *id + "-copy-" + line_hash(line).substr(0, 6);
  (*shape)["id"] = new_id;
  for (const char* axis : {"x", "y"}) {
    // A coordinate that is missing or not a number is left alone. The sum is a double, so an x of
    // 5 is written as 25.0.
    auto it = shape->find(axis);
    if (it != shape->end() && it->is_number()) *it = it->get<double>() + 20.0;
  }
  // Members in ascending key order: the unordered flavour keeps its objects sorted.
  const nlohmann::json sorted = nlohmann::json::parse(dump_compact(*object));
  // The key has to equal what line_key would derive from the new line, or the shape would change
  // keys when the file is next parsed.
  return std::pair{"shape:" + new_id,
                   sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace)};
}

void set_author_label(std::string label) {
  std::unique_lock lock(g_label_mu);
  g_label = std::move(label);
}

std::string current_author() {
  std::string label;
  {
    // The label is copied under the lock, which is released before the blank check and the host
    // name lookup.
    std::shared_lock lock(g_label_mu);
    label = g_label;
  }
  if (!is_blank(label)) return label;
  return device_display_name();
}

std::string device_display_name() {
  char buffer[256] = {};
  // Passing one byte less than the zero-filled buffer holds keeps a terminator in place even when
  // the host name is cut short.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return "Unknown";
  return lossy_utf8(buffer);
}

}  // namespace tarv::crdt::board
