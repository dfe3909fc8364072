// A board held in a CRDT document: the map "board" from line key to line text (plus its
// "#format" marker), one change note per line and device in "board-rev", and the lines
// two devices changed while apart in "board-conflicts". Devices that change different
// lines change different entries, and the map merges them entry by entry; a line both
// changed apart is recorded, so the version that lost is kept for the person to choose.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/board_format.h"
#include "crdt/document.h"
#include "platform/util/result.h"

namespace tarv::crdt::board {

bool is_board_document(const CrdtDocument& doc);

// Every string entry of "board" but "#format"; other values are reported and left out.
Lines collect_lines(const CrdtDocument& doc);

// Makes "board" hold exactly the lines of the text, with this device's change notes,
// in one transaction (nothing when the lines are already there).
void seed_from_lines(CrdtDocument& doc, std::string_view text);

// Takes in the edit that turned `base` into `now`, two texts of the board's file, line by
// line, in one transaction: the lines the edit added, changed or removed are so in the
// board, with this device's change notes; every other line stays as the board holds it (a
// peer's change the file did not show yet among them). Nothing when the edit changed no
// line. A document that is no board yet is made to hold exactly the lines of `now`.
void take_in_line_edit(CrdtDocument& doc, std::string_view base, std::string_view now);

// The file text: the lines in board order for a board, the text root otherwise.
std::string render_document_text(const CrdtDocument& doc);

// This device's note for a line it changed from `old_line` to `new_line`.
void write_rev_note(CrdtDocument::MapWriter& writer, std::uint64_t client_id, std::string_view key,
                    const std::optional<std::string>& old_line, const std::optional<std::string>& new_line,
                    const Rev& rev);

// Puts the text under the key (removes it for none) with a note; nothing when the line
// already holds that text.
void set_line_with_note(const Lines& current, CrdtDocument::MapWriter& writer, std::uint64_t client_id,
                        std::string_view key, const std::optional<std::string>& new_line, const Rev& rev);

struct RemoteApplyResult {
  Bytes follow_up;  // what this device wrote after the peer's update: notes or conflict records
  bool conflicts_changed = false;
};

// Applies a peer's update to any document; for a board, records the lines both devices
// changed apart (look_for_conflicts), or notes the changes as this device's.
Result<RemoteApplyResult> apply_remote_board_update(CrdtDocument& doc, ByteView update,
                                                    bool look_for_conflicts, const Rev& rev);

// Stored conflicts that decode, in map order.
std::vector<ItemConflict> list_conflicts(const CrdtDocument& doc);

}  // namespace tarv::crdt::board
