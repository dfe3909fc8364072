// The board file format, apart from any document: one JSON object per line, keyed by
// what the line describes (the document header, a page, a shape), rendered back in one
// canonical order so that every device writes the same text for the same lines; and the
// compact JSON records a board document keeps beside its lines (change notes and
// conflicts). The author label that change notes carry lives here too.
// Threads: any thread; the author label is process-wide behind a reader-writer lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json/json.h"

namespace tarv::crdt::board {

inline constexpr std::string_view kFormatKey = "#format";
inline constexpr std::string_view kFormatValue = "jsonl-lines/1";
inline constexpr std::string_view kBoardMap = "board";
inline constexpr std::string_view kRevMap = "board-rev";
inline constexpr std::string_view kConflictMap = "board-conflicts";

using Lines = std::map<std::string, std::string>;  // line key -> line text, ordered by key bytes

// True for the extensions yxwb and yxdc in any ASCII case.
bool is_board_path(std::string_view path);

// A non-empty string as it is, or a number as a JSON writer gives it; else none.
std::optional<std::string> id_text(const json::Json& value);

// The key of one parsed line object: "document", "page:ID", "shape:ID" or "line:TEXT".
std::string line_key(const json::Json& object, std::string_view line_text);

// The lines of a board file's text, without the CRs that end them. Blank lines carry
// nothing; a line that is not a JSON object is counted in `skipped`. A later line with the
// key of an earlier one replaces it.
struct ParsedLines {
  Lines lines;
  std::size_t skipped = 0;
};
ParsedLines parse_lines(std::string_view text);

// The file text of a board's lines: the document line, each page (by order, then id)
// followed by its shapes (by order, then key), then everything else by key; joined by
// LF with no LF after the last line.
std::string render_lines(const Lines& lines);

// First 16 lowercase hex digits of the BLAKE3 digest of the text.
std::string line_hash(std::string_view text);

// The author of a change: a device label and a time in Unix milliseconds.
struct Rev {
  std::string device;
  std::uint64_t at = 0;
  // The current author label and the system clock.
  static Rev now();
  bool operator==(const Rev&) const = default;
};

// One device's note on one line: the hash of what it replaced and of what it wrote
// (none for a line that did not exist, or that it removed).
struct RevNote {
  std::optional<std::string> replaced;
  std::optional<std::string> hash;
  Rev rev;
};

// One version of a line; no line means the line's absence.
struct Version {
  std::optional<std::string> line;
  Rev rev;
  bool operator==(const Version&) const = default;
};

struct ItemConflict {
  std::string key;
  Version kept;
  Version lost;
  bool operator==(const ItemConflict&) const = default;
};

std::string to_json_text(const RevNote& note);
std::string to_json_text(const ItemConflict& conflict);
std::optional<RevNote> parse_rev_note(std::string_view text);
// Accepts the object form and the array form [key, kept, lost].
std::optional<ItemConflict> parse_item_conflict(std::string_view text);

// A copy of a shape line under a new id ("ID-copy-" + 6 hex digits of the line's hash),
// moved 20 units right and down: (new key, new line text). None for any other line.
std::optional<std::pair<std::string, std::string>> copy_shape_line(std::string_view line);

// The process-wide author label, stored by the sync manager when it starts.
void set_author_label(std::string label);
// The stored label when it is not blank, else the device's display name.
std::string current_author();
// The host name (invalid UTF-8 replaced), or "Unknown".
std::string device_display_name();

}  // namespace tarv::crdt::board
